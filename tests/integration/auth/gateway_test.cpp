// The gateway-key step against the stand-in service: the test server over loopback HTTP, the
// two web-host kinds over HTTPS with a test CA (the HTTP client's test route connects the web
// host to the stand-in's port).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "auth/config.h"
#include "auth/gateway.h"
#include "auth/keychain.h"
#include "auth/request.h"
#include "integration/auth/support.h"
#include "platform/http/testing.h"
#include "platform/secret/secret_store.h"
#include "selvan/build_config.h"

namespace {

using auth::AuthConfig;
using auth::AuthError;
using auth::Gateway;
using auth::Saved;
using auth_test::session_from;
using fixtures::StandIn;
using platform::uuid::Uuid;
namespace text = auth::text;

const std::string kWeb(build_config::web_host);
const std::string kAuthHost(build_config::auth_host);

class KeyStep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string certs = std::string(SELVAN_BINARY_DIR) + "/test-certs/auth";
    const std::string make = std::string(SELVAN_SOURCE_DIR) + "/tests/support/tls/make-test-certs.sh " + certs + " " +
                             kWeb + " " + std::string(build_config::gateway_host) + " " + kAuthHost + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    lab_ = std::make_unique<StandIn>(StandIn::start());
    fixtures::StandInOptions tls;
    tls.tls_cert = certs + "/server.pem";
    tls.tls_key = certs + "/server.key";
    tls.extra_args = {"--gateway-host", std::string(build_config::gateway_host), "--device-token-prefix",
                      std::string(build_config::device_token_prefix)};
    web_ = std::make_unique<StandIn>(StandIn::start(tls));
    platform::http::testing::Route route;
    route.ca_file = certs + "/ca.pem";
    route.connect_to = {{kWeb, 443, "127.0.0.1", web_->port()}, {kAuthHost, 443, "127.0.0.1", web_->port()}};
    platform::http::testing::set_route(route);
  }
  static void TearDownTestSuite() {
    platform::http::testing::clear_route();
    lab_.reset();
    web_.reset();
  }

  void SetUp() override {
    lab_->reset();
    web_->reset();
    lab_config_ = *AuthConfig::create(lab_->url() + "/lab/native-api", std::nullopt);
  }

  // A record signed in to `service` for the account of `fixture`.
  Saved signed_in(const StandIn& service, bool fixture) {
    Saved saved;
    saved.device_id = "device-1";
    saved.session = session_from(service.session({{"fixture", fixture}}), 600, 600);
    return saved;
  }

  // Each call builds its store entry from whatever memory_ points to at that moment. Swapping
  // memory_ therefore makes the next step write into a store whose write count starts at zero.
  auth::Result<Gateway> step(const AuthConfig& config, Saved& saved, bool force) {
    auto entry = *config.store(*memory_);
    auto client = auth::service_client();
    return config.gateway(*client, entry, saved, force);
  }

  // Returns the raw record that the key step saved under the configuration's service and account
  // names. The decision table reads it back to check that the written record holds the new key.
  std::optional<std::string> stored(const AuthConfig& config) {
    return memory_->peek(config.service_name(), config.account_name());
  }

  static std::unique_ptr<StandIn> lab_;
  static std::unique_ptr<StandIn> web_;
  AuthConfig lab_config_ = *AuthConfig::create("http://127.0.0.1:1/lab/native-api", std::nullopt);
  // memory_ is held by pointer so that a case can swap in an empty store between its set-up and
  // the step it measures.
  std::unique_ptr<platform::secret::MemoryStore> memory_ = std::make_unique<platform::secret::MemoryStore>();
};
std::unique_ptr<StandIn> KeyStep::lab_;
std::unique_ptr<StandIn> KeyStep::web_;

// Describes the key the record holds before the step. Valid means just issued, Stale means issued
// with its expiry moved to 2001, and Foreign means issued but owned by a random other user id.
enum class Current { None, Valid, Stale, Foreign };

