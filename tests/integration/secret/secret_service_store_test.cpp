// The credential store against a real Secret Service (gnome-keyring under with-keyring.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/secret/secret_store.h"
#include "support/keyring/keyring_control.h"

namespace {

using platform::secret::SecretServiceStore;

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

TEST(SecretServiceStore, WriteReplacesTheValueInPlace) {
  SecretServiceStore store;
  ASSERT_TRUE(store.write("ru.selvan.test.replace", "acc", "first, and longer").ok());
  ASSERT_TRUE(store.write("ru.selvan.test.replace", "acc", "second").ok());
  EXPECT_EQ(read_ok(store, "ru.selvan.test.replace", "acc"), "second");

  // Replaced, not added beside: the keyring holds one item for the pair.
  FILE* p = popen("secret-tool search --all service ru.selvan.test.replace account acc 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  std::size_t items = 0;
  for (std::size_t at = out.find("secret = "); at != std::string::npos; at = out.find("secret = ", at + 1))
    ++items;
  EXPECT_EQ(items, 1u) << out;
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

}  // namespace
