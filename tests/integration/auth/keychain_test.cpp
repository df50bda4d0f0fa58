// The keychain record through a real Secret Service.
#include <gtest/gtest.h>

#include "auth/config.h"
#include "auth/keychain.h"
#include "platform/secret/secret_store.h"
#include "selvan/build_config.h"

namespace {

using auth::AuthConfig;
using auth::Saved;
using platform::uuid::Uuid;

// Both configs share one base URL and differ only in profile, so the store lands them under one
// keyring service but separate accounts; the rest of the test relies on that split.
TEST(KeychainSecretService, RoundTripAndSeparateScopes) {
  platform::secret::SecretServiceStore keyring;
  auto plain = *AuthConfig::create("http://127.0.0.1:7001/lab/native-api", std::nullopt);
  auto profiled = plain;
  profiled.profile = auth::Provider::Yandex;

  auto a = *plain.store(keyring);
  auto b = *profiled.store(keyring);
  EXPECT_EQ(a.service, b.service);
  EXPECT_NE(a.account, b.account);

  // Nothing stored: a fresh record, and still nothing stored after loading it.
  auto fresh = auth::load(a, std::nullopt);
  ASSERT_TRUE(fresh);
  // The read's outer result says the keyring answered and its inner optional says whether an item
  // exists; loading a missing record must not create one.
  auto missing = keyring.read(a.service, a.account);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value());

  Saved record = *fresh;
  record.session = auth::Session{Uuid::v4(), "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde", 100, 200};
  ASSERT_TRUE(auth::save(a, record));
  auto back = auth::load(a, std::nullopt);
  ASSERT_TRUE(back);
  // Comparing the serialized text checks the whole record, not just the fields named below.
  EXPECT_EQ(back->write(), record.write());
  EXPECT_EQ(back->device_id, fresh->device_id);

  // The other scope's record is untouched by the first one's save.
  auto other = auth::load(b, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->session);
  // Each scope holds its own device id, generated on its first load.
  EXPECT_NE(other->device_id, record.device_id);

  // Saving again replaces the item in place.
  record.session.reset();
  // Saving without a session overwrites the one item, so the next load finds no session rather
  // than the earlier one.
  ASSERT_TRUE(auth::save(a, record));
  EXPECT_FALSE(auth::load(a, std::nullopt)->session);
}

TEST(KeychainSecretService, UnreadableAndForeignRecords) {
  platform::secret::SecretServiceStore keyring;
  auto config = *AuthConfig::create("http://127.0.0.1:7002/lab/native-api", std::nullopt);
  auto entry = *config.store(keyring);
  struct Case {
    std::string name;
    std::string value;
  };
  // Each value can sit in the keyring but cannot be read as a record, so load must fail with the
  // store sentence rather than report a signed-out user.
  const std::vector<Case> cases = {
      {"not UTF-8", std::string("{\"device_id\":\"a\"}\xff")},
      {"another program's text", "hunter2"},
      {"a JSON array", R"(["device-1",null,null,null])"},
      {"device id outside the token alphabet", R"({"device_id":"a b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keyring.write(entry.service, entry.account, c.value));
    auto loaded = auth::load(entry, std::nullopt);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), auth::AuthError::message(auth::text::store_unavailable));
    // The failed load leaves the stored bytes exactly as written.
    EXPECT_EQ(**keyring.read(entry.service, entry.account), c.value);
  }
}

}  // namespace
