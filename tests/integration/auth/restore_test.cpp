// The silent restore end to end: the stand-in service over loopback HTTP and a real Secret
// Service (gnome-keyring under with-keyring.sh), checking what the store holds afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "auth/config.h"
#include "auth/gateway.h"
#include "auth/keychain.h"
#include "auth/request.h"
#include "auth/restore.h"
#include "integration/auth/support.h"
#include "platform/http/testing.h"
#include "platform/secret/secret_store.h"
#include "support/keyring/keyring_control.h"

namespace {

using auth::AuthConfig;
using auth::AuthError;
using auth::Saved;
using auth_test::session_from;
using auth_test::stored;
using auth_test::stored_text;
using fixtures::StandIn;
namespace text = auth::text;

const std::string kRenew = "/api/auth/center/native/renew";
const std::string kAccount = "/api/auth/center/account";
const std::string kIssue = "/api/desktop/gateway-key";

class Restore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = std::make_unique<StandIn>(StandIn::start()); }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    service_->reset();
    config_ = *AuthConfig::create(service_->url() + "/lab/native-api", std::nullopt);
  }

  // Stores a record with this session and a key owned by its account.
  void store_record(const auth::Session& session, std::optional<auth::Gateway> gateway = std::nullopt) {
    Saved saved;
    saved.device_id = "device-1";
    saved.session = session;
    if (gateway) {
      saved.gateway = gateway;
      saved.gateway_owner = session.user_id;
    }
    ASSERT_TRUE(keyring_.write(config_.service_name(), config_.account_name(), saved.write()));
  }

  nlohmann::json fixture_account() { return service_->session({{"fixture", true}}); }

  // A key the client still accepts, issued earlier by the stand-in for this account.
  auth::Gateway issued_key(const nlohmann::json& account) {
    platform::secret::MemoryStore scratch;
    auto entry = *config_.store(scratch);
    Saved saved;
    saved.device_id = "device-1";
    saved.session = session_from(account, 600, 600);
    auto client = auth::service_client();
    auto key = config_.gateway(*client, entry, saved, false);
    EXPECT_TRUE(key);
    service_->reset();
    return *key;
  }

  static std::unique_ptr<StandIn> service_;
  platform::secret::SecretServiceStore keyring_;
  AuthConfig config_ = *AuthConfig::create("http://127.0.0.1:1/lab/native-api", std::nullopt);
};
std::unique_ptr<StandIn> Restore::service_;

TEST_F(Restore, NoStoredSessionNeedsSignInWithoutRequestOrWrite) {
  auto none = config_.restore(keyring_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_sign_in_required());
  EXPECT_EQ(stored_text(keyring_, config_), "<none>");

  ASSERT_TRUE(keyring_.write(config_.service_name(), config_.account_name(), R"({"device_id":"device-1","x":1})"));
  auto signed_out = config_.restore(keyring_);
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(signed_out.error().is_sign_in_required());
  EXPECT_EQ(stored_text(keyring_, config_), R"({"device_id":"device-1","x":1})");
  EXPECT_TRUE(service_->log().empty());
}

TEST_F(Restore, UnreadableRecordIsTheStoreSentenceAndStaysAsItIs) {
  for (std::string bad : {"not json", R"({"device_id":""})", R"({"device_id":"a","session":{"cookie":"x"}})"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(keyring_.write(config_.service_name(), config_.account_name(), bad));
    auto r = config_.restore(keyring_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AuthError::message(text::store_unavailable));
    EXPECT_EQ(stored_text(keyring_, config_), bad);
  }
  EXPECT_TRUE(service_->log().empty());
}

// A record the keyring keeps locked (the unlock prompt dismissed, or a daemon restarted without
// the password) is a record that cannot be read, not a user who never signed in: the store's
// sentence, which the start screen offers to retry, nothing sent and nothing written. Once the
// keyring is open the same record restores the session.
TEST_F(Restore, ALockedRecordIsTheStoreSentenceUntilTheKeyringIsOpen) {
  for (const char* locking : {"lock", "restart"}) {
    SCOPED_TRACE(locking);
    service_->reset();
    const auto session = session_from(fixture_account(), 300, 600);
    store_record(session);
    const std::string before = stored_text(keyring_, config_);
    ASSERT_TRUE(keyring_test::control(locking));

    auto locked = config_.restore(keyring_);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), AuthError::message(text::store_unavailable))
        << (locked.error().is_sign_in_required() ? "read as signed out" : "another failure");
    EXPECT_TRUE(service_->requests(kAccount).empty());

    ASSERT_TRUE(keyring_test::control("unlock"));
    EXPECT_EQ(stored_text(keyring_, config_), before);
    auto restored = config_.restore(keyring_);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->user_id, session.user_id);
  }
}

