// The header fields of every sign-in call as the stand-in service received them: each call
// carries exactly the fields of its own list, and the key issue goes without any Accept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "auth/browser/link.h"
#include "auth/config.h"
#include "auth/gateway.h"
#include "auth/keychain.h"
#include "auth/request.h"
#include "integration/auth/support.h"
#include "platform/secret/secret_store.h"
#include "selvan/build_config.h"

namespace {

using auth::AuthConfig;
using auth::Saved;
using auth_test::session_from;
using fixtures::StandIn;

class CallHeaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = std::make_unique<StandIn>(StandIn::start()); }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    service_->reset();
    config_ = *AuthConfig::create(service_->url() + "/lab/native-api", std::nullopt);
  }
  // TestCabinetLinkCalls sets this variable. It is removed after every test so it cannot change
  // the sign-in path of the tests that follow.
  void TearDown() override { unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK"); }

  struct Expected {
    std::string method;
    std::string path;  // below /lab/native-api/
    // Fields that must arrive with exactly this value; "" for a field that must be absent.
    std::vector<std::pair<std::string, std::string>> fields;
  };

  // Each logged request matches its expectation, in order.
  void expect_log(const std::vector<Expected>& expected) {
    const auto log = service_->log();
    ASSERT_EQ(log.size(), expected.size()) << log.dump(1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& e = expected[i];
      SCOPED_TRACE(e.method + " " + e.path);
      EXPECT_EQ(log[i]["method"], e.method);
      EXPECT_EQ(log[i]["path"], "/lab/native-api/" + e.path);
      const auto& headers = log[i]["headers"];
      for (const auto& [name, value] : e.fields) {
        SCOPED_TRACE(name);
        if (value.empty()) {
          EXPECT_FALSE(headers.contains(name)) << headers.dump();
        } else {
          EXPECT_EQ(headers.value(name, "<absent>"), value);
        }
      }
    }
  }

  static std::unique_ptr<StandIn> service_;
  AuthConfig config_ = *AuthConfig::create("http://127.0.0.1:1/lab/native-api", std::nullopt);
};
std::unique_ptr<StandIn> CallHeaders::service_;

const std::string kJson = "application/json";
const std::string kForm = "application/x-www-form-urlencoded";

// A stored record with a session that needs renewal and a stale key of its own account. restore
// therefore sends four requests in a fixed order, each with a different set of fields.
TEST_F(CallHeaders, RestoreRenewalAccountAndKeyCalls) {
  // A session past its validity but still renewable, and a stale key of its own account whose
  // renewal the service calls an invalid token: renewal, account, key renewal, key issue.
  const auto account = service_->session({{"fixture", true}});
  Saved saved;
  saved.device_id = "device-1";
  // The -10 gives a session past its validity, which restore renews before anything else.
  saved.session = session_from(account, -10, 600);
  auth::Gateway stale;
  stale.key = "stale-key";
  stale.base_url = service_->url() + "/lab/native-api/v1/";
  stale.models = {{"m", "M"}};
  stale.expires_at = "2001-01-01T00:00:00Z";
  stale.device_id = "device-1";
  // The device token uses the build's prefix. The key renewal must present exactly this value as
  // its bearer.
  stale.device_token = std::string(build_config::device_token_prefix) + std::string(43, 'a');
  saved.gateway = stale;
  saved.gateway_owner = saved.session->user_id;
  platform::secret::MemoryStore store;
  // restore reads its record only from the store, so the record is written there first.
  store.seed(config_.service_name(), config_.account_name(), saved.write());
  // The invalid_token refusal of the key renewal is what makes restore go on to issue a new key,
  // the fourth request.
  service_->answer({{"method", "POST"},
                    {"path", "/lab/native-api/api/desktop/renew"},
                    {"status", 401},
                    {"body", {{"code", "invalid_token"}}}});

  auto r = config_.restore(store);
  ASSERT_TRUE(r) << std::string(r.error().text().value_or("sign-in required"));
  ASSERT_TRUE(std::holds_alternative<auth::Gateway>(r->gateway));
  // The session renewal replaced the cookie. The later requests must carry this renewed cookie,
  // read back from the store.
  const std::string renewed_cookie = auth_test::stored(store, config_)->session->cookie;

  const std::string old_cookie = "sv_auth_native_test=" + saved.session->cookie;
  const std::string new_cookie = "sv_auth_native_test=" + renewed_cookie;
  // The session renewal still sends the old cookie, and the account call and key issue send the
  // new one. The key renewal carries only the bearer token. The issue alone sends Origin and has
  // no Accept.
  expect_log({
      {"POST",
       "api/auth/center/native/renew",
       {{"cookie", old_cookie}, {"accept", kJson}, {"content-type", ""}, {"origin", ""}, {"authorization", ""}}},
      {"GET",
       "api/auth/center/account",
       {{"cookie", new_cookie}, {"accept", kJson}, {"content-type", ""}, {"origin", ""}, {"authorization", ""}}},
      {"POST",
       "api/desktop/renew",
       {{"authorization", "Bearer " + stale.device_token},
        {"accept", kJson},
        {"content-type", kJson},
        {"cookie", ""},
        {"origin", ""}}},
      {"POST",
       "api/desktop/gateway-key",
       {{"cookie", new_cookie},
        {"origin", service_->url()},
        {"content-type", kJson},
        {"accept", ""},
        {"authorization", ""}}},
  });
}

