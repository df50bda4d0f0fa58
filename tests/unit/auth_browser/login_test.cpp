// The pure pieces of the browser sign-in: which authorize addresses are opened, the start body
// per kind and the proof-key challenge.
#include <gtest/gtest.h>

#include "auth/browser/login.h"

namespace {

using platform::url::Url;

// The cases show how same_endpoint decides. Scheme and host compare without case, an explicit
// default port equals none, the query is ignored, and the x/../ case still matches, so dot
// segments are resolved before comparing. Otherwise the path must match exactly, including case
// and trailing slash. The host must match exactly rather than by prefix, and localhost is not
// 127.0.0.1. Any user part or fragment, even an empty '#', refuses the match.
TEST(SameEndpoint, OnlyTheExpectedPageWithAnyQuery) {
  struct Case {
    const char* address;
    const char* expected;
    bool same;
  };
  const char* lab = "http://127.0.0.1:8080/lab/native-api/auth/center/native/authorize";
  const Case cases[] = {
      {"http://127.0.0.1:8080/lab/native-api/auth/center/native/authorize", lab, true},
      {"http://127.0.0.1:8080/lab/native-api/auth/center/native/authorize?state=s&code_challenge=c&x=", lab, true},
      {"https://selvan.ru:443/desktop-auth/authorize?a=1", "https://selvan.ru/desktop-auth/authorize", true},
      {"HTTPS://SELVAN.RU/desktop-auth/authorize", "https://selvan.ru/desktop-auth/authorize", true},
      {"http://localhost:8080/lab/native-api/auth/center/native/authorize", lab, false},
      {"http://127.0.0.1:8081/lab/native-api/auth/center/native/authorize", lab, false},
      {"https://127.0.0.1:8080/lab/native-api/auth/center/native/authorize", lab, false},
      {"http://127.0.0.1:8080/lab/native-api/auth/center/native/authorize/", lab, false},
      {"http://127.0.0.1:8080/lab/native-api/auth/center/native/Authorize", lab, false},
      {"http://127.0.0.1:8080/lab/native-api/auth/center/native/x/../authorize", lab, true},
      {"http://user@127.0.0.1:8080/lab/native-api/auth/center/native/authorize", lab, false},
      {"http://:pass@127.0.0.1:8080/lab/native-api/auth/center/native/authorize", lab, false},
      {"http://127.0.0.1:8080/lab/native-api/auth/center/native/authorize#", lab, false},
      {"http://127.0.0.1:8080/lab/native-api/auth/center/native/authorize?a#b", lab, false},
      {"https://selvan.ru.evil.test/desktop-auth/authorize", "https://selvan.ru/desktop-auth/authorize", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto address = Url::parse(c.address);
    const auto expected = Url::parse(c.expected);
    // ASSERT inside the loop ends the whole test at the first case that does not parse, rather
    // than moving on to the next case.
    ASSERT_TRUE(address && expected);
    EXPECT_EQ(auth::same_endpoint(*address, *expected), c.same);
  }
}

// Keys come out sorted. With no provider the body holds only client, code_challenge and state. A
// provider adds mode login and the provider's name, and a link proof adds csrf_token and switches
// mode to link.
TEST(StartBody, KeysInSortedOrderByKindAndLink) {
  auth::LinkProof proof;
  proof.csrf_token = "T";
  struct Case {
    std::optional<auth::Provider> provider;
    bool linked;
    const char* body;
  };
  const Case cases[] = {
      {std::nullopt, false, R"({"client":"macos","code_challenge":"C","state":"S"})"},
      {auth::Provider::Vk, false, R"({"client":"macos","code_challenge":"C","mode":"login","provider":"vk","state":"S"})"},
      {auth::Provider::Mail, true,
       R"({"client":"macos","code_challenge":"C","csrf_token":"T","mode":"link","provider":"mail","state":"S"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(auth::start_body(c.provider, "C", "S", c.linked ? std::optional(proof) : std::nullopt), c.body);
  }
}

// RFC 7636 Appendix B.
TEST(CodeChallenge, IsTheS256OfTheVerifier) {
  // The verifier's 32-byte SHA-256 digest in URL-safe base64 without padding gives these 43
  // characters.
  EXPECT_EQ(auth::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
