// The browser sign-in end to end against the stand-in service, the stand-in browser (started by
// GIO as the default handler for http) and a real Secret Service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "auth/browser/browser.h"
#include "auth/browser/callback.h"
#include "auth/browser/login.h"
#include "auth/keychain.h"
#include "fixtures/browser/standin_browser.h"
#include "fixtures/service/standin.h"
#include "platform/channel/closing_flag.h"
#include "platform/http/testing.h"
#include "platform/secret/secret_store.h"
#include "selvan/build_config.h"
#include "support/keyring/keyring_control.h"

namespace {

using auth::AuthError;
using auth::CancelPoint;
using auth::Provider;
using auth::SignInRequest;
using nlohmann::json;

const std::string kDemoUser = "3d6f0a52-8c1e-4f7b-9a2d-5e4c3b2a1f00";
// The account a LinkedLogin test links the cabinet to when it must differ from the sign-in's
// account.
const std::string kOtherUser = "9b1e2c3d-4f5a-4b6c-8d7e-0f1a2b3c4d5e";

// GIO reads the XDG folders once per process: the browser is installed before any test.
class BrowserEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { fixtures::StandInBrowser::install(); }
};
// gtest takes ownership of the environment; the pointer is kept so that registration happens
// during static initialization, before the tests run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BrowserEnvironment);

class Login : public ::testing::Test {
 protected:
  // The link switch is unset so that these sign-ins run without a cabinet link; LinkedLogin turns
  // it back on after this runs.
  void SetUp() override {
    ::unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK");
    auto made = auth::AuthConfig::create(service.url() + "/lab/native-api", std::nullopt);
    ASSERT_TRUE(made);
    config = *made;
  }

  // Uses the fixture's store and closing flag; the tests that need another store or flag call
  // auth::login directly.
  auth::Result<auth::Authenticated> login(SignInRequest request, const auth::LoginOptions& options = {}) {
    return auth::login(config, store, request, closing, options);
  }

  // nullopt when the read fails or there is no record; otherwise whatever Saved::read makes of the
  // text.
  std::optional<auth::Saved> stored() {
    auto value = store.read(config.service_name(), config.account_name());
    if (!value || !value.value()) return std::nullopt;
    return auth::Saved::read(**value);
  }

  // The request headers the service saw on its last call ending with `suffix`.
  json last(std::string_view suffix) {
    // The most recent matching request record, or a null json when there was none.
    auto calls = service.requests(suffix);
    return calls.empty() ? json() : calls.back();
  }

  // Matches the start of the page title, so a title that begins with `title` and goes on still
  // counts.
  static bool shows(const json& visit, std::string_view title) {
    return visit.contains("body") && visit["body"].get<std::string>().find("<title>" + std::string(title)) != std::string::npos;
  }
  // Success needs both status 200 and the signed-in title; the failure page needs status 400 and
  // its own title.
  static bool success_page(const json& visit) { return visit.value("status", 0) == 200 && shows(visit, "Вы вошли"); }
  static bool failure_page(const json& visit) { return visit.value("status", 0) == 400 && shows(visit, "Вход не завершён"); }

  fixtures::StandIn service = fixtures::StandIn::start();
  platform::secret::SecretServiceStore store;
  platform::channel::ClosingFlag closing;
  auth::AuthConfig config;
};

