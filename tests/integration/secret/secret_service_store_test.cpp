// The credential store against a real Secret Service (gnome-keyring under with-keyring.sh).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret/secret_store.h"
#include "support/keyring/keyring_control.h"

namespace {

using platform::secret::SecretServiceStore;

// The store's own schema, for items an earlier client left.
const SecretSchema* test_schema() {
  static const SecretSchema* schema =
      secret_schema_new(SecretServiceStore::kSchemaName, SECRET_SCHEMA_NONE, "service",
                        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

std::optional<std::string> read_ok(SecretServiceStore& store, std::string_view service,
                                   std::string_view account) {
  auto r = store.read(service, account);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail);
  return r.ok() ? *r : std::nullopt;
}

TEST(SecretServiceStore, MissingItemIsNotAFailure) {
  SecretServiceStore store;
  auto r = store.read("ru.selvan.test.missing", "nobody");
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_FALSE(r->has_value());
}

TEST(SecretServiceStore, AccountsUnderOneServiceAreSeparate) {
  SecretServiceStore store;
  ASSERT_TRUE(store.write("ru.selvan.test.two", "alice", "a-value").ok());
  ASSERT_TRUE(store.write("ru.selvan.test.two", "bob", "b-value").ok());
  EXPECT_EQ(read_ok(store, "ru.selvan.test.two", "alice"), "a-value");
  EXPECT_EQ(read_ok(store, "ru.selvan.test.two", "bob"), "b-value");
  // Same account name under another service is yet another item.
  EXPECT_EQ(read_ok(store, "ru.selvan.test.other", "alice"), std::nullopt);
}

// What another client of the keyring lists for the pair (secret-tool, every collection, unlocking).
std::string search_all(const std::string& service, const std::string& account) {
  const std::string command = "secret-tool search --all service " + service + " account " + account + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The values of the items listed, in the order listed.
std::vector<std::string> secrets_in(const std::string& listing) {
  std::vector<std::string> out;
  for (std::size_t at = listing.find("secret = "); at != std::string::npos;
       at = listing.find("secret = ", at + 1)) {
    const std::size_t from = at + 9;
    out.push_back(listing.substr(from, listing.find('\n', from) - from));
  }
  return out;
}

TEST(SecretServiceStore, WriteReplacesTheValueInPlace) {
  SecretServiceStore store;
  ASSERT_TRUE(store.write("ru.selvan.test.replace", "acc", "first, and longer").ok());
  ASSERT_TRUE(store.write("ru.selvan.test.replace", "acc", "second").ok());
  EXPECT_EQ(read_ok(store, "ru.selvan.test.replace", "acc"), "second");

  // Replaced, not added beside: the keyring holds one item for the pair.
  const std::string out = search_all("ru.selvan.test.replace", "acc");
  EXPECT_EQ(secrets_in(out).size(), 1u) << out;
  // The attributes other tools see are the documented ones.
  for (const char* line : {"schema = ru.selvan.desktop.Credential\n", "attribute.service = ru.selvan.test.replace\n",
                           "attribute.account = acc\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST(SecretServiceStore, ValuesRoundTripByteForByte) {
  struct Case {
    const char* account;
    std::string value;
  };
  const Case cases[] = {
      {"json", R"({"device_id":"abc","session":null,"gateway":null,"gateway_owner":null})"},
      {"cyrillic", "Сельван"},
      {"not-utf8", std::string("\xff\xfe\xc3\x28 \x80", 6)},
      {"with-nul", std::string("a\0b\0", 4)},
      {"empty", ""},
      {"large", std::string(64 * 1024, 'x')},
  };
  SecretServiceStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    ASSERT_TRUE(store.write("ru.selvan.test.bytes", c.account, c.value).ok());
    auto got = read_ok(store, "ru.selvan.test.bytes", c.account);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.value);
  }
}

TEST(SecretServiceStore, WorksFromAnotherThread) {
  // The sign-in thread, not the main thread, makes these calls.
  SecretServiceStore store;
  bool wrote = false;
  std::optional<std::string> got;
  std::thread t([&] {
    wrote = store.write("ru.selvan.test.thread", "acc", "from a worker").ok();
    auto r = store.read("ru.selvan.test.thread", "acc");
    if (r.ok()) got = *r;
  });
  t.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(got, "from a worker");
}

// An item that stays locked is there: reading it fails, it never reads as missing, and once the
// keyring is open the same item reads back unchanged. There is no display in this session, so the
// unlock prompt cannot be shown and the daemon reports it dismissed, as when the user presses
// Escape. A daemon restarted without the password (the session's keyring after a crash of the
// daemon, or after a login that did not unlock it) locks every item in the same way.
TEST(SecretServiceStore, ALockedItemIsAFailureUntilTheKeyringIsOpen) {
  const std::string value = R"({"device_id":"kept","session":null,"gateway":null,"gateway_owner":null})";
  for (const char* locking : {"lock", "restart"}) {
    SCOPED_TRACE(locking);
    SecretServiceStore store;
    ASSERT_TRUE(store.write("ru.selvan.test.locked", "acc", value).ok());
    ASSERT_TRUE(keyring_test::control(locking));

    for (int attempt = 0; attempt < 2; ++attempt) {  // each read asks again, and fails again
      auto locked = store.read("ru.selvan.test.locked", "acc");
      ASSERT_FALSE(locked.ok()) << "read as " << (locked->has_value() ? "a value" : "a missing item");
      EXPECT_EQ(locked.error().detail.find(value), std::string::npos);
    }
    // An item that does not exist is still missing while the keyring is locked: nothing to unlock.
    auto missing = store.read("ru.selvan.test.locked", "nobody");
    ASSERT_TRUE(missing.ok()) << missing.error().detail;
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(keyring_test::control("unlock"));
    EXPECT_EQ(read_ok(store, "ru.selvan.test.locked", "acc"), value);
  }
}

// Keyrings made and the default moved once for the two cases below (the keyring lives as long as
// the test binary, and the order of the cases is not fixed).
bool second_keyring() {
  static const bool made = keyring_test::control("create second") && keyring_test::control("create third");
  return made;
}

// The user makes another keyring the default (Seahorse's "Set as default"; a wallet chosen in KDE's
// settings does the same over the Secret Service): the record stays where it was, and is still the
// one the client reads and replaces; no second item starts in the new default.
TEST(SecretServiceStore, AWriteReplacesTheItemWhereTheReadFindsItAfterTheDefaultMoved) {
  ASSERT_TRUE(second_keyring());
  ASSERT_TRUE(keyring_test::control("default login"));
  SecretServiceStore store;
  ASSERT_TRUE(store.write("ru.selvan.test.moved", "acc", "written in login").ok());
  ASSERT_TRUE(keyring_test::control("default second"));

  ASSERT_TRUE(store.write("ru.selvan.test.moved", "acc", "written after the move").ok());
  EXPECT_EQ(read_ok(store, "ru.selvan.test.moved", "acc"), "written after the move");
  const std::string out = search_all("ru.selvan.test.moved", "acc");
  EXPECT_EQ(secrets_in(out), std::vector<std::string>{"written after the move"}) << out;
  ASSERT_TRUE(keyring_test::control("default login"));
}

// Two items of the pair already stored (an earlier client wrote into each default in turn): reads
// and writes take the one in the default collection, whichever the service lists first, and the
// other keeps its value. Without one in the default collection, they agree on the first listed.
TEST(SecretServiceStore, OfTwoItemsReadsAndWritesTakeTheOneInTheDefaultCollection) {
  ASSERT_TRUE(second_keyring());
  const auto store_into_default = [](const char* value) {
    GError* error = nullptr;
    const bool ok =
        secret_password_store_sync(test_schema(), SECRET_COLLECTION_DEFAULT, "earlier copy", value, nullptr,
                                   &error, "service", "ru.selvan.test.two-items", "account", "acc", nullptr);
    if (error) g_error_free(error);
    return ok;
  };
  ASSERT_TRUE(keyring_test::control("default login"));
  ASSERT_TRUE(store_into_default("copy in login"));
  ASSERT_TRUE(keyring_test::control("default second"));
  ASSERT_TRUE(store_into_default("copy in second"));

  SecretServiceStore store;
  for (const char* fallback : {"second", "login"}) {
    SCOPED_TRACE(fallback);
    ASSERT_TRUE(keyring_test::control(std::string("default ") + fallback));
    const std::string other = std::string(fallback) == "second" ? "copy in login" : "copy in second";
    EXPECT_EQ(read_ok(store, "ru.selvan.test.two-items", "acc"), std::string("copy in ") + fallback);
    const std::string written = std::string("written with ") + fallback + " the default";
    ASSERT_TRUE(store.write("ru.selvan.test.two-items", "acc", written).ok());
    EXPECT_EQ(read_ok(store, "ru.selvan.test.two-items", "acc"), written);
    auto listed = secrets_in(search_all("ru.selvan.test.two-items", "acc"));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected{other, written};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // Put back for the next round.
    ASSERT_TRUE(store.write("ru.selvan.test.two-items", "acc", std::string("copy in ") + fallback).ok());
  }

  // The default holds neither: both calls take the same one, and the other is left alone.
  ASSERT_TRUE(keyring_test::control("default third"));
  auto before = read_ok(store, "ru.selvan.test.two-items", "acc");
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(store.write("ru.selvan.test.two-items", "acc", "written with neither").ok());
  EXPECT_EQ(read_ok(store, "ru.selvan.test.two-items", "acc"), "written with neither");
  auto listed = secrets_in(search_all("ru.selvan.test.two-items", "acc"));
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "written with neither"), 1);
  ASSERT_TRUE(keyring_test::control("default login"));
}

}  // namespace