TEST_F(Restore, UnexpiredSessionAcceptedGetsAndStoresAKey) {
  auto account = fixture_account();
  const auto session = session_from(account, 300, 600);
  store_record(session);
  auto r = config_.restore(keyring_);
  ASSERT_TRUE(r) << (r ? "" : std::string(r.error().text().value_or("sign-in required")));
  EXPECT_EQ(r->user_id, session.user_id);
  EXPECT_FALSE(r->cookie);  // the test server's cabinet gets no cookie
  ASSERT_TRUE(std::holds_alternative<auth::Gateway>(r->gateway));
  const auto& key = std::get<auth::Gateway>(r->gateway);

  auto after = stored(keyring_, config_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->session, session);
  EXPECT_EQ(after->gateway, key);
  EXPECT_EQ(after->gateway_owner, session.user_id);
  EXPECT_EQ(after->device_id, "device-1");
  ASSERT_EQ(service_->requests(kAccount).size(), 1u);
  EXPECT_EQ(service_->requests(kAccount)[0]["headers"]["cookie"], "sv_auth_native_test=" + session.cookie);
  EXPECT_EQ(service_->requests(kAccount)[0]["headers"]["accept"], "application/json");
  EXPECT_TRUE(service_->requests(kRenew).empty());
}

TEST_F(Restore, ExpiredRenewableSessionIsRenewedCheckedAndStored) {
  auto account = fixture_account();
  const auto old = session_from(account, 0, 600);  // expires now: expired
  store_record(old);
  auto r = config_.restore(keyring_);
  ASSERT_TRUE(r);
  auto after = stored(keyring_, config_);
  ASSERT_TRUE(after && after->session);
  EXPECT_NE(after->session->cookie, old.cookie);
  EXPECT_EQ(after->session->user_id, old.user_id);
  EXPECT_GT(after->session->expires, old.expires);
  // The renewal carried the old cookie and no body; the account call the new one.
  auto renewals = service_->requests(kRenew);
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0]["headers"]["cookie"], "sv_auth_native_test=" + old.cookie);
  EXPECT_EQ(renewals[0]["body"], "");
  EXPECT_EQ(service_->requests(kAccount).at(0)["headers"]["cookie"], "sv_auth_native_test=" + after->session->cookie);
}

struct SignOutCase {
  std::string name;
  long lifetime;
  long renewable;
  std::vector<nlohmann::json> answers;
  bool fixture = true;
  bool stale_key = true;  // a stored key of the account that no longer passes; else none
};

TEST_F(Restore, SignInRequiredRemovesOnlyTheSession) {
  const std::vector<SignOutCase> cases = {
      {"renewal period over", 0, 0, {}},
      {"account answers 401", 300, 300, {{{"method", "GET"}, {"path", "/lab/native-api" + kAccount}, {"status", 401}}}},
      {"account answers 303", 300, 300, {{{"method", "GET"}, {"path", "/lab/native-api" + kAccount}, {"status", 303}}}},
      {"account not a fixture", 300, 300, {}, false},
      {"renewed session refused by the account", -5, 300, {}, false},
      {"renewal answers 401", -5, 300, {{{"method", "POST"}, {"path", "/lab/native-api" + kRenew}, {"status", 401}}}},
      {"key issue answers 401", 300, 300, {{{"method", "POST"}, {"path", "/lab/native-api" + kIssue}, {"status", 401}}},
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    std::optional<auth::Gateway> key;
    if (c.stale_key) {
      key = issued_key(fixture_account());  // resets the stand-in afterwards
      key->expires_at = "2001-01-01T00:00:00Z";
    }
    auto account = service_->session({{"fixture", c.fixture}});
    store_record(session_from(account, c.lifetime, c.renewable), key);
    for (const auto& a : c.answers) service_->answer(a);
    const Saved before = *stored(keyring_, config_);

    auto r = config_.restore(keyring_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_sign_in_required());
    auto after = stored(keyring_, config_);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->session);
    EXPECT_EQ(after->device_id, before.device_id);
    EXPECT_EQ(after->gateway, before.gateway);
    EXPECT_EQ(after->gateway_owner, before.gateway_owner);
  }
}