TEST_F(Login, SignsInThroughTheBrowserAndStoresTheSession) {
  // The visit is expected before login starts so the browser's trip is captured; read() is called
  // only after login has returned.
  auto visit = fixtures::StandInBrowser::expect_visit();
  auto result = login({Provider::Yandex, std::nullopt});
  const json seen = visit.read();

  ASSERT_TRUE(result) << result.error().text().value_or("sign-in required");
  EXPECT_EQ(result->user_id.to_string(), kDemoUser);
  EXPECT_TRUE(std::holds_alternative<auth::Gateway>(result->gateway));

  // The browser went to the authorize page, was sent back to the return and saw the success page.
  EXPECT_EQ(seen.value("entry", ""), "default");
  // Two hops: the authorize page answers 302, and the browser follows it to the local return
  // address.
  ASSERT_EQ(seen["hops"].size(), 2u) << seen.dump();
  EXPECT_EQ(seen["hops"][0]["status"], 302);
  EXPECT_EQ(seen["hops"][1]["url"].get<std::string>().rfind("http://127.0.0.1:18183/oauth/callback?", 0), 0u);
  EXPECT_TRUE(success_page(seen)) << seen.dump();

  // The start body: sorted keys, the state the browser carried, the S256 challenge of the
  // verifier sent with the exchange.
  const json start = json::parse(last("/native/start")["body"].get<std::string>());
  // The raw text starts with "client" and then "code_challenge", the first two keys in sorted
  // order, with client "macos".
  EXPECT_EQ(last("/native/start")["body"].get<std::string>().find("{\"client\":\"macos\",\"code_challenge\":"), 0u);
  EXPECT_EQ(start["mode"], "login");
  EXPECT_EQ(start["provider"], "yandex");
  EXPECT_FALSE(start.contains("csrf_token"));
  const json exchange = json::parse(last("/native/exchange")["body"].get<std::string>());
  // The verifier sent only with the exchange must hash to the challenge sent with the start, and
  // must differ from the state.
  EXPECT_EQ(auth::code_challenge(exchange["code_verifier"]), start["code_challenge"]);
  EXPECT_NE(exchange["code_verifier"], start["state"]);
  // The state travels from the start body, through the browser, into the callback URL's query.
  EXPECT_NE(seen["hops"][1]["url"].get<std::string>().find("state=" + start["state"].get<std::string>()), std::string::npos);
  // Without a link the start carries no cookie and no Origin; LinkedLogin shows both present when
  // linked.
  EXPECT_FALSE(last("/native/start")["headers"].contains("cookie"));
  for (const char* call : {"/native/start", "/native/exchange"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(last(call)["headers"]["content-type"], "application/json");
    EXPECT_EQ(last(call)["headers"]["accept"], "application/json");
    EXPECT_FALSE(last(call)["headers"].contains("origin"));
  }

  const auto saved = stored();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->session);
  EXPECT_EQ(saved->session->user_id.to_string(), kDemoUser);
  EXPECT_TRUE(saved->gateway.has_value());
}

// Standard error is sent to a temporary file for one sign-in. The trace must show five step lines
// in order and none of the secrets of that sign-in.
TEST_F(Login, TraceNamesTheStepsAndNoSecret) {
  // Standard error into a file for the length of one sign-in.
  char path[] = "/tmp/selvan-trace.XXXXXX";
  // mkstemp fills in the XXXXXX and opens the file; its descriptor then replaces fd 2 until the
  // saved copy is put back.
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved_stderr = ::dup(2);
  ::dup2(file, 2);
  ::setenv("SELVAN_DESKTOP_PREVIEW_AUTH_TRACE", "", 1);
  auto visit = fixtures::StandInBrowser::expect_visit();
  auto result = login({Provider::Yandex, std::nullopt});
  (void)visit.read();
  ::unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_TRACE");
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  // pread reads from offset 0 regardless of where the writes left the offset. A negative return is
  // clamped to 0, and at most 8192 bytes are read.
  std::string trace(8192, '\0');
  trace.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(file, trace.data(), trace.size(), 0))));
  ::close(file);
  ::unlink(path);
  ASSERT_TRUE(result);

  std::size_t at = 0;
  // Each search starts at the previous match, so the lines must appear in this order; other output
  // may come between them.
  for (const char* line : {"[desktop-auth] starting browser sign-in\n",
                           "[desktop-auth] /lab/native-api/api/auth/center/native/start HTTP 200\n",
                           "[desktop-auth] browser callback accepted\n",
                           "[desktop-auth] /lab/native-api/api/auth/center/native/exchange HTTP 200\n",
                           "[desktop-auth] native session received\n"}) {
    SCOPED_TRACE(line);
    const auto found = trace.find(line, at);
    ASSERT_NE(found, std::string::npos) << trace;
    at = found;
  }
  const json start = json::parse(last("/native/start")["body"].get<std::string>());
  const json exchange = json::parse(last("/native/exchange")["body"].get<std::string>());
  // The state, code, verifier, stored cookie and user id must never appear in the trace.
  for (const std::string& secret : {start["state"].get<std::string>(), exchange["code"].get<std::string>(),
                                   exchange["code_verifier"].get<std::string>(), stored()->session->cookie, kDemoUser}) {
    EXPECT_EQ(trace.find(secret), std::string::npos);
  }
}

