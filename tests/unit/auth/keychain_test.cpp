/*
 * Tests how the saved sign-in record moves between the secret store and memory. load parses the
 * stored JSON item, or falls back to a new or legacy device id when there is no item. save writes
 * the record back in one compact form, and accept_session decides whether a stored gateway key
 * survives a new sign-in. The file also covers read_session, which builds a Session from an HTTP
 * reply, and the service and account names that address the item. The fixture's in-memory store
 * counts writes and can be made to fail, so tests can show that load never writes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/config.h"
#include "auth/gateway.h"
#include "auth/keychain.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"
#include "platform/secret/secret_store.h"
#include "selvan/build_config.h"

namespace {

using auth::AuthConfig;
using auth::Saved;
using auth::Session;
using platform::uuid::Uuid;
namespace text = auth::text;

const std::string kWeb(build_config::web_host);
// This value passes the cookie and token alphabet checks. It is used both as a session cookie and
// as the body of the device token.
const std::string kCookie = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
// The two users differ only in the first group. They let tests tell the session's account apart
// from the gateway owner.
const Uuid kUserA = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kUserB = *Uuid::parse("99999999-2222-4333-8444-555555555555");

AuthConfig lab() { return *AuthConfig::create("http://127.0.0.1:8123/lab/native-api", std::nullopt); }

// This produces the same key order and spacing that save writes, so the round-trip test can
// compare byte for byte.
std::string gateway_json(const std::string& device_id = "dev-1") {
  return R"({"key":"k1234567","base_url":"http://127.0.0.1:8123/lab/native-api/v1/","models":[{"id":"m","name":"M"}],)"
         R"("expires_at":"2099-01-01T00:00:00Z","device_id":")" + device_id +
         R"(","device_token":"sdt_)" + kCookie + R"("})";
}

class Keychain : public ::testing::Test {
 protected:
  // entry asks the lab configuration which service and account it uses in store_, so seed and the
  // code under test reach the same item.
  auth::KeychainEntry entry() { return *lab().store(store_); }
  // seed writes straight into the store. The writes() checks below stay at zero after seeding, so
  // they count only writes made by the code under test.
  void seed(const std::string& value) {
    auto e = entry();
    store_.seed(e.service, e.account, value);
  }
  platform::secret::MemoryStore store_;
};

// When there is no item, load makes up a device id on every call without saving it. So two loads
// give two different UUIDs, nothing is written, and the item stays absent.
TEST_F(Keychain, FreshRecordIsNeverWrittenByLoad) {
  auto e = entry();
  auto a = auth::load(e, std::nullopt);
  auto b = auth::load(e, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->device_id, b->device_id);
  EXPECT_TRUE(Uuid::parse(a->device_id));
  EXPECT_EQ(a->device_id.size(), 36u);
  EXPECT_FALSE(a->session || a->gateway || a->gateway_owner);
  EXPECT_EQ(store_.writes(), 0);
  EXPECT_FALSE(store_.peek(e.service, e.account));

  // When a legacy id is given and no item exists, load returns that id unchanged instead of a new
  // UUID.
  auto legacy = auth::load(e, std::string("legacy-id_1"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->device_id, "legacy-id_1");
}

// The table pins these rules. The device id is a string of 1 to 128 characters with no dot.
// Repeated keys, text that is not JSON, and invalid UTF-8 all fail. Unknown keys and explicit
// nulls are allowed. A session needs all four fields, non-negative times and a UUID user. A
// gateway must read fully. A gateway with no owner takes the session's user, and is dropped when
// there is no session. Every failure gives the store-unavailable sentence.
TEST_F(Keychain, StoredRecordsTable) {
  // The small times show that load keeps a stored session without judging whether it has already
  // expired.
  const std::string session = R"({"user_id":"11111111-2222-4333-8444-555555555555","cookie":")" + kCookie +
                              R"(","expires":10,"renew_until":20})";
  struct Case {
    std::string name;
    std::string stored;
    bool readable;
    bool has_session = false;
    bool has_gateway = false;
    std::optional<Uuid> owner = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"device id only", R"({"device_id":"dev-1"})", true},
      {"all null", R"({"device_id":"dev-1","session":null,"gateway":null,"gateway_owner":null})", true},
      {"unknown key", R"({"device_id":"dev-1","extra":[1,2]})", true},
      {"128-byte device id", R"({"device_id":")" + std::string(128, 'x') + R"("})", true},
      {"uuid device id", R"({"device_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", true},
      {"empty device id", R"({"device_id":""})", false},
      {"129-byte device id", R"({"device_id":")" + std::string(129, 'x') + R"("})", false},
      {"device id with a dot", R"({"device_id":"a.b"})", false},
      {"no device id", R"({"session":null})", false},
      {"device id a number", R"({"device_id":5})", false},
      {"repeated key", R"({"device_id":"a","device_id":"a"})", false},
      {"not JSON", "device_id=a", false},
      {"not UTF-8", "{\"device_id\":\"a\xff\"}", false},
      {"with session", R"({"device_id":"dev-1","session":)" + session + "}", true, true},
      {"session without renew_until",
       R"({"device_id":"dev-1","session":{"user_id":"11111111-2222-4333-8444-555555555555","cookie":"c","expires":1}})", false},
      {"session time negative",
       R"({"device_id":"dev-1","session":{"user_id":"11111111-2222-4333-8444-555555555555","cookie":"c","expires":-1,"renew_until":1}})",
       false},
      {"session user id not a UUID",
       R"({"device_id":"dev-1","session":{"user_id":"nope","cookie":"c","expires":1,"renew_until":1}})", false},
      {"gateway with its owner", R"({"device_id":"dev-1","session":)" + session + R"(,"gateway":)" + gateway_json() +
                               R"(,"gateway_owner":"99999999-2222-4333-8444-555555555555"})",
       true, true, true, kUserB},
      {"gateway without owner takes the session's account",
       R"({"device_id":"dev-1","session":)" + session + R"(,"gateway":)" + gateway_json() + "}", true, true, true, kUserA},
      {"gateway without owner or session is dropped", R"({"device_id":"dev-1","gateway":)" + gateway_json() + "}", true},
      {"gateway missing a key", R"({"device_id":"dev-1","gateway":{"key":"k"}})", false},
  };
  // A legacy id is passed for every case, yet unreadable items still fail instead of falling back
  // to it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.stored);
    auto e = entry();
    auto loaded = auth::load(e, std::string("legacy"));
    ASSERT_EQ(loaded.ok(), c.readable);
    if (!loaded) {
      EXPECT_EQ(loaded.error(), auth::AuthError::message(text::store_unavailable));
      continue;
    }
    EXPECT_EQ(loaded->session.has_value(), c.has_session);
    EXPECT_EQ(loaded->gateway.has_value(), c.has_gateway);
    EXPECT_EQ(loaded->gateway_owner, c.owner);
  }
  // No load rewrote the store, not even one that dropped an ownerless gateway, so that drop lives
  // only in memory.
  EXPECT_EQ(store_.writes(), 0);
}

// save writes exactly device_id, session, gateway and gateway_owner, in that order and with no
// spaces. Absent parts become null, and keys that load skipped, such as extra, are not written
// back.
TEST_F(Keychain, SaveWritesFourKeysCompactInOrderAndDropsUnknownKeys) {
  seed(R"({"extra":true,"gateway_owner":null,"device_id":"dev-1"})");
  auto e = entry();
  auto loaded = auth::load(e, std::nullopt);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(auth::save(e, *loaded));
  EXPECT_EQ(*store_.peek(e.service, e.account),
            R"({"device_id":"dev-1","session":null,"gateway":null,"gateway_owner":null})");

  // The user id is given in capitals. The expected text shows that save writes UUIDs in lower
  // case.
  loaded->session = Session{*Uuid::parse("ABCDEF01-2222-4333-8444-555555555555"), kCookie, 7, 8};
  loaded->gateway = auth::Gateway::read(gateway_json());
  loaded->gateway_owner = loaded->session->user_id;
  ASSERT_TRUE(auth::save(e, *loaded));
  const std::string expected = R"({"device_id":"dev-1","session":{"user_id":"abcdef01-2222-4333-8444-555555555555","cookie":")" +
                               kCookie + R"(","expires":7,"renew_until":8},"gateway":)" + gateway_json() +
                               R"(,"gateway_owner":"abcdef01-2222-4333-8444-555555555555"})";
  EXPECT_EQ(*store_.peek(e.service, e.account), expected);
  // Loading the written item and writing it again must reproduce it exactly, so write() and save
  // produce the same format.
  auto again = auth::load(e, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->write(), expected);
}

// When writes fail, save reports the store sentence and leaves the old item as it was. When reads
// fail, load reports the same sentence instead of making up a device id.
TEST_F(Keychain, FailingStoreGivesTheStoreSentenceAndKeepsTheItem) {
  seed(R"({"device_id":"dev-1"})");
  auto e = entry();
  store_.fail_writes(true);
  Saved s;
  s.device_id = "dev-2";
  auto saved = auth::save(e, s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), auth::AuthError::message(text::store_unavailable));
  EXPECT_EQ(*store_.peek(e.service, e.account), R"({"device_id":"dev-1"})");
  store_.fail_reads(true);
  auto loaded = auth::load(e, std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), auth::AuthError::message(text::store_unavailable));
}

// accept_session always installs the new session and keeps the device id. It keeps the gateway key
// and its owner only when the stored owner equals the incoming user; another user, or no owner,
// clears both.
TEST(AcceptSession, KeepsTheKeyOnlyForItsOwner) {
  struct Case {
    std::optional<Uuid> owner;
    Uuid incoming;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{kUserA, kUserA, true}, {kUserA, kUserB, false}, {std::nullopt, kUserA, false}}) {
    Saved s;
    s.device_id = "dev-1";
    s.gateway = auth::Gateway::read(gateway_json());
    s.gateway_owner = c.owner;
    s.accept_session(Session{c.incoming, kCookie, 1, 2});
    EXPECT_EQ(s.gateway.has_value(), c.kept);
    EXPECT_EQ(s.gateway_owner.has_value(), c.kept);
    EXPECT_EQ(s.session->user_id, c.incoming);
    EXPECT_EQ(s.device_id, "dev-1");
  }
}

// read_session needs exactly one valid session cookie and a JSON body with ok set to true, a UUID
// user_id, and an integer expires_in from 1 to 600. renew_expires_in may be absent or null, and
// may be at most 2592000. A repeated key, a float or a negative value fails. Every failure gives
// the unexpected-reply sentence.
TEST(ReadSession, RepliesTable) {
  // The cookie name and path match what the lab configuration expects.
  const std::string cookie = "sv_auth_native_test=" + kCookie + "; Path=/lab/native-api; Secure; HttpOnly";
  const std::string user = R"("user_id":"11111111-2222-4333-8444-555555555555")";
  struct Case {
    std::string name;
    std::vector<std::string> cookies;
    std::string body;
    bool ok;
    std::uint64_t lifetime = 0;
    std::uint64_t renewal = 0;
  };
  const std::vector<Case> cases = {
      {"bounds", {cookie}, R"({"ok":true,)" + user + R"(,"expires_in":600,"renew_expires_in":2592000})", true, 600, 2592000},
      {"no renewal", {cookie}, R"({"ok":true,)" + user + R"(,"expires_in":1})", true, 1, 0},
      {"null renewal", {cookie}, R"({"ok":true,)" + user + R"(,"expires_in":1,"renew_expires_in":null,"x":1})", true, 1, 0},
      {"lifetime 0", {cookie}, R"({"ok":true,)" + user + R"(,"expires_in":0})", false},
      {"lifetime 601", {cookie}, R"({"ok":true,)" + user + R"(,"expires_in":601})", false},
      {"renewal a second too long", {cookie}, R"({"ok":true,)" + user + R"(,"expires_in":5,"renew_expires_in":2592001})", false},
      {"ok false", {cookie}, R"({"ok":false,)" + user + R"(,"expires_in":5})", false},
      {"ok a string", {cookie}, R"({"ok":"true",)" + user + R"(,"expires_in":5})", false},
      {"lifetime a float", {cookie}, R"({"ok":true,)" + user + R"(,"expires_in":5.0})", false},
      {"lifetime negative", {cookie}, R"({"ok":true,)" + user + R"(,"expires_in":-5})", false},
      {"repeated key", {cookie}, R"({"ok":true,"ok":true,)" + user + R"(,"expires_in":5})", false},
      {"user id not a UUID", {cookie}, R"({"ok":true,"user_id":"x","expires_in":5})", false},
      {"no cookie", {}, R"({"ok":true,)" + user + R"(,"expires_in":5})", false},
      {"body not JSON", {cookie}, "ok", false},
  };
  auto config = lab();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::Response reply;
    reply.status = 200;
    for (const auto& v : c.cookies) reply.headers.add("Set-Cookie", v);
    reply.body = c.body;
    // expires is the clock plus expires_in, so the test brackets it between clock readings taken
    // before and after the call.
    const std::uint64_t before = auth::now_seconds();
    auto session = config.read_session(std::move(reply));
    const std::uint64_t after = auth::now_seconds();
    ASSERT_EQ(session.ok(), c.ok);
    if (!session) {
      EXPECT_EQ(session.error(), auth::AuthError::message(text::unexpected_reply));
      continue;
    }
    EXPECT_EQ(session->user_id, kUserA);
    EXPECT_EQ(session->cookie, kCookie);
    EXPECT_GE(session->expires, before + c.lifetime);
    EXPECT_LE(session->expires, after + c.lifetime);
    // renew_until is the clock plus renew_expires_in, or the clock alone when that is absent. With
    // 600 and 2592000, renew_until minus expires is 2591400, and adding 600 gives 2592000. With
    // lifetime 1 and no renewal, the difference wraps to -1, and adding 1 gives 0.
    EXPECT_EQ(session->renew_until - session->expires + c.lifetime, c.renewal);
  }
}

// service_name depends only on whether the configuration is production. account_name is the
// URL-safe Base64 of the SHA-256 of scope, which gives 43 characters. scope is the base address
// with a trailing slash, followed by #profile or the lowercased #owner address. So owners that
// differ only in case share one item, while different profiles or owners each get their own.
TEST(KeychainNames, ServiceByKindAccountByScope) {
  auto plain = lab();
  auto with_profile = lab();
  with_profile.profile = auth::Provider::Vk;
  auto other_profile = lab();
  other_profile.profile = auth::Provider::Mail;
  auto owner_a = *AuthConfig::create("https://" + kWeb + "/preview-owner", "Owner@Example.test");
  auto owner_b = *AuthConfig::create("https://" + kWeb + "/preview-owner", "owner@example.TEST");
  auto owner_c = *AuthConfig::create("https://" + kWeb + "/preview-owner", "other@example.test");
  auto prod = *AuthConfig::create("https://" + kWeb + "/desktop-auth", std::nullopt);

  EXPECT_EQ(prod.service_name(), "ru.selvan.desktop.auth");
  EXPECT_EQ(owner_a.service_name(), "ru.selvan.desktop.preview.auth");
  EXPECT_EQ(plain.service_name(), "ru.selvan.desktop.preview.auth");

  EXPECT_EQ(plain.scope(), "http://127.0.0.1:8123/lab/native-api/");
  EXPECT_EQ(with_profile.scope(), "http://127.0.0.1:8123/lab/native-api/#vk");
  EXPECT_EQ(owner_a.scope(), "https://" + kWeb + "/preview-owner/#owner@example.test");
  EXPECT_EQ(plain.account_name(), platform::crypto::base64url(platform::crypto::sha256(plain.scope())));
  EXPECT_EQ(plain.account_name().size(), 43u);

  EXPECT_NE(plain.account_name(), with_profile.account_name());
  EXPECT_NE(with_profile.account_name(), other_profile.account_name());
  EXPECT_EQ(owner_a.account_name(), owner_b.account_name());
  EXPECT_NE(owner_a.account_name(), owner_c.account_name());
}

}  // namespace