TEST_F(Restore, RenewalForAnotherAccountIsNeitherUsedNorStored) {
  auto account = fixture_account();
  const auto old = session_from(account, -1, 600);
  store_record(old);
  const std::string foreign_cookie = "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ";
  service_->answer({{"method", "POST"},
                    {"path", "/lab/native-api" + kRenew},
                    {"cookies", {"sv_auth_native_test=" + foreign_cookie + "; Path=/lab/native-api; Secure; HttpOnly"}},
                    {"body", {{"ok", true}, {"user_id", "00000000-0000-4000-8000-000000000001"}, {"expires_in", 600}}}});
  auto r = config_.restore(keyring_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_sign_in_required());
  EXPECT_TRUE(service_->requests(kAccount).empty());
  auto after = stored(keyring_, config_);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->session);
  EXPECT_EQ(stored_text(keyring_, config_).find(foreign_cookie), std::string::npos);
}

TEST_F(Restore, FailuresWithASentenceKeepTheStoredSession) {
  struct Case {
    std::string name;
    long lifetime;
    nlohmann::json answer;
    std::string_view sentence;
  };
  const std::vector<Case> cases = {
      {"renewal 503", -1, {{"method", "POST"}, {"path", "/lab/native-api" + kRenew}, {"status", 503}}, text::unreachable},
      {"renewal without cookie", -1,
       {{"method", "POST"}, {"path", "/lab/native-api" + kRenew},
        {"body", {{"ok", true}, {"user_id", "00000000-0000-4000-8000-000000000001"}, {"expires_in", 600}}}},
       text::unexpected_reply},
      {"account 404", 300, {{"method", "GET"}, {"path", "/lab/native-api" + kAccount}, {"status", 404}},
       text::center_unavailable},
      {"account body unreadable", 300, {{"method", "GET"}, {"path", "/lab/native-api" + kAccount}, {"text", "{"}},
       text::unexpected_reply},
      {"key issue 402", 300, {{"method", "POST"}, {"path", "/lab/native-api" + kIssue}, {"status", 402}}, text::no_funds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    auto account = fixture_account();
    const auto session = session_from(account, c.lifetime, 600);
    store_record(session);
    service_->answer(c.answer);
    const std::string before = stored_text(keyring_, config_);
    auto r = config_.restore(keyring_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AuthError::message(c.sentence));
    EXPECT_EQ(stored_text(keyring_, config_), before);
  }
}

TEST_F(Restore, TraceLinesNeverCarrySecrets) {
  auto account = fixture_account();
  const auto old = session_from(account, -1, 600);
  store_record(old);
  setenv("SELVAN_DESKTOP_PREVIEW_AUTH_TRACE", "", 1);
  testing::internal::CaptureStderr();
  auto r = config_.restore(keyring_);
  const std::string lines = testing::internal::GetCapturedStderr();
  unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_TRACE");
  ASSERT_TRUE(r);
  const auto& key = std::get<auth::Gateway>(r->gateway);
  auto after = stored(keyring_, config_);
  EXPECT_EQ(lines,
            "[desktop-auth] restoring native session\n"
            "[desktop-auth] /lab/native-api/api/auth/center/native/renew HTTP 200\n"
            "[desktop-auth] /lab/native-api/api/auth/center/account HTTP 200\n"
            "[desktop-auth] /lab/native-api/api/desktop/gateway-key HTTP 200\n"
            "[desktop-auth] gateway key received\n");
  for (const std::string& secret : {old.cookie, after->session->cookie, key.key, key.device_token,
                                    old.user_id.to_string(), after->device_id}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
  }
}

// A reply whose connection closes inside its head, after the status line, answers nothing: the
// status it had begun to give counts for nothing, the restore could not reach the service, and the
// stored record stays as it was, the session included. A cut 401 or 303 must not sign the user out.
TEST_F(Restore, RepliesCutInsideTheirHeadKeepTheRecord) {
  struct Call {
    std::string name;
    long lifetime;    // of the stored session: expired sessions are renewed first
    bool stale_key;   // a stored key of the account that no longer passes: it is renewed
    std::string method;
    std::string path;
  };
  const std::vector<Call> calls = {
      {"account check", 300, false, "GET", kAccount},
      {"session renewal", -1, false, "POST", kRenew},
      {"key issue", 300, false, "POST", kIssue},
      {"key renewal", 300, true, "POST", "/api/desktop/renew"},
  };
  for (const auto& call : calls) {
    for (int status : {401, 303, 200}) {
      SCOPED_TRACE(call.name + " cut after " + std::to_string(status));
      service_->reset();
      std::optional<auth::Gateway> key;
      if (call.stale_key) {
        key = issued_key(fixture_account());  // resets the stand-in afterwards
        key->expires_at = "2001-01-01T00:00:00Z";
      }
      store_record(session_from(fixture_account(), call.lifetime, 600), key);
      service_->answer({{"method", call.method}, {"path", "/lab/native-api" + call.path}, {"status", status},
                        {"cut_head", true}});
      const std::string before = stored_text(keyring_, config_);

      auto r = config_.restore(keyring_);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AuthError::message(text::unreachable)) << r.error().text().value_or("sign-in required");
      EXPECT_EQ(stored_text(keyring_, config_), before);
      EXPECT_EQ(service_->requests(call.path).size(), 1u);
    }
  }
}