TEST_F(CallHeaders, TestCabinetLinkCalls) {
  // This variable turns on the test cabinet's link-code sign-in. TearDown removes it again.
  ASSERT_EQ(setenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK", "1", 1), 0);
  const auto account = service_->session({{"fixture", true}});
  const std::string cookie = account["cookie"];
  service_->answer({{"method", "POST"}, {"path", "/lab/native-api/auth/code/request"}, {"body", {{"ok", true}}}});
  // The verify answer sets the session cookie for the /lab/native-api path. The status and account
  // calls that follow must send that cookie.
  service_->answer({{"method", "POST"},
                    {"path", "/lab/native-api/auth/code/verify"},
                    {"cookies", {"sv_auth_native_test=" + cookie + "; Path=/lab/native-api; Secure; HttpOnly"}},
                    {"body", {{"ok", true}}}});
  // The status answer gives a CSRF token and the account's user id, with linked set to false.
  service_->answer({{"method", "GET"},
                    {"path", "/lab/native-api/api/auth/center/status"},
                    {"body", {{"csrf_token", "csrf"}, {"user_id", account["user_id"]}, {"linked", false}}}});

  ASSERT_TRUE(auth::request_link_code(config_, "tester@example.test"));
  auto client = auth::service_client();
  ASSERT_TRUE(client);
  auto proof = auth::verify_link(*client, config_, auth::LinkCredentials{"tester@example.test", "012345"});
  ASSERT_TRUE(proof) << std::string(proof.error().text().value_or("sign-in required"));

  const std::string test_cookie = "sv_auth_native_test=" + cookie;
  // Both code posts send form data with no cookie and no origin. After verification, the status
  // and account calls both send the cookie set by the verify answer.
  expect_log({
      {"POST", "auth/code/request", {{"content-type", kForm}, {"accept", kJson}, {"cookie", ""}, {"origin", ""}}},
      {"POST", "auth/code/verify", {{"content-type", kForm}, {"accept", kJson}, {"cookie", ""}, {"origin", ""}}},
      {"GET", "api/auth/center/status", {{"cookie", test_cookie}, {"accept", kJson}, {"content-type", ""}}},
      {"GET", "api/auth/center/account", {{"cookie", test_cookie}, {"accept", kJson}, {"content-type", ""}}},
  });
}

}  // namespace
