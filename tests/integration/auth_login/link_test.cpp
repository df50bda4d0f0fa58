// The test-cabinet link against the stand-in service: the code request and the verification
// inside the sign-in, with every sentence of their failure table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "auth/browser/link.h"
#include "auth/request.h"
#include "fixtures/service/standin.h"

namespace {

using auth::AuthError;
using nlohmann::json;

const std::string kUser = "5a0c7e1b-2d3f-4a5b-8c6d-7e8f9a0b1c2d";

class Link : public ::testing::Test {
 protected:
  // The switch is set before the config is made. A failed ASSERT here is fatal in gtest, so the
  // test body does not run with a config that was never filled in.
  void SetUp() override {
    ::setenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK", "1", 1);
    auto made = auth::AuthConfig::create(service.url() + "/lab/native-api", std::nullopt);
    ASSERT_TRUE(made);
    config = *made;
  }
  // Cases that change the switch leave it changed, so unsetting it here keeps it from reaching
  // later tests in the same process.
  void TearDown() override { ::unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK"); }

  void answer(std::string method, std::string call, json answer) {
    answer["method"] = method;
    answer["path"] = "/lab/native-api/" + call;
    service.answer(answer);
  }
  // The Set-Cookie line a verified code would bring: the account's cookie value under
  // sv_auth_native_test, with path and flags. A scripted answer lists such lines under "cookies".
  std::string cookie_of(const json& account) {
    return "sv_auth_native_test=" + account["cookie"].get<std::string>() + "; Path=/lab/native-api; Secure; HttpOnly";
  }

  fixtures::StandIn service = fixtures::StandIn::start();
  auth::AuthConfig config;
};

// Each case fails a local check: the switch, the config's kind, or the address's form.
// request_link_code answers the refusal sentence, and the empty log after the loop shows that no
// case reached the service.
TEST_F(Link, CodeRequestRefusesWithoutAskingTheCabinet) {
  // An address with an owner e-mail is the other kind of config; the "another kind" case shows it
  // is refused even with the switch at "1".
  auto owner = auth::AuthConfig::create("https://selvan.ru/preview-owner", "owner@example.test");
  ASSERT_TRUE(owner);
  struct Case {
    const char* name;
    const char* link_switch;  // nullptr: unset
    const auth::AuthConfig* config;
    std::string email;
  };
  // The last address is 2 + 253 = 255 bytes long; the rest break one rule each, such as a space, a
  // second '@', or an empty side of the '@'.
  const Case cases[] = {
      {"switch unset", nullptr, &config, "a@b.test"},
      {"switch \"true\"", "true", &config, "a@b.test"},
      {"another kind", "1", &*owner, "a@b.test"},
      {"space inside", "1", &config, "a b@c.test"},
      {"two @", "1", &config, "a@b@c.test"},
      {"empty local part", "1", &config, "@b.test"},
      {"empty domain", "1", &config, "a@"},
      {"255 bytes", "1", &config, "a@" + std::string(253, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only "1" turns the link on in these tests, so "true" and an unset switch are refused. The
    // cases with "1" fail on the config or the address instead.
    if (c.link_switch) ::setenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK", c.link_switch, 1);
    else ::unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK");
    auto result = auth::request_link_code(*c.config, c.email);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AuthError::message(auth::text::link_email_refused));
  }
  EXPECT_TRUE(service.log().empty());
}

// How the code request's reply maps to a result. 303 counts as sign-in required like 401, 429
// gives the issued-recently sentence and 502 the unreachable one. Success needs a JSON object
// whose "ok" is the boolean true, so "true" as a string, false, a missing key, an array or plain
// text are all unexpected replies.
TEST_F(Link, CodeRequestSendsTheTrimmedAddressAndReadsTheReply) {
  struct Case {
    const char* name;
    json answer;
    std::optional<AuthError> expected;  // nullopt: success
  };
  const Case cases[] = {
      {"ok", {{"body", {{"ok", true}}}}, std::nullopt},
      {"303", {{"status", 303}, {"text", ""}}, AuthError::sign_in_required()},
      {"401", {{"status", 401}, {"body", {{"ok", false}}}}, AuthError::sign_in_required()},
      {"429", {{"status", 429}, {"body", {{"ok", false}}}}, AuthError::message(auth::text::issued_recently)},
      {"502", {{"status", 502}, {"text", "bad gateway"}}, AuthError::message(auth::text::unreachable)},
      {"ok as a string", {{"body", {{"ok", "true"}}}}, AuthError::message(auth::text::unexpected_reply)},
      {"ok false", {{"body", {{"ok", false}}}}, AuthError::message(auth::text::unexpected_reply)},
      {"no ok", {{"body", json::object()}}, AuthError::message(auth::text::unexpected_reply)},
      {"not an object", {{"body", json::array({true})}}, AuthError::message(auth::text::unexpected_reply)},
      {"not json", {{"text", "sent"}}, AuthError::message(auth::text::unexpected_reply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single-call check below counts the requests of this case only, which rests on this reset
    // between cases.
    service.reset();
    answer("POST", "auth/code/request", c.answer);
    // The address has a leading space and tab and a trailing newline. The body checked below shows
    // it trimmed, with '@' percent-encoded as %40.
    auto result = auth::request_link_code(config, " \tcabinet@example.test\n");
    if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      EXPECT_TRUE(result);
    }
    // The request is checked in the failing cases too: exactly one call, a form-encoded body and a
    // JSON accept header, whatever the reply.
    const auto calls = service.requests("/auth/code/request");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["body"], "email=cabinet%40example.test");
    EXPECT_EQ(calls[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(calls[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  }
}

// verify_link checks the switch, the config's kind, the address and the code before calling
// anything. Every case gets the code-refused sentence, and the service's log stays empty.
TEST_F(Link, VerificationRefusesBadInputBeforeAnyRequest) {
  auto client = auth::service_client();
  ASSERT_TRUE(client);
  auto desktop = auth::AuthConfig::create("https://selvan.ru/desktop-auth", std::nullopt);
  ASSERT_TRUE(desktop);
  struct Case {
    const char* name;
    const char* link_switch;
    auth::LinkCredentials link;
    const auth::AuthConfig* other_kind = nullptr;
  };
  // A code passes only as exactly six ASCII digits. Five or seven digits, a letter, non-ASCII
  // digits and a leading space each fail the check.
  const Case cases[] = {
      {"switch off", nullptr, {"a@b.test", "123456"}},
      {"switch \"true\"", "true", {"a@b.test", "123456"}},
      {"another kind with the switch on", "1", {"a@b.test", "123456"}, &*desktop},
      {"bad e-mail", "1", {"a@b@c", "123456"}},
      {"five digits", "1", {"a@b.test", "12345"}},
      {"seven digits", "1", {"a@b.test", "1234567"}},
      {"a letter", "1", {"a@b.test", "12a456"}},
      {"arabic-indic digits", "1", {"a@b.test", "\u0661\u0662\u0663"}},
      {"spaces around the code", "1", {"a@b.test", " 12345"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link_switch) ::setenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK", c.link_switch, 1);
    else ::unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK");
    // other_kind defaults to nullptr, so only the case that sets it runs against the desktop
    // config; all the others use the fixture's config.
    auto result = auth::verify_link(*client, c.other_kind ? *c.other_kind : config, c.link);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AuthError::message(auth::text::link_code_refused));
  }
  EXPECT_TRUE(service.log().empty());
}

// Each case scripts the verify reply and, only where the flow must reach it, the status reply. The
// count of status calls shows whether the flow went past verification.
TEST_F(Link, VerificationFailureTable) {
  auto client = auth::service_client();
  ASSERT_TRUE(client);
  // Two sessions for the same user: "fixture" true marks a test account. The last case uses the
  // plain one and ends in sign-in required even though the status reply itself is fine.
  const json fixture = service.session({{"user_id", kUser}, {"fixture", true}});
  const json plain = service.session({{"user_id", kUser}, {"fixture", false}});
  const json status_ok = {{"csrf_token", "csrf"}, {"user_id", kUser}, {"linked", false}};
  struct Case {
    const char* name;
    json verify;
    std::optional<json> status;  // nullopt: the call must not be made
    AuthError expected;
  };
  // The first six cases end at the verify reply: a 401 or 404 status, no cookie, the cookie twice,
  // ok false with a cookie, or a non-JSON body. The rest pass it and fail on the status call or on
  // the account.
  const Case cases[] = {
      {"verify 401", {{"status", 401}, {"body", {{"ok", false}}}}, std::nullopt, AuthError::sign_in_required()},
      {"verify 404", {{"status", 404}, {"body", {{"ok", false}}}}, std::nullopt,
       AuthError::message(auth::text::center_unavailable)},
      {"ok without the cookie", {{"body", {{"ok", true}}}}, std::nullopt, AuthError::message(auth::text::unexpected_reply)},
      {"cookie set twice", {{"cookies", {cookie_of(fixture), cookie_of(fixture)}}, {"body", {{"ok", true}}}}, std::nullopt,
       AuthError::message(auth::text::unexpected_reply)},
      {"cookie and ok false", {{"cookies", {cookie_of(fixture)}}, {"body", {{"ok", false}}}}, std::nullopt,
       AuthError::message(auth::text::link_code_not_confirmed)},
      {"cookie and body not json", {{"cookies", {cookie_of(fixture)}}, {"text", "ok"}}, std::nullopt,
       AuthError::message(auth::text::unexpected_reply)},
      {"status unreadable", {{"cookies", {cookie_of(fixture)}}, {"body", {{"ok", true}}}},
       json{{"body", {{"csrf_token", "csrf"}, {"user_id", "not-a-uuid"}, {"linked", false}}}},
       AuthError::message(auth::text::unexpected_reply)},
      {"status 401", {{"cookies", {cookie_of(fixture)}}, {"body", {{"ok", true}}}}, json{{"status", 401}, {"text", ""}},
       AuthError::sign_in_required()},
      {"already linked", {{"cookies", {cookie_of(fixture)}}, {"body", {{"ok", true}}}},
       json{{"body", {{"csrf_token", "csrf"}, {"user_id", kUser}, {"linked", true}}}},
       AuthError::message(auth::text::link_already_linked)},
      {"account not a test account", {{"cookies", {cookie_of(plain)}}, {"body", {{"ok", true}}}}, json{{"body", status_ok}},
       AuthError::sign_in_required()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("POST", "auth/code/verify", c.verify);
    if (c.status) answer("GET", "api/auth/center/status", *c.status);
    // The log is not reset in this loop, so the status calls of earlier cases are counted first,
    // and the difference below belongs to this case alone.
    const auto before = service.requests("/api/auth/center/status").size();
    // "000123" is six ASCII digits, so the leading zeros pass the local check and every case
    // reaches the service.
    auto result = auth::verify_link(*client, config, {"cabinet@example.test", "000123"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(service.requests("/api/auth/center/status").size() - before, c.status ? 1u : 0u);
  }
}

// A full verification. The status reply is in array form [csrf token, user id, linked], and the
// proof carries that token with a session built from the test cookie, whose expiry is 0.
TEST_F(Link, VerifiedLinkGivesTheProof) {
  auto client = auth::service_client();
  ASSERT_TRUE(client);
  const json fixture = service.session({{"user_id", kUser}, {"fixture", true}});
  answer("POST", "auth/code/verify", {{"cookies", {cookie_of(fixture)}}, {"body", {{"ok", true}}}});
  answer("GET", "api/auth/center/status", {{"body", json::array({"csrf-7", kUser, false})}});
  // The spaces around the address are trimmed away, as the verify body on the line that checks it
  // shows.
  auto proof = auth::verify_link(*client, config, {" cabinet@example.test ", "000123"});
  ASSERT_TRUE(proof) << proof.error().text().value_or("sign-in required");
  EXPECT_EQ(proof->csrf_token, "csrf-7");
  EXPECT_EQ(proof->session.user_id.to_string(), kUser);
  EXPECT_EQ(proof->session.cookie, fixture["cookie"]);
  EXPECT_EQ(proof->session.expires, 0u);
  EXPECT_EQ(service.requests("/auth/code/verify")[0]["body"], "email=cabinet%40example.test&code=000123");
  // The account call sends the test cookie as a plain name=value pair, without the attributes of
  // the Set-Cookie line.
  EXPECT_EQ(service.requests("/api/auth/center/account")[0]["headers"]["cookie"],
            "sv_auth_native_test=" + fixture["cookie"].get<std::string>());

  // The proof's headers on a later call; without a proof the request is left alone.
  platform::http::Request request;
  request.headers = {{"X-Kept", "1"}};
  // With no proof the one header is all there is.
  EXPECT_EQ(auth::with_link_proof(request, config, std::nullopt).headers.size(), 1u);
  // With a proof, Cookie and Origin are appended after the existing header, which is why they are
  // at indexes 1 and 2.
  const auto with = auth::with_link_proof(request, config, *proof).headers;
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[1].name + ": " + with[1].value, "Cookie: sv_auth_native_test=" + fixture["cookie"].get<std::string>());
  // Origin is the service's scheme, host and port, without the /lab/native-api path of the config.
  EXPECT_EQ(with[2].name + ": " + with[2].value, "Origin: " + service.url());
}

// Success maps to no sentence, and sign-in required becomes the link-not-allowed sentence. Any
// other failure keeps its own sentence.
TEST(LinkCodeCommand, AnswersNullOrTheSentence) {
  EXPECT_EQ(auth::link_code_rejection(auth::Result<void>{}), std::nullopt);
  EXPECT_EQ(auth::link_code_rejection(auth::sign_in_required()), std::string(auth::text::link_code_not_allowed));
  EXPECT_EQ(auth::link_code_rejection(auth::fail(auth::text::issued_recently)), std::string(auth::text::issued_recently));
}

// from_json accepts an object with string "email" and "code" in any order, extra keys ignored, or
// a two-element array. A numeric code, a missing code, a one-element array, a bare string and null
// are refused.
TEST(LinkCredentials, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"email":"a@b","code":"123456"})", true},
      {R"({"code":"123456","email":"a@b","extra":1})", true},
      {R"(["a@b","123456"])", true},
      {R"({"email":"a@b"})", false},
      {R"({"email":"a@b","code":123456})", false},
      {R"(["a@b"])", false},
      {R"("a@b")", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto link = auth::LinkCredentials::from_json(platform::json::Value::parse(c.text));
    EXPECT_EQ(link.has_value(), c.readable);
    if (link) {
      EXPECT_EQ(link->email, "a@b");
      EXPECT_EQ(link->code, "123456");
    }
  }
}

}  // namespace