// One row of the decision table. The counts are the issue and renewal requests made by the
// measured step alone, not by its set-up.
struct StepCase {
  std::string name;
  Current current;
  bool force;
  std::vector<nlohmann::json> answers;     // paths below /lab/native-api/api/desktop/
  std::optional<std::string_view> result;  // nullopt: a key; else the sentence ("" sign-in required)
  bool kept_current = false;               // the result is the stored key itself
  std::size_t issues = 0;
  std::size_t renewals = 0;
};

TEST_F(KeyStep, DecisionTableForTheTestServer) {
  // Builds a scripted POST answer under the desktop API. The body key is set only when a body is
  // given, so a status-only answer carries no body.
  auto at = [](std::string call, int status, nlohmann::json body = nullptr) {
    nlohmann::json a = {{"method", "POST"}, {"path", "/lab/native-api/api/desktop/" + call}, {"status", status}};
    if (!body.is_null()) a["body"] = body;
    return a;
  };
  // The connection closes after the status line, inside the head: no answer at all.
  auto cut = [](std::string call, int status) {
    // Builds a scripted answer whose connection closes right after the status line, before the
    // head ends.
    return nlohmann::json{{"method", "POST"}, {"path", "/lab/native-api/api/desktop/" + call}, {"status", status},
                          {"cut_head", true}};
  };
  // For example, "renewal invalid_token, issue 429" starts from a stale key. The renewal gets 401
  // with code invalid_token, so the step falls back to an issue, and the issue gets 429. That
  // gives the issued-recently sentence with one renewal and one issue.
  const std::vector<StepCase> cases = {
      {"valid key reused", Current::Valid, false, {}, std::nullopt, true, 0, 0},
      {"forced issue", Current::Valid, true, {}, std::nullopt, false, 1, 0},
      {"forced issue 429 keeps the valid key", Current::Valid, true, {at("gateway-key", 429)}, std::nullopt, true, 1, 0},
      {"forced issue 429 without a valid key", Current::Stale, true, {at("gateway-key", 429)}, text::issued_recently, false, 1, 0},
      {"forced issue 429 without any key", Current::None, true, {at("gateway-key", 429)}, text::issued_recently, false, 1, 0},
      {"no key: issue", Current::None, false, {}, std::nullopt, false, 1, 0},
      {"another account's key: issue", Current::Foreign, false, {}, std::nullopt, false, 1, 0},
      {"issue 429", Current::None, false, {at("gateway-key", 429)}, text::issued_recently, false, 1, 0},
      {"issue 409", Current::None, false, {at("gateway-key", 409)}, text::device_limit, false, 1, 0},
      {"issue 402", Current::None, false, {at("gateway-key", 402)}, text::no_funds, false, 1, 0},
      {"issue 401", Current::None, false, {at("gateway-key", 401)}, "", false, 1, 0},
      {"issue 502", Current::None, false, {at("gateway-key", 502)}, text::unreachable, false, 1, 0},
      {"issue of a key that does not pass", Current::None, false,
       {at("gateway-key", 200, {{"key", "short"}, {"base_url", "x"}, {"models", nlohmann::json::array()},
                                {"expires_at", "x"}, {"device_id", "device-1"}, {"device_token", "x"}})},
       text::unexpected_reply, false, 1, 0},
      {"issue of an unreadable body", Current::None, false, {at("gateway-key", 200, {{"key", "k"}})}, text::unexpected_reply,
       false, 1, 0},
      {"stale key renewed", Current::Stale, false, {}, std::nullopt, false, 0, 1},
      {"renewal revoked", Current::Stale, false, {at("renew", 401, {{"code", "revoked"}})}, text::device_revoked, false, 0, 1},
      {"renewal invalid_token issues", Current::Stale, false, {at("renew", 401, {{"code", "invalid_token"}})}, std::nullopt,
       false, 1, 1},
      {"renewal invalid_token, issue 429", Current::Stale, false,
       {at("renew", 401, {{"code", "invalid_token"}}), at("gateway-key", 429)}, text::issued_recently, false, 1, 1},
      {"renewal code in another case", Current::Stale, false, {at("renew", 401, {{"code", "Revoked"}})}, text::unexpected_reply,
       false, 0, 1},
      {"renewal 401 without a code", Current::Stale, false, {at("renew", 401, {{"ok", false}})}, text::unexpected_reply, false,
       0, 1},
      {"renewal 409", Current::Stale, false, {at("renew", 409)}, text::device_limit, false, 0, 1},
      {"renewal 303", Current::Stale, false, {at("renew", 303)}, "", false, 0, 1},
      {"forced issue 429 cut inside its head", Current::Valid, true, {cut("gateway-key", 429)}, text::unreachable, false,
       1, 0},
      {"issue 401 cut inside its head", Current::None, false, {cut("gateway-key", 401)}, text::unreachable, false, 1, 0},
      {"renewal 401 cut inside its head", Current::Stale, false, {cut("renew", 401)}, text::unreachable, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab_->reset();
    memory_ = std::make_unique<platform::secret::MemoryStore>();
    Saved saved = signed_in(*lab_, true);
    std::optional<Gateway> current;
    if (c.current != Current::None) {
      // The current key comes from a real issue with no scripted answers. Its requests and writes
      // are discarded below.
      auto issued = step(lab_config_, saved, false);
      ASSERT_TRUE(issued);
      current = *issued;
      if (c.current == Current::Stale) current->expires_at = "2001-01-01T00:00:00Z";
      saved.gateway = current;
      // A foreign key is given a fresh v4 id as owner, so it can never match the session's user.
      saved.gateway_owner = c.current == Current::Foreign ? Uuid::v4() : saved.session->user_id;
    }
    // Only what this case does counts: forget the set-up's requests and writes.
    lab_->control("POST", "/__control/answers", "[]");
    // Requests from the set-up issue stay in the log. Counting starts after them.
    const auto log_before = lab_->log().size();
    memory_ = std::make_unique<platform::secret::MemoryStore>();
    for (const auto& a : c.answers) lab_->answer(a);
    const Saved before = saved;

    auto r = step(lab_config_, saved, c.force);

    auto log = lab_->log();
    std::size_t issues = 0, renewals = 0;
    for (std::size_t i = log_before; i < log.size(); ++i) {
      const std::string path = log[i]["path"];
      issues += path.ends_with("/gateway-key");
      renewals += path.ends_with("/renew");
      // A key owned by another account must not lend its device token: no request of the step may
      // carry an Authorization field.
      if (c.current == Current::Foreign) {
        EXPECT_FALSE(log[i]["headers"].contains("authorization"));
      }
    }
    EXPECT_EQ(issues, c.issues);
    EXPECT_EQ(renewals, c.renewals);

    if (c.result) {
      ASSERT_FALSE(r);
      // An empty expected sentence stands for sign-in required, which is checked through
      // is_sign_in_required rather than by comparing messages.
      if (c.result->empty()) {
        EXPECT_TRUE(r.error().is_sign_in_required());
      } else {
        EXPECT_EQ(r.error(), AuthError::message(*c.result));
      }
      EXPECT_EQ(saved.gateway, before.gateway);  // a failure never replaces or removes the key
      // Failing steps must leave the store untouched, not just the in-memory record.
      EXPECT_EQ(memory_->writes(), 0);
      continue;
    }
    // On failure this prints the error text, or "sign-in required" when the error has none.
    ASSERT_TRUE(r) << std::string(r.error().text().value_or("sign-in required"));
    EXPECT_TRUE(r->validate("device-1", lab_config_));
    // Reusing the stored key, including after a forced issue answered 429, performs no write.
    if (c.kept_current) {
      EXPECT_EQ(*r, *current);
      EXPECT_EQ(memory_->writes(), 0);
    } else {
      if (current) {
        EXPECT_NE(r->key, current->key);
      }
      EXPECT_EQ(saved.gateway, *r);
      EXPECT_EQ(saved.gateway_owner, saved.session->user_id);
      // A new key is saved exactly once, together with the owner, and the saved record must read
      // back to the same key.
      EXPECT_EQ(memory_->writes(), 1);
      EXPECT_EQ(Saved::read(*stored(lab_config_))->gateway, *r);
    }
  }
}

TEST_F(KeyStep, IssueAndRenewalRequestsCarryTheirOwnHeaders) {
  Saved saved = signed_in(*lab_, true);
  auto issued = step(lab_config_, saved, false);
  ASSERT_TRUE(issued);
  saved.gateway->expires_at = "2001-01-01T00:00:00Z";
  ASSERT_TRUE(step(lab_config_, saved, false));

  auto issue = lab_->requests("/api/desktop/gateway-key").at(0);
  EXPECT_EQ(issue["headers"]["cookie"], "sv_auth_native_test=" + saved.session->cookie);
  EXPECT_EQ(issue["headers"]["origin"], lab_->url());
  // No Accept of its own (the HTTP library's default "*/*" may go out).
  EXPECT_NE(issue["headers"].value("accept", ""), "application/json");
  EXPECT_FALSE(issue["headers"].contains("authorization"));
  EXPECT_EQ(issue["headers"]["content-type"], "application/json");
  EXPECT_EQ(issue["body"], R"({"device_id":"device-1","device_name":"Mac Preview"})");

  auto renew = lab_->requests("/api/desktop/renew").at(0);
  EXPECT_EQ(renew["headers"]["authorization"], "Bearer " + issued->device_token);
  EXPECT_EQ(renew["headers"]["accept"], "application/json");
  EXPECT_FALSE(renew["headers"].contains("cookie"));
  EXPECT_EQ(renew["body"], R"({"device_id":"device-1","device_name":"Mac Preview"})");
}

// Without a session, the step asks for sign-in and sends nothing at all. With a failing store, the
// work done on the service is not kept in the record.
TEST_F(KeyStep, NoSessionNeedsSignInAndAFailedSaveDiscardsTheNewKey) {
  Saved empty;
  empty.device_id = "device-1";
  auto none = step(lab_config_, empty, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_sign_in_required());
  EXPECT_TRUE(lab_->log().empty());

  // A key that could not be stored is dropped from the record too, and a stale key owned by the
  // account stays as it was.
  Saved saved = signed_in(*lab_, true);
  auto issued = step(lab_config_, saved, false);
  ASSERT_TRUE(issued);
  saved.gateway->expires_at = "2001-01-01T00:00:00Z";
  const Saved before = saved;
  // From here every write to the store fails, for both the renewal below and the fresh issue at
  // the end.
  memory_->fail_writes(true);
  auto r = step(lab_config_, saved, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::message(text::store_unavailable));
  // The renewal still reaches the service once. Only the save fails, and the record keeps its
  // stale key and its owner.
  EXPECT_EQ(lab_->requests("/api/desktop/renew").size(), 1u);
  EXPECT_EQ(saved.gateway, before.gateway);
  EXPECT_EQ(saved.gateway_owner, before.gateway_owner);

  // A first issue whose save fails leaves the record with neither a key nor an owner.
  Saved fresh = signed_in(*lab_, true);
  ASSERT_FALSE(step(lab_config_, fresh, false));
  EXPECT_FALSE(fresh.gateway);
  EXPECT_FALSE(fresh.gateway_owner);
}

// Shows how the sign-in result depends on the kind of service: on the web host it carries a
// gateway key and the cabinet cookie, while the test server gets a key and no cookie. A failed key
// step is carried inside the result for the web-host kinds but fails the whole sign-in for the
// test server.
TEST_F(KeyStep, AuthenticatedByKind) {
  const auto prod = *AuthConfig::create("https://" + kWeb + "/desktop-auth", std::nullopt);
  const auto owner = *AuthConfig::create("https://" + kWeb + "/preview-owner", "owner@example.test");
  auto client = auth::service_client();
  ASSERT_TRUE(client);

  // The web-host kinds over HTTPS: a key on the gateway host and the cabinet cookie.
  for (const AuthConfig* config : {&prod, &owner}) {
    SCOPED_TRACE(config->url.href());
    web_->reset();
    Saved saved = signed_in(*web_, false);
    auto entry = *config->store(*memory_);
    auto r = config->authenticated(*client, entry, saved, false);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<Gateway>(r->gateway));
    // Keys from the web-host kinds point at the gateway host's /v1, not at the web host.
    EXPECT_EQ(std::get<Gateway>(r->gateway).base_url, "https://" + std::string(build_config::gateway_host) + "/v1");
    EXPECT_EQ(r->user_id, saved.session->user_id);
    ASSERT_TRUE(r->cookie);
    EXPECT_EQ(*r->cookie, (auth::CabinetCookie{"tbrq_session", saved.session->cookie, kWeb, "/", true, true, true}));
    auto issue = web_->requests("/api/desktop/gateway-key").at(0);
    EXPECT_EQ(issue["path"], "/api/desktop/gateway-key");
    EXPECT_EQ(issue["headers"]["cookie"], "tbrq_session=" + saved.session->cookie);
    EXPECT_EQ(issue["headers"]["origin"], "https://" + kWeb);
    // The device name sent depends on the kind: prod sends its own name, and the other kinds send
    // "Mac Preview".
    EXPECT_EQ(issue["body"], nlohmann::json({{"device_id", "device-1"},
                                             {"device_name", config == &prod ? "Сельван (Mac)" : "Mac Preview"}})
                                 .dump());
  }

  // The test server over HTTPS on the authorization host: a key below its own base, no cookie.
  {
    web_->reset();
    // The test server reached over HTTPS on the authorization host. Its key base and its request
    // paths stay below /lab/native-api.
    const auto lab_https = *AuthConfig::create("https://" + kAuthHost + "/lab/native-api", std::nullopt);
    Saved saved = signed_in(*web_, true);
    auto entry = *lab_https.store(*memory_);
    auto r = lab_https.authenticated(*client, entry, saved, false);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<Gateway>(r->gateway));
    EXPECT_EQ(std::get<Gateway>(r->gateway).base_url, "https://" + kAuthHost + "/lab/native-api/v1/");
    EXPECT_FALSE(r->cookie);
    EXPECT_EQ(web_->requests("/gateway-key").at(0)["path"], "/lab/native-api/api/desktop/gateway-key");
  }

  // A failed key step: the web-host kinds are still signed in, carrying the failure...
  web_->reset();
  // A 401 on the issue still leaves prod signed in. The gateway slot holds the sign-in-required
  // error, and the cabinet cookie is still returned.
  web_->answer({{"method", "POST"}, {"path", "/api/desktop/gateway-key"}, {"status", 401}});
  Saved saved = signed_in(*web_, false);
  auto entry = *prod.store(*memory_);
  auto r = prod.authenticated(*client, entry, saved, false);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<AuthError>(r->gateway));
  EXPECT_TRUE(std::get<AuthError>(r->gateway).is_sign_in_required());
  EXPECT_TRUE(r->cookie);

  // ...while the test server fails the whole sign-in.
  lab_->answer({{"method", "POST"}, {"path", "/lab/native-api/api/desktop/gateway-key"}, {"status", 409}});
  Saved lab_saved = signed_in(*lab_, true);
  auto lab_entry = *lab_config_.store(*memory_);
  auto failed = lab_config_.authenticated(*client, lab_entry, lab_saved, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AuthError::message(text::device_limit));
}

}  // namespace

