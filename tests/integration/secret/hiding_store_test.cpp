// The credential store against a Secret Service that hides its locked items: while its database is
// locked, a search lists nothing at all (tests/support/keyring/hiding_store.py, under
// with-keyring.sh --hiding). Such a store must never read as holding no record.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret/secret_store.h"

namespace {

using platform::secret::SecretServiceStore;

constexpr const char* kService = "ru.selvan.test.hidden";
const std::string kRecord = R"({"device_id":"kept","session":null,"gateway":null,"gateway_owner":null})";

// Steers the stand-in (its interface ru.selvan.test.HidingStore); the reply, or null on failure.
GVariant* control(const char* method, GVariant* args = nullptr) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/ru/selvan/test/HidingStore",
                                                "ru.selvan.test.HidingStore", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  g_object_unref(bus);
  return reply;
}

void steer(const char* method, GVariant* args = nullptr) {
  if (GVariant* reply = control(method, args)) g_variant_unref(reply);
}

// Every item the stand-in holds, locked or not: (account, value).
std::vector<std::pair<std::string, std::string>> held() {
  std::vector<std::pair<std::string, std::string>> out;
  GVariant* reply = control("Dump");
  if (!reply) return out;
  GVariantIter* items = nullptr;
  g_variant_get(reply, "(a(a{ss}ay))", &items);
  GVariant* attributes = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(items, "(@a{ss}@ay)", &attributes, &value)) {
    const char* account = "";
    g_variant_lookup(attributes, "account", "&s", &account);
    gsize length = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
    out.emplace_back(account, std::string(bytes, length));
    g_variant_unref(attributes);
    g_variant_unref(value);
  }
  g_variant_iter_free(items);
  g_variant_unref(reply);
  return out;
}

unsigned prompts() {
  GVariant* reply = control("Prompts");
  if (!reply) return 0;
  guint32 count = 0;
  g_variant_get(reply, "(u)", &count);
  g_variant_unref(reply);
  return count;
}

// The cases share one stand-in, in order: each leaves it unlocked, answering, with one record.
class HidingStore : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    SecretServiceStore store;
    ASSERT_TRUE(store.write(kService, "acc", kRecord).ok());
  }
  void TearDown() override {
    steer("SetSearch", g_variant_new("(s)", "answer"));
    steer("SetPrompt", g_variant_new("(s)", "accept"));
    SecretServiceStore store;
    auto opened = store.read(kService, "nobody");  // unlocks, where a case left it locked
    EXPECT_TRUE(opened.ok());
  }
  SecretServiceStore store;
};

TEST_F(HidingStore, OpenAndEmptyOfTheItemIsNoRecordWithoutAPrompt) {
  const unsigned before = prompts();
  auto r = store.read(kService, "nobody");
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(prompts(), before);
}

// Locked, the store shows nothing: whether the record is there cannot be told until it is
// unlocked. A dismissed prompt is a failure (never "no record", which would bring the sign-in and
// a new record over this one), and a write fails too, leaving the record as it was.
TEST_F(HidingStore, LockedAndTheUnlockDismissedIsAFailureAndNothingIsReplaced) {
  steer("Lock");
  steer("SetPrompt", g_variant_new("(s)", "dismiss"));
  const unsigned before = prompts();
  for (const char* account : {"acc", "nobody"}) {
    SCOPED_TRACE(account);
    auto r = store.read(kService, account);
    ASSERT_FALSE(r.ok()) << "read as " << (r->has_value() ? "a value" : "no record");
  }
  EXPECT_FALSE(store.write(kService, "acc", "a new sign-in").ok());
  EXPECT_GE(prompts(), before + 3) << "each call asks the user again";
  const std::vector<std::pair<std::string, std::string>> kept{{"acc", kRecord}};
  EXPECT_EQ(held(), kept);
}

// The user unlocks at the prompt: the record reads back, and a write replaces it in place.
TEST_F(HidingStore, LockedAndUnlockedAtThePromptReadsTheRecordAndWritesInPlace) {
  steer("Lock");
  steer("SetPrompt", g_variant_new("(s)", "accept"));
  const unsigned before = prompts();
  auto r = store.read(kService, "acc");
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(*r, kRecord);
  EXPECT_EQ(prompts(), before + 1);

  steer("Lock");
  ASSERT_TRUE(store.write(kService, "acc", "replaced").ok());
  const std::vector<std::pair<std::string, std::string>> replaced{{"acc", "replaced"}};
  EXPECT_EQ(held(), replaced);
  ASSERT_TRUE(store.write(kService, "acc", kRecord).ok());
}

// A store that waits for a dialog of its own before it answers a search (one that asks to open
// its database first) is a failure after a few seconds, not D-Bus's 25 and not "no record". The
// bound here is generous; the point is that it is far from the 25 seconds.
TEST_F(HidingStore, ASearchNeverAnsweredIsAFailureWellBeforeTheBusGivesUp) {
  steer("SetSearch", g_variant_new("(s)", "hang"));
  const auto started = std::chrono::steady_clock::now();
  auto r = store.read(kService, "acc");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok()) << "read as " << (r->has_value() ? "a value" : "no record");
  EXPECT_LT(waited, std::chrono::seconds(15));
  EXPECT_FALSE(store.write(kService, "acc", "a new sign-in").ok());
  const std::vector<std::pair<std::string, std::string>> kept{{"acc", kRecord}};
  EXPECT_EQ(held(), kept);
}

}  // namespace
