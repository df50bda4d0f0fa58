/*
 * Tests the request helpers. check maps a status and path to success, sign-in required, or a
 * user-facing sentence. trace writes status lines to stderr only while an environment switch
 * exists. session_cookie picks the session value out of Set-Cookie headers, and opaque and random
 * enforce and produce the token alphabet. The cookie and origin headers follow the configuration
 * kind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "auth/config.h"
#include "auth/request.h"
#include "selvan/build_config.h"

namespace {

using auth::AuthError;
namespace text = auth::text;

// The result is folded into "ok", nullopt when the error asks for sign-in, or the error's
// sentence, so one EXPECT_EQ can compare all three kinds.
std::optional<std::string> outcome(const auth::Result<platform::http::Response>& r) {
  if (r) return "ok";
  if (r.error().is_sign_in_required()) return std::nullopt;
  return std::string(*r.error().text());
}

// 200 is the only success, and 303 and 401 mean sign-in is required. 400 counts as a refused
// exchange only when the path ends exactly in "/exchange"; otherwise it is unexpected. 402, 404,
// 409 and 429 each have their own sentence, and 500 to 599 mean unreachable. Everything else,
// including other 2xx and 3xx codes, 499, 600 and 0, is an unexpected reply.
TEST(Check, StatusTable) {
  struct Case {
    int status;
    std::string path;
    std::optional<std::string> expected;  // "ok", a sentence, or nullopt for sign-in required
  };
  const std::string exchange = "/lab/native-api/api/auth/center/native/exchange";
  const std::vector<Case> cases = {
      {200, "/x", "ok"},
      {303, "/x", std::nullopt},
      {401, "/x", std::nullopt},
      {400, exchange, std::string(text::exchange_refused)},
      {400, "/desktop-auth/exchange", std::string(text::exchange_refused)},
      {400, "/exchange", std::string(text::exchange_refused)},
      {400, "exchange", std::string(text::unexpected_reply)},  // shorter than "/exchange"
      {400, "/desktop-auth/exchange/", std::string(text::unexpected_reply)},
      {400, "/desktop-auth/xexchange", std::string(text::unexpected_reply)},
      {400, "/desktop-auth/renew", std::string(text::unexpected_reply)},
      {402, "/x", std::string(text::no_funds)},
      {404, "/x", std::string(text::center_unavailable)},
      {409, "/x", std::string(text::device_limit)},
      {429, "/x", std::string(text::issued_recently)},
      {500, "/x", std::string(text::unreachable)},
      {503, "/x", std::string(text::unreachable)},
      {599, "/x", std::string(text::unreachable)},
      {201, "/x", std::string(text::unexpected_reply)},
      {204, "/x", std::string(text::unexpected_reply)},
      {302, "/x", std::string(text::unexpected_reply)},
      {499, "/x", std::string(text::unexpected_reply)},
      {600, "/x", std::string(text::unexpected_reply)},
      {0, "/x", std::string(text::unexpected_reply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.path);
    platform::http::Response reply;
    reply.status = c.status;
    EXPECT_EQ(outcome(auth::check(c.path, std::move(reply))), c.expected);
  }
}

// The switch counts as on whenever the variable exists, even when it is empty or "0". The line
// carries only the path and status, so the body never reaches stderr.
TEST(Trace, StatusLinesOnlyWithTheSwitchWhateverItsValue) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{nullptr, ""},
                                         {"", "[desktop-auth] /desktop-auth/account HTTP 401\n"},
                                         {"0", "[desktop-auth] /desktop-auth/account HTTP 401\n"}}) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    if (c.value) {
      // The last argument, 1, overwrites any value left by an earlier case.
      setenv("SELVAN_DESKTOP_PREVIEW_AUTH_TRACE", c.value, 1);
    } else {
      unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_TRACE");
    }
    testing::internal::CaptureStderr();
    platform::http::Response reply;
    reply.status = 401;
    reply.body = "secret-body";
    (void)auth::check("/desktop-auth/account", std::move(reply));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
  // A direct trace call prints the same tag and ends with a newline. The variable is removed
  // afterwards so that later tests run with tracing off.
  setenv("SELVAN_DESKTOP_PREVIEW_AUTH_TRACE", "", 1);
  testing::internal::CaptureStderr();
  auth::trace("restoring native session");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[desktop-auth] restoring native session\n");
  unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_TRACE");
}

const std::string kValue = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";  // 43 characters

// A header is accepted only if exactly one Set-Cookie carries the exact name, case-sensitive, with
// a value of 43 URL-safe characters. It also needs Secure and HttpOnly, no Domain, and a last Path
// equal to the expected one. Attribute names ignore case, and SameSite and expiry are ignored. A
// header with a control byte or a byte above 126 is skipped whole. A second entry without '=' is
// also skipped, but two well-formed entries fail.
TEST(SessionCookie, SetCookieListsTable) {
  ASSERT_EQ(kValue.size(), 43u);
  const std::string good = "sv_auth_native_test=" + kValue + "; Path=/lab/native-api; Secure; HttpOnly";
  struct Case {
    std::string name;
    std::vector<std::string> values;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"exactly one", {good}, true},
      {"beside other cookies", {"a=b; Path=/", good, "c=d"}, true},
      {"attributes in any case and order, SameSite and expiry ignored",
       {"sv_auth_native_test=" + kValue + "; httponly; SameSite=None; secure; Max-Age=-1; "
        "Expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/lab/native-api"},
       true},
      {"spaces around name and value", {" sv_auth_native_test = " + kValue + " ;Path=/lab/native-api;Secure;HttpOnly"}, true},
      {"the last Path counts", {good + "; Path=/"}, false},
      {"set twice with equal values", {good, good}, false},
      {"set twice, the second malformed is skipped", {good, "sv_auth_native_test"}, true},
      {"none", {}, false},
      {"only other cookies", {"a=b"}, false},
      {"with Domain", {good + "; Domain=127.0.0.1"}, false},
      {"with an empty Domain", {good + "; Domain="}, false},
      {"without Secure", {"sv_auth_native_test=" + kValue + "; Path=/lab/native-api; HttpOnly"}, false},
      {"without HttpOnly", {"sv_auth_native_test=" + kValue + "; Path=/lab/native-api; Secure"}, false},
      {"path / where /lab/native-api is expected", {"sv_auth_native_test=" + kValue + "; Path=/; Secure; HttpOnly"}, false},
      {"path with a trailing slash", {"sv_auth_native_test=" + kValue + "; Path=/lab/native-api/; Secure; HttpOnly"}, false},
      {"no path", {"sv_auth_native_test=" + kValue + "; Secure; HttpOnly"}, false},
      {"42 characters", {"sv_auth_native_test=" + kValue.substr(1) + "; Path=/lab/native-api; Secure; HttpOnly"}, false},
      {"44 characters", {"sv_auth_native_test=" + kValue + "x; Path=/lab/native-api; Secure; HttpOnly"}, false},
      {"standard Base64 characters",
       {"sv_auth_native_test=" + kValue.substr(0, 41) + "+/; Path=/lab/native-api; Secure; HttpOnly"}, false},
      {"quoted value", {"sv_auth_native_test=\"" + kValue.substr(2) + "\"; Path=/lab/native-api; Secure; HttpOnly"}, false},
      {"name differing in case only", {"SV_AUTH_NATIVE_TEST=" + kValue + "; Path=/lab/native-api; Secure; HttpOnly"}, false},
      {"name differing in case beside the right one",
       {"SV_AUTH_NATIVE_TEST=x; Path=/", good}, true},
      {"a byte above 126 skips the value", {good + "; Comment=\xc3\xa9"}, false},
      {"a control byte skips the value", {good + "\x01"}, false},
      {"a tab is allowed", {"sv_auth_native_test=" + kValue + ";\tPath=/lab/native-api; Secure; HttpOnly"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cookie name and path are passed in directly here, not taken from a configuration.
    auto value = auth::session_cookie(c.values, "sv_auth_native_test", "/lab/native-api");
    ASSERT_EQ(value.ok(), c.ok);
    if (value) {
      EXPECT_EQ(*value, kValue);
    } else {
      EXPECT_EQ(value.error(), AuthError::message(text::unexpected_reply));
    }
  }
}

// opaque checks that the length falls within the given bounds and that every character is
// URL-safe. '+', '/', '=', '.', a space or a non-ASCII byte at index 10 each fail. The empty
// string passes when zero is allowed.
TEST(Opaque, LengthAndTokenAlphabet) {
  const std::string t47 = "sdt_" + kValue;
  ASSERT_EQ(t47.size(), 47u);
  EXPECT_TRUE(auth::opaque(t47, 47, 47));
  EXPECT_FALSE(auth::opaque(t47.substr(1), 47, 47));
  EXPECT_FALSE(auth::opaque(t47 + "a", 47, 47));
  for (char bad : std::string("+/=. \xd0")) {
    std::string t = t47;
    t[10] = bad;
    EXPECT_FALSE(auth::opaque(t, 47, 47)) << int(static_cast<unsigned char>(bad));
  }
  EXPECT_TRUE(auth::opaque("", 0, 5));
}

// Two calls must differ, and each must give 43 URL-safe characters with no padding or standard
// Base64 characters.
TEST(Random, FortyThreeTokenCharactersEachTime) {
  auto a = auth::random();
  auto b = auth::random();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(auth::opaque(*a, 43, 43));
  EXPECT_EQ(a->find_first_of("+/="), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Lab uses the test cookie name and an origin that keeps its port. Production uses its own cookie
// name, and the origin drops the explicit :443.
TEST(Headers, CookieAndOriginByKind) {
  auto lab = auth::AuthConfig::create("http://127.0.0.1:8123/lab/native-api", std::nullopt);
  const std::string web(build_config::web_host);
  auto prod = auth::AuthConfig::create("https://" + web + ":443/desktop-auth", std::nullopt);
  ASSERT_TRUE(lab && prod);
  EXPECT_EQ(auth::cookie_header(*lab, "v").value, "sv_auth_native_test=v");
  EXPECT_EQ(auth::origin_header(*lab).value, "http://127.0.0.1:8123");
  EXPECT_EQ(auth::cookie_header(*prod, "v").value, "tbrq_session=v");
  EXPECT_EQ(auth::origin_header(*prod).value, "https://" + web);
}

}  // namespace