// A key renewal whose 401 breaks off mid-body is an unreadable reply, not sign-in required: the
// restore must not sign the user out over it. The client's time-out is shortened through the
// test route so that the cut reply ends quickly.
TEST_F(Restore, KeyRenewalCutShortKeepsTheStoredSession) {
  auto key = issued_key(fixture_account());
  key.expires_at = "2001-01-01T00:00:00Z";
  store_record(session_from(fixture_account(), 300, 300), key);
  service_->answer({{"method", "POST"}, {"path", "/lab/native-api/api/desktop/renew"}, {"status", 401},
                    {"cut_body", true}, {"text", R"({"code":"revoked"})"}});
  const std::string before = stored_text(keyring_, config_);
  platform::http::testing::Route short_route;
  short_route.timeout = std::chrono::milliseconds(300);
  platform::http::testing::set_route(short_route);
  auto r = config_.restore(keyring_);
  platform::http::testing::clear_route();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::message(text::unexpected_reply));
  EXPECT_EQ(stored_text(keyring_, config_), before);
  EXPECT_EQ(service_->requests("/api/desktop/renew").size(), 1u);
}

// Failing writes need a store that can be told to fail: the in-memory one.
TEST_F(Restore, FailedSavesReplaceTheResultAndLeaveTheOldRecord) {
  platform::secret::MemoryStore memory;
  auto account = fixture_account();
  Saved saved;
  saved.device_id = "device-1";
  saved.session = session_from(account, -1, 600);
  const std::string text_before = saved.write();
  memory.seed(config_.service_name(), config_.account_name(), text_before);
  memory.fail_writes(true);

  // Renewed and accepted, but the save fails.
  auto renewed = config_.restore(memory);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error(), AuthError::message(text::store_unavailable));
  EXPECT_EQ(memory.peek(config_.service_name(), config_.account_name()), text_before);

  // Sign-in required, and removing the session fails.
  service_->answer({{"method", "POST"}, {"path", "/lab/native-api" + kRenew}, {"status", 401}});
  auto removed = config_.restore(memory);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), AuthError::message(text::store_unavailable));
  EXPECT_EQ(memory.peek(config_.service_name(), config_.account_name()), text_before);
}

}  // namespace