// The test server needs a provider and the web host takes none, so each case breaks that rule and
// ends with the unexpected-reply sentence. The held port shows the flow stopped before binding it,
// since binding would have given the busy-port sentence.
TEST_F(Login, ProviderAgainstTheKindsRuleEndsBeforeAnythingIsSent) {
  auto desktop = auth::AuthConfig::create("https://" + std::string("selvan.ru") + "/desktop-auth", std::nullopt);
  ASSERT_TRUE(desktop);
  struct Case {
    const char* name;
    const auth::AuthConfig* config;
    std::optional<Provider> provider;
  };
  const Case cases[] = {{"test server without a provider", &config, std::nullopt},
                        {"web host with a provider", &*desktop, Provider::Vk}};
  // Held here, the return port would turn any attempt that binds it into the busy-port sentence.
  auto held = auth::BrowserReturn::bind();
  ASSERT_TRUE(held);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = auth::login(*c.config, store, {c.provider, std::nullopt}, closing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AuthError::message(auth::text::unexpected_reply));
  }
  EXPECT_TRUE(service.log().empty());
  EXPECT_FALSE(stored());
}

// Another holder of the return port makes login end with the busy-port sentence, and no start call
// is made.
TEST_F(Login, BusyReturnPortEndsBeforeTheStartCall) {
  auto other = auth::BrowserReturn::bind();
  ASSERT_TRUE(other);
  auto result = login({Provider::Mail, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AuthError::message(auth::text::return_port_busy));
  EXPECT_TRUE(service.requests("/native/start").empty());
}

// Start-call failures and start replies whose address is refused. 400 gives the unexpected-reply
// sentence, not the exchange's. The address must be absolute, with the service's scheme, host and
// port, exactly the authorize path, no user name and no fragment; a key given twice is refused
// too. No browser opens in any case.
TEST_F(Login, FailedStartCallOrUnusableReplyOpensNoBrowser) {
  const std::string origin = service.url();
  const std::string page = origin + "/lab/native-api/auth/center/native/authorize";
  struct Case {
    const char* name;
    json answer;
    // Most cases expect the unexpected-reply sentence, so only the status cases name their own.
    AuthError expected = AuthError::message(auth::text::unexpected_reply);
  };
  const Case cases[] = {
      {"start 401", {{"status", 401}, {"body", {{"ok", false}}}}, AuthError::sign_in_required()},
      {"start 303", {{"status", 303}, {"text", ""}}, AuthError::sign_in_required()},
      {"start 404", {{"status", 404}, {"text", ""}}, AuthError::message(auth::text::center_unavailable)},
      {"start 503", {{"status", 503}, {"text", "busy"}}, AuthError::message(auth::text::unreachable)},
      {"start 400 is not the exchange's sentence", {{"status", 400}, {"body", {{"ok", false}}}}},
      {"not json", {{"text", "<html>"}}},
      {"address given twice", {{"text", "{\"authorization_url\":\"" + page + "\",\"authorization_url\":\"" + page + "\"}"}}},
      {"no address", {{"body", json::object()}}},
      {"address not a string", {{"body", {{"authorization_url", 7}}}}},
      {"relative address", {{"body", {{"authorization_url", "/lab/native-api/auth/center/native/authorize"}}}}},
      {"other host", {{"body", {{"authorization_url", "http://localhost:" + std::to_string(service.port()) + "/lab/native-api/auth/center/native/authorize"}}}}},
      {"other port", {{"body", {{"authorization_url", "http://127.0.0.1:1/lab/native-api/auth/center/native/authorize"}}}}},
      {"other scheme", {{"body", {{"authorization_url", "https://127.0.0.1:" + std::to_string(service.port()) + "/lab/native-api/auth/center/native/authorize"}}}}},
      {"other path", {{"body", {{"authorization_url", page + "/x"}}}}},
      {"user name", {{"body", {{"authorization_url", "http://evil@127.0.0.1:" + std::to_string(service.port()) + "/lab/native-api/auth/center/native/authorize"}}}}},
      {"fragment", {{"body", {{"authorization_url", page + "?a=1#x"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = c.answer;
    answer["method"] = "POST";
    answer["path"] = "/lab/native-api/api/auth/center/native/start";
    service.answer(answer);
    auto result = login({Provider::Yandex, std::nullopt});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_TRUE(service.requests("/native/authorize").empty());
  EXPECT_FALSE(stored());
}

// An authorize address with an added query is opened as given, whether the start reply is an
// object or a one-element array.
TEST_F(Login, StartAddressWithAnAddedQueryIsOpened) {
  const std::string page = service.url() + "/lab/native-api/auth/center/native/authorize?state=x&extra=1";
  struct Case {
    const char* name;
    json reply;
  };
  const Case cases[] = {
      {"object", {{"authorization_url", page}}},
      {"array form", json::array({page})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    service.answer({{"method", "POST"}, {"path", "/lab/native-api/api/auth/center/native/start"}, {"body", c.reply}});
    service.answer({{"method", "GET"}, {"path", "/lab/native-api/auth/center/native/authorize"}, {"text", "opened"}});
    platform::channel::ClosingFlag quitting;
    auto visit = fixtures::StandInBrowser::expect_visit();
    // The page does not send the browser back; the closing flag ends the wait once it is seen.
    std::thread quit([&] {
      (void)visit.read();
      quitting.set();
    });
    auto result = auth::login(config, store, {Provider::Yandex, std::nullopt}, quitting);
    quit.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AuthError::message(auth::text::return_not_completed));
    ASSERT_EQ(service.requests("/native/authorize").size(), 1u);
    // The query reaches the page exactly as the start reply gave it.
    EXPECT_EQ(service.requests("/native/authorize")[0]["query"], "?state=x&extra=1");
    EXPECT_FALSE(stored());
  }
}

// Failures after the browser has come back: 400 from the exchange gives its own refused sentence,
// a missing session cookie gives unexpected reply, and a refused or non-test account gives sign-in
// required. Each case shows the failure page and stores nothing.
TEST_F(Login, FailuresAfterTheReturnShowTheFailurePageAndStoreNothing) {
  struct Case {
    const char* name;
    std::vector<json> answers;
    AuthError expected;
  };
  const Case cases[] = {
      {"exchange 400",
       {{{"method", "POST"}, {"path", "/lab/native-api/api/auth/center/native/exchange"}, {"status", 400}, {"body", {{"ok", false}}}}},
       AuthError::message(auth::text::exchange_refused)},
      {"exchange 401",
       {{{"method", "POST"}, {"path", "/lab/native-api/api/auth/center/native/exchange"}, {"status", 401}, {"body", {{"ok", false}}}}},
       AuthError::sign_in_required()},
      {"exchange without the session cookie",
       {{{"method", "POST"},
         {"path", "/lab/native-api/api/auth/center/native/exchange"},
         {"body", {{"ok", true}, {"user_id", kDemoUser}, {"expires_in", 600}}}}},
       AuthError::message(auth::text::unexpected_reply)},
      {"account refused",
       {{{"method", "GET"}, {"path", "/lab/native-api/api/auth/center/account"}, {"status", 401}, {"body", {{"ok", false}}}}},
       AuthError::sign_in_required()},
      {"account not a test account",
       {{{"method", "GET"}, {"path", "/lab/native-api/api/auth/center/account"}, {"body", {{"user_id", kDemoUser}, {"fixture", false}}}}},
       AuthError::sign_in_required()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : c.answers) service.answer(a);
    auto visit = fixtures::StandInBrowser::expect_visit();
    auto result = login({Provider::Yandex, std::nullopt});
    const json seen = visit.read();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_TRUE(failure_page(seen)) << seen.dump();
    EXPECT_FALSE(stored());
  }
}

// The hook runs at each cancel point before the flag is checked, and sets the flag only at this
// case's point. The table says how far the flow got: browser opened and exchange made. Every case
// ends in sign-in required with nothing stored.
TEST_F(Login, ClosingFlagAtEachCancelPoint) {
  struct Case {
    CancelPoint point;
    bool browser_opened;
    bool exchanged;
  };
  const Case cases[] = {
      {CancelPoint::BeforeBrowser, false, false},
      {CancelPoint::AfterReturn, true, false},
      {CancelPoint::BeforeSave, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.point));
    service.reset();
    platform::channel::ClosingFlag flag;
    auth::LoginOptions options;
    options.before_cancel_check = [&](CancelPoint point) {
      if (point == c.point) flag.set();
    };
    std::optional<fixtures::StandInBrowser::Visit> visit;
    // The visit is expected only when the browser opens; where it opens, the cancelled flow still
    // shows the failure page.
    if (c.browser_opened) visit.emplace(fixtures::StandInBrowser::expect_visit());
    auto result = auth::login(config, store, {Provider::Yandex, std::nullopt}, flag, options);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_sign_in_required());
    EXPECT_EQ(service.requests("/native/authorize").size(), c.browser_opened ? 1u : 0u);
    EXPECT_EQ(service.requests("/native/exchange").size(), c.exchanged ? 1u : 0u);
    if (visit) {
      EXPECT_TRUE(failure_page(visit->read()));
    }
    EXPECT_FALSE(stored());
  }
}

// The gateway-key call answers 503 on every attempt ("repeat"). The session was already obtained,
// so the success page shows and the session is stored, while the result carries the unreachable
// sentence of the 503.
TEST_F(Login, KeyStepFailureKeepsTheSessionAndTheSuccessPage) {
  service.answer({{"method", "POST"}, {"path", "/lab/native-api/api/desktop/gateway-key"}, {"status", 503}, {"repeat", true}});
  auto visit = fixtures::StandInBrowser::expect_visit();
  auto result = login({Provider::Yandex, std::nullopt});
  EXPECT_TRUE(success_page(visit.read()));
  // On the test server a sign-in without a key fails with the key step's sentence; the session
  // is stored all the same.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AuthError::message(auth::text::unreachable));
  EXPECT_FALSE(service.requests("/desktop/gateway-key").empty());
  const auto saved = stored();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->session);
  EXPECT_EQ(saved->session->user_id.to_string(), kDemoUser);
}

TEST_F(Login, UnreadableKeychainRecordEndsBeforeAnythingIsSent) {
  // A cut-off JSON record that cannot be read.
  ASSERT_TRUE(store.write(config.service_name(), config.account_name(), "{\"device_id\":"));
  // Held so that a flow that went on would end at the port, not in the browser.
  auto held = auth::BrowserReturn::bind();
  ASSERT_TRUE(held);
  auto result = login({Provider::Yandex, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AuthError::message(auth::text::store_unavailable));
  EXPECT_TRUE(service.log().empty());
  // What the user had stays as it was.
  auto kept = store.read(config.service_name(), config.account_name());
  ASSERT_TRUE(kept && kept.value());
  EXPECT_EQ(**kept, "{\"device_id\":");
}

// A record in a locked keyring: the sign-in ends with the store's sentence before anything is
// sent, and never stores a new record over the one it could not read.
TEST_F(Login, LockedKeychainRecordEndsBeforeAnythingIsSentAndIsNotReplaced) {
  // A readable record, kept only to show that it is left unchanged after a locked read fails.
  const std::string record = R"({"device_id":"kept-device","session":null,"gateway":null,"gateway_owner":null})";
  ASSERT_TRUE(store.write(config.service_name(), config.account_name(), record));
  // The keyring is unlocked again before the record is read back, so the read checks the record
  // itself.
  ASSERT_TRUE(keyring_test::control("lock"));
  // Held, so that a flow that went on would end at the port instead of in the browser.
  auto held = auth::BrowserReturn::bind();
  ASSERT_TRUE(held);
  auto result = login({Provider::Yandex, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AuthError::message(auth::text::store_unavailable));
  EXPECT_TRUE(service.log().empty());
  ASSERT_TRUE(keyring_test::control("unlock"));
  auto kept = store.read(config.service_name(), config.account_name());
  ASSERT_TRUE(kept && kept.value());
  EXPECT_EQ(**kept, record);
}

// The Secret Service cannot be told to refuse one write, so the store that refuses it is the
// in-memory one; everything else is real.
TEST_F(Login, RecordThatCannotBeSavedShowsTheFailurePage) {
  // The write fails after the exchange. The failure page shows, and no gateway-key call follows,
  // so saving the record comes before the key step.
  platform::secret::MemoryStore refusing;
  refusing.fail_writes(true);
  auto visit = fixtures::StandInBrowser::expect_visit();
  auto result = auth::login(config, refusing, {Provider::Yandex, std::nullopt}, closing);
  EXPECT_TRUE(failure_page(visit.read()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AuthError::message(auth::text::store_unavailable));
  EXPECT_EQ(service.requests("/native/exchange").size(), 1u);
  EXPECT_TRUE(service.requests("/desktop/gateway-key").empty());
  EXPECT_FALSE(refusing.peek(config.service_name(), config.account_name()));
}

TEST_F(Login, YandexBrowserChoiceStartsItsDesktopEntry) {
  config.yandex_browser = true;
  auto visit = fixtures::StandInBrowser::expect_visit();
  auto result = login({Provider::Vk, std::nullopt});
  const json seen = visit.read();
  ASSERT_TRUE(result);
  EXPECT_EQ(seen.value("entry", ""), "yandex");
  EXPECT_TRUE(success_page(seen));
}

// An address no installed application handles stands for a desktop without a browser.
TEST(OpenBrowser, AnAddressNothingOpensIsTheFixedSentence) {
  // An address with a scheme nothing handles stands for a desktop with no browser to open it.
  auto opened = auth::open_browser("selvan-unhandled-scheme://127.0.0.1/authorize", false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), AuthError::message(auth::text::browser_not_opened));
}

// ---- with a linked test cabinet ----

class LinkedLogin : public Login {
 protected:
  void SetUp() override {
    // The base SetUp unsets the switch, so it is set again after it.
    Login::SetUp();
    ::setenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK", "1", 1);
  }
  void TearDown() override { ::unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK"); }

  // Scripts the cabinet's verification and status for a test account of `user`; answers the
  // test cookie.
  std::string link_cabinet(const std::string& user) {
    // A test account of `user`: verify sets its cookie and status names `user` with csrf "csrf-1".
    // The cookie value is returned so the later requests can be compared with it.
    const json account = service.session({{"user_id", user}, {"fixture", true}});
    const std::string cookie = account["cookie"];
    service.answer({{"method", "POST"},
                    {"path", "/lab/native-api/auth/code/verify"},
                    {"cookies", {"sv_auth_native_test=" + cookie + "; Path=/lab/native-api; Secure; HttpOnly"}},
                    {"body", {{"ok", true}}}});
    service.answer({{"method", "GET"},
                    {"path", "/lab/native-api/api/auth/center/status"},
                    {"body", {{"csrf_token", "csrf-1"}, {"user_id", user}, {"linked", false}}}});
    return cookie;
  }
};

// With a link, the verify and status calls come first. The start switches to mode "link" with the
// status's csrf token, and both start and exchange carry the test cookie and an Origin. The stored
// session is the one from the exchange, not the test cookie.
TEST_F(LinkedLogin, LinkIsCarriedByTheStartAndTheExchange) {
  const std::string cookie = link_cabinet(kDemoUser);
  auto visit = fixtures::StandInBrowser::expect_visit();
  auto result = login({Provider::Yandex, auth::LinkCredentials{"  cabinet@example.test ", "012345"}});
  EXPECT_TRUE(success_page(visit.read()));
  ASSERT_TRUE(result) << result.error().text().value_or("sign-in required");

  EXPECT_EQ(last("/auth/code/verify")["body"], "email=cabinet%40example.test&code=012345");
  EXPECT_EQ(last("/auth/code/verify")["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(last("/auth/code/verify")["headers"]["accept"], "application/json");
  EXPECT_EQ(last("/api/auth/center/status")["headers"]["accept"], "application/json");
  EXPECT_EQ(last("/api/auth/center/status")["headers"]["cookie"], "sv_auth_native_test=" + cookie);
  const json start = json::parse(last("/native/start")["body"].get<std::string>());
  EXPECT_EQ(start["mode"], "link");
  EXPECT_EQ(start["csrf_token"], "csrf-1");
  for (const char* call : {"/native/start", "/native/exchange"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(last(call)["headers"]["cookie"], "sv_auth_native_test=" + cookie);
    EXPECT_EQ(last(call)["headers"]["origin"], service.url());
  }
  // The test cookie is not what the record keeps.
  const auto saved = stored();
  ASSERT_TRUE(saved && saved->session);
  EXPECT_NE(saved->session->cookie, cookie);
}

// The cabinet belongs to kOtherUser while the sign-in ends with kDemoUser, so the sessions
// disagree and the result is the unexpected-reply sentence, with nothing stored.
TEST_F(LinkedLogin, SessionOfAnotherAccountThanTheLinkedOneIsRefused) {
  link_cabinet(kOtherUser);
  auto visit = fixtures::StandInBrowser::expect_visit();
  auto result = login({Provider::Yandex, auth::LinkCredentials{"cabinet@example.test", "123456"}});
  EXPECT_TRUE(failure_page(visit.read()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AuthError::message(auth::text::unexpected_reply));
  EXPECT_FALSE(stored());
}

TEST_F(LinkedLogin, RefusedLinkEndsBeforeThePortIsBound) {
  // The port held by another attempt: a link failure must come first.
  auto other = auth::BrowserReturn::bind();
  ASSERT_TRUE(other);
  // "12345" has five digits, so the link fails its local check. The held port is never reached,
  // and the service is never called.
  auto result = login({Provider::Yandex, auth::LinkCredentials{"cabinet@example.test", "12345"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AuthError::message(auth::text::link_code_refused));
  EXPECT_TRUE(service.log().empty());
}

// ---- the HTTPS kinds, through the HTTP client's test route ----

TEST(WebHostLogin, EachKindSignsInOverHttps) {
  const std::string web(build_config::web_host);
  const std::string auth_host(build_config::auth_host);
  const std::string certs = std::string(SELVAN_BINARY_DIR) + "/test-certs/auth-login";
  ASSERT_EQ(std::system((std::string(SELVAN_SOURCE_DIR) + "/tests/support/tls/make-test-certs.sh " + certs + " " + web +
                         " " + auth_host + " " + std::string(build_config::gateway_host) + " >/dev/null")
                            .c_str()),
            0);
  fixtures::StandInOptions tls;
  tls.tls_cert = certs + "/server.pem";
  tls.tls_key = certs + "/server.key";
  tls.extra_args = {"--gateway-host", std::string(build_config::gateway_host), "--device-token-prefix",
                    std::string(build_config::device_token_prefix)};
  auto service = fixtures::StandIn::start(tls);
  platform::http::testing::Route route;
  route.ca_file = certs + "/ca.pem";
  route.connect_to = {{web, 443, "127.0.0.1", service.port()}, {auth_host, 443, "127.0.0.1", service.port()}};
  platform::http::testing::set_route(route);
  // The stand-in browser reaches the same hosts the same way (it inherits this environment).
  const std::string port = std::to_string(service.port());
  ::setenv("SELVAN_STANDIN_BROWSER_ROUTES",
           ("{\"" + web + ":443\":" + port + ",\"" + auth_host + ":443\":" + port + "}").c_str(), 1);
  ::setenv("SELVAN_STANDIN_BROWSER_CA", (certs + "/ca.pem").c_str(), 1);

  struct Case {
    std::string address;
    std::optional<std::string> owner;
    std::optional<Provider> provider;
    std::string start_keys;
    bool cabinet_cookie;
  };
  // The web-host kinds send only client, code_challenge and state and give a cabinet cookie. The
  // auth-host kind with a provider also sends mode and provider, and gives no cookie.
  const Case cases[] = {
      {"https://" + web + "/desktop-auth", std::nullopt, std::nullopt, "client,code_challenge,state", true},
      {"https://" + web + "/preview-owner", "owner@example.test", std::nullopt, "client,code_challenge,state", true},
      {"https://" + auth_host + "/lab/native-api", std::nullopt, Provider::Mail,
       "client,code_challenge,mode,provider,state", false},
  };
  platform::secret::SecretServiceStore store;
  platform::channel::ClosingFlag closing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    service.reset();
    auto config = auth::AuthConfig::create(c.address, c.owner);
    ASSERT_TRUE(config);
    auto visit = fixtures::StandInBrowser::expect_visit();
    auto result = auth::login(*config, store, {c.provider, std::nullopt}, closing);
    const json seen = visit.read();
    ASSERT_TRUE(result) << result.error().text().value_or("sign-in required") << seen.dump();
    EXPECT_EQ(seen.value("status", 0), 200) << seen.dump();
    EXPECT_TRUE(std::holds_alternative<auth::Gateway>(result->gateway));
    EXPECT_EQ(result->cookie.has_value(), c.cabinet_cookie);

    std::string keys;
    const json start = json::parse(service.requests("/start").back()["body"].get<std::string>());
    // nlohmann::json objects iterate in sorted key order, so the joined keys come out
    // alphabetical, such as "client,code_challenge,state".
    for (const auto& [key, value] : start.items()) keys += (keys.empty() ? "" : ",") + key;
    EXPECT_EQ(keys, c.start_keys);
    auto stored = store.read(config->service_name(), config->account_name());
    ASSERT_TRUE(stored && stored.value());
    auto saved = auth::Saved::read(**stored);
    ASSERT_TRUE(saved && saved->session);
  }
  // The route and the browser's environment are cleared so that later tests in the process go to
  // the real addresses again.
  platform::http::testing::clear_route();
  ::unsetenv("SELVAN_STANDIN_BROWSER_ROUTES");
  ::unsetenv("SELVAN_STANDIN_BROWSER_CA");
}

}  // namespace