namespace {

// The time-out rule of every sign-in request, with the client's time-out shortened through the
// test route: no reply at all is "cannot reach", a reply cut short is "unsuitable" once its
// whole head and status have passed.
TEST_F(KeyStep, RequestsThatTimeOut) {
  // This route only shortens the time-out to 300 ms. It has no CA file or host mapping, which is
  // enough because only lab_ is used over plain HTTP.
  platform::http::testing::Route short_route;
  short_route.timeout = std::chrono::milliseconds(300);
  platform::http::testing::set_route(short_route);
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string_view sentence;
  };
  const std::string account_path = "/lab/native-api/api/auth/center/account";
  // A reply delayed by 5000 ms outlasts the 300 ms time-out, so it means the service cannot be
  // reached. A body cut after a 200 head is an unsuitable reply. A 503 cut short still means the
  // service cannot be reached.
  const std::vector<Case> cases = {
      {"no reply", {{"method", "GET"}, {"path", account_path}, {"delay_ms", 5000}}, text::unreachable},
      {"body cut short", {{"method", "GET"}, {"path", account_path}, {"cut_body", true}, {"text", "{\"user_id\":"}},
       text::unexpected_reply},
      {"503 cut short", {{"method", "GET"}, {"path", account_path}, {"status", 503}, {"cut_body", true}}, text::unreachable},
  };
  auto client = auth::service_client();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab_->answer(c.answer);
    auto r = lab_config_.account(*client, session_from(lab_->session({{"fixture", true}}), 600, 600));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AuthError::message(c.sentence));
  }

  // The key calls look at some statuses before the status table. Cut short, the renewal's 401 is
  // still its own refusal, unreadable here and never sign-in required (which would cost the
  // restore its stored session), and a forced issue's 429 still keeps the valid current key.
  struct KeyCase {
    std::string name;
    Current current;
    bool force;
    std::string call;  // below /lab/native-api/api/desktop/
    int status;
    std::optional<std::string_view> sentence;  // nullopt: the current key is kept
  };
  // The cut body below is {"code":"invalid_token"}. If a renewal read it, the step would issue a
  // new key, so the expected issue count shows whether it was read.
  const std::vector<KeyCase> key_cases = {
      {"renewal 401 cut short", Current::Stale, false, "renew", 401, text::unexpected_reply},
      {"forced issue 429 cut short", Current::Valid, true, "gateway-key", 429, std::nullopt},
      {"issue 200 cut short", Current::None, false, "gateway-key", 200, text::unexpected_reply},
  };
  for (const auto& c : key_cases) {
    SCOPED_TRACE(c.name);
    lab_->reset();
    memory_ = std::make_unique<platform::secret::MemoryStore>();
    Saved saved = signed_in(*lab_, true);
    if (c.current != Current::None) {
      auto issued = step(lab_config_, saved, false);
      ASSERT_TRUE(issued);
      // The stale case moves the expiry of the freshly issued key into the past, so the measured
      // step renews instead of reusing it.
      if (c.current == Current::Stale) saved.gateway->expires_at = "2001-01-01T00:00:00Z";
    }
    const Saved before = saved;
    // The set-up's own issue is already in the log, so only issues made after this point are
    // compared.
    const auto issues_before = lab_->requests("/api/desktop/gateway-key").size();
    // A fresh store, so the zero-writes check below covers only the measured step.
    memory_ = std::make_unique<platform::secret::MemoryStore>();
    // A complete-looking body that never finishes: none of it may be used.
    lab_->answer({{"method", "POST"}, {"path", "/lab/native-api/api/desktop/" + c.call}, {"status", c.status},
                  {"cut_body", true}, {"text", R"({"code":"invalid_token"})"}});
    auto r = step(lab_config_, saved, c.force);
    if (c.sentence) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AuthError::message(*c.sentence));
    } else {
      ASSERT_TRUE(r) << std::string(r.error().text().value_or("sign-in required"));
      EXPECT_EQ(*r, *before.gateway);
    }
    EXPECT_EQ(saved.gateway, before.gateway);
    EXPECT_EQ(memory_->writes(), 0);
    // The cut renewal's body is never read, so no issue follows it.
    EXPECT_EQ(lab_->requests("/api/desktop/gateway-key").size() - issues_before, c.call == "gateway-key" ? 1u : 0u);
  }
  // Back to the suite's route for the other tests.
  TearDownTestSuite();
  SetUpTestSuite();
}

}  // namespace
