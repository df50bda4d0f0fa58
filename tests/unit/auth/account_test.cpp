/*
 * Checks whether an account reply is read and then accepted under three configuration kinds: the
 * lab test server, the production desktop-auth path and preview-owner with a configured owner
 * e-mail. The reply must first pass AccountReply::read; a body that cannot be read counts as
 * refused by all three. The fixture flag separates lab acceptance from production acceptance, and
 * the owner kind additionally requires the reply's e-mail to match the configured one. The reply's
 * user_id must equal kUser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/config.h"
#include "auth/restore.h"
#include "selvan/build_config.h"

namespace {

using auth::AccountReply;
using auth::AuthConfig;
using platform::uuid::Uuid;

const std::string kWeb(build_config::web_host);
// Dereferenced directly because the literal is a well-formed hyphenated UUID.
const Uuid kUser = *Uuid::parse("abcdef01-2222-4333-8444-555555555555");

TEST(AccountCheck, AcceptanceTableByKind) {
  const auto lab = *AuthConfig::create("http://127.0.0.1:8123/lab/native-api", std::nullopt);
  const auto prod = *AuthConfig::create("https://" + kWeb + "/desktop-auth", std::nullopt);
  // The owner e-mail is configured with surrounding spaces, which creation trims before matching.
  const auto owner = *AuthConfig::create("https://" + kWeb + "/preview-owner", " Owner@Почта.test ");
  const std::string id = R"("user_id":"abcdef01-2222-4333-8444-555555555555")";
  struct Case {
    std::string name;
    std::string reply;
    bool lab, prod, owner;  // accepted by each configuration
  };
  const std::vector<Case> cases = {
      {"no fixture, no e-mail", "{" + id + "}", false, true, false},
      {"fixture false", "{" + id + R"(,"fixture":false})", false, true, false},
      {"fixture true", "{" + id + R"(,"fixture":true})", true, false, false},
      {"e-mail null", "{" + id + R"(,"email":null})", false, true, false},
      {"owner e-mail as configured", "{" + id + R"(,"email":"Owner@Почта.test"})", false, true, true},
      {"owner e-mail in other Latin case", "{" + id + R"(,"email":"OWNER@Почта.TEST"})", false, true, true},
      {"owner e-mail in other Cyrillic case", "{" + id + R"(,"email":"Owner@ПОЧТА.test"})", false, true, false},
      {"owner e-mail with spaces", "{" + id + R"(,"email":" Owner@Почта.test"})", false, true, false},
      {"owner e-mail of a fixture", "{" + id + R"(,"email":"owner@почта.test","fixture":true})", true, false, false},
      {"user id in capitals", R"({"user_id":"ABCDEF01-2222-4333-8444-555555555555","fixture":true})", true, false, false},
      {"user id unhyphenated", R"({"user_id":"abcdef0122224333844455555555555","fixture":true})", false, false, false},
      {"another user", R"({"user_id":"abcdef01-2222-4333-8444-555555555556"})", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = AccountReply::read(c.reply);
    // An unreadable reply can only be paired with a row that expects refusal everywhere.
    if (!reply) {
      EXPECT_FALSE(c.lab || c.prod || c.owner) << "unreadable";
      continue;
    }
    EXPECT_EQ(auth::account_accepted(lab, *reply, kUser), c.lab);
    EXPECT_EQ(auth::account_accepted(prod, *reply, kUser), c.prod);
    EXPECT_EQ(auth::account_accepted(owner, *reply, kUser), c.owner);
  }
}

// Reading must refuse an empty or non-object body, a missing or malformed user_id, a repeated key,
// and a fixture or email of the wrong type, null fixture included. An unknown key such as plan is
// skipped even with a nested value.
TEST(AccountReplyRead, UnreadableBodies) {
  for (std::string body : {"", "[]", R"({"fixture":true})", R"({"user_id":"x"})",
                           R"({"user_id":"abcdef01-2222-4333-8444-555555555555","fixture":"true"})",
                           R"({"user_id":"abcdef01-2222-4333-8444-555555555555","fixture":null})",
                           R"({"user_id":"abcdef01-2222-4333-8444-555555555555","email":5})",
                           R"({"user_id":"abcdef01-2222-4333-8444-555555555555","user_id":"abcdef01-2222-4333-8444-555555555555"})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(AccountReply::read(body));
  }
  EXPECT_TRUE(AccountReply::read(R"({"user_id":"abcdef01-2222-4333-8444-555555555555","plan":{"x":1}})"));
}

}  // namespace
