/*
 * Tests the gateway key record. Most cases start from one valid lab record, change one field, and
 * compare what validate returns under lab, production and owner configurations. validate takes the
 * expected device id and an AuthConfig. A second table varies only base_url. fresh_at is checked
 * against a fixed second so that the clock cannot move the result. read is checked for JSON shape
 * alone, with values far too short for validate.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/config.h"
#include "auth/gateway.h"
#include "selvan/build_config.h"

namespace {

using auth::AuthConfig;
using auth::Gateway;
using auth::Model;

// The hosts and the token prefix come from build_config, so every expected address and token
// follows whatever values the build supplies.
const std::string kWeb(build_config::web_host);
const std::string kGatewayHost(build_config::gateway_host);
const std::string kPrefix(build_config::device_token_prefix);
// These are URL-safe characters. The build prefix is added in front, and the table shows that one
// character fewer or one more makes the token invalid.
const std::string kToken43 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

// This record passes validate for device dev-1 under the lab configuration. It has an 8-character
// key, a lab base path ending in /v1/, one model, an expiry far ahead and a prefixed token.
Gateway valid_lab_key() {
  return Gateway{"k1234567", "http://127.0.0.1:8123/lab/native-api/v1/", {{"deepseek-chat", "DeepSeek"}},
                 "2099-01-01T00:00:00Z", "dev-1", kPrefix + kToken43};
}

TEST(GatewayValidate, BoundsTable) {
  // The owner configuration carries an owner address. The table expects production and owner to
  // judge every record the same way.
  const auto lab = *AuthConfig::create("http://127.0.0.1:8123/lab/native-api", std::nullopt);
  const auto prod = *AuthConfig::create("https://" + kWeb + "/desktop-auth", std::nullopt);
  const auto owner = *AuthConfig::create("https://" + kWeb + "/preview-owner", "o@x");
  struct Case {
    std::string name;
    std::function<void(Gateway&)> change;
    bool lab_ok;
    bool web_ok;  // with base_url moved to the gateway host first
  };
  // The models get ids m0, m1, and so on, each with an empty name, which the table shows is
  // accepted.
  auto models = [](std::size_t n) {
    std::vector<Model> m;
    for (std::size_t i = 0; i < n; ++i) m.push_back({"m" + std::to_string(i), ""});
    return m;
  };
  // The table pins these bounds. The key is 8 to 256 characters with no dot. The token has the
  // exact length and prefix, with no '+'. There are 1 to 16 models. A model id is 1 to 100
  // characters with no '/'. A model name is at most 100 bytes: the two-byte 'я' makes 98+2 pass
  // and 99+2 fail. The device id must equal the one passed. The expiry must be in the future and
  // have an offset.
  const std::vector<Case> cases = {
      {"as issued", [](Gateway&) {}, true, true},
      {"key of 8", [](Gateway& g) { g.key = std::string(8, 'k'); }, true, true},
      {"key of 256", [](Gateway& g) { g.key = std::string(256, 'k'); }, true, true},
      {"key of 7", [](Gateway& g) { g.key = std::string(7, 'k'); }, false, false},
      {"key of 257", [](Gateway& g) { g.key = std::string(257, 'k'); }, false, false},
      {"key with a dot", [](Gateway& g) { g.key = "k123.4567"; }, false, false},
      {"token of 46", [](Gateway& g) { g.device_token.pop_back(); }, false, false},
      {"token of 48", [](Gateway& g) { g.device_token += "a"; }, false, false},
      {"token with another prefix", [](Gateway& g) { g.device_token[0] = g.device_token[0] == 'x' ? 'y' : 'x'; }, false, false},
      {"token with a plus", [](Gateway& g) { g.device_token[20] = '+'; }, false, false},
      {"16 models", [&](Gateway& g) { g.models = models(16); }, true, true},
      {"17 models", [&](Gateway& g) { g.models = models(17); }, false, false},
      {"no models", [](Gateway& g) { g.models.clear(); }, false, false},
      {"model id of 100", [](Gateway& g) { g.models[0].id = std::string(100, 'i'); }, true, true},
      {"model id of 101", [](Gateway& g) { g.models[0].id = std::string(101, 'i'); }, false, false},
      {"empty model id", [](Gateway& g) { g.models[0].id = ""; }, false, false},
      {"model id with a slash", [](Gateway& g) { g.models[0].id = "a/b"; }, false, false},
      {"model name of 100 bytes", [](Gateway& g) { g.models[0].name = std::string(98, 'n') + "я"; }, true, true},
      {"model name of 101 bytes", [](Gateway& g) { g.models[0].name = std::string(99, 'n') + "я"; }, false, false},
      {"empty model name", [](Gateway& g) { g.models[0].name = ""; }, true, true},
      {"another device", [](Gateway& g) { g.device_id = "dev-2"; }, false, false},
      {"expired", [](Gateway& g) { g.expires_at = "2001-01-01T00:00:00Z"; }, false, false},
      {"expiry without offset", [](Gateway& g) { g.expires_at = "2099-01-01T00:00:00"; }, false, false},
  };
  // Each case works on a fresh copy, so changes never carry over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g = valid_lab_key();
    c.change(g);
    EXPECT_EQ(g.validate("dev-1", lab).ok(), c.lab_ok);
    // Web configurations reject the lab address. Moving it to the gateway host first means only
    // the case's own change decides the web result.
    g.base_url = "https://" + kGatewayHost + "/v1";
    EXPECT_EQ(g.validate("dev-1", prod).ok(), c.web_ok);
    EXPECT_EQ(g.validate("dev-1", owner).ok(), c.web_ok);
    // Under production, every rejection gives the same unexpected-reply sentence, whichever bound
    // failed.
    if (auto r = g.validate("dev-1", prod); !r) {
      EXPECT_EQ(r.error(), auth::AuthError::message(auth::text::unexpected_reply));
    }
  }
}

// Lab accepts http on the same host and port when the path starts with the configured path plus
// '/'. So deeper paths pass, but the bare path fails. Web accepts https on the gateway host, with
// no port or 443, and a path of exactly /v1 or /v1/. Both reject a query and user info. Web also
// rejects an empty query and a fragment.
TEST(GatewayValidate, BaseAddressByKind) {
  const auto lab = *AuthConfig::create("http://127.0.0.1:8123/lab/native-api", std::nullopt);
  const auto prod = *AuthConfig::create("https://" + kWeb + "/desktop-auth", std::nullopt);
  struct Case {
    std::string base_url;
    bool lab_ok;
    bool web_ok;
  };
  const std::string gw = "https://" + kGatewayHost;
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8123/lab/native-api/", true, false},
      {"http://127.0.0.1:8123/lab/native-api/v1/chat", true, false},
      {"http://127.0.0.1:8123/lab/native-api", false, false},
      {"http://127.0.0.1:8124/lab/native-api/v1/", false, false},
      {"https://127.0.0.1:8123/lab/native-api/v1/", false, false},
      {"http://127.0.0.1:8123/lab/native-api/v1/?a=1", false, false},
      {"http://u@127.0.0.1:8123/lab/native-api/v1/", false, false},
      {gw + "/v1", false, true},
      {gw + "/v1/", false, true},
      {gw + ":443/v1/", false, true},
      {gw + "/v1/chat", false, false},
      {gw + "/v2/", false, false},
      {gw + "/", false, false},
      {gw + ":8443/v1/", false, false},
      {"http://" + kGatewayHost + "/v1/", false, false},
      {gw + "/v1/?", false, false},
      {gw + "/v1/#x", false, false},
      {"https://user@" + kGatewayHost + "/v1/", false, false},
      {"https://" + kWeb + "/v1/", false, false},
      {"/v1/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    Gateway g = valid_lab_key();
    g.base_url = c.base_url;
    EXPECT_EQ(g.validate("dev-1", lab).ok(), c.lab_ok);
    EXPECT_EQ(g.validate("dev-1", prod).ok(), c.web_ok);
  }
}

TEST(GatewayFresh, LaterThanTheCurrentSecond) {
  // 2026-01-01T00:00:00Z
  const std::uint64_t now = 1767225600;
  struct Case {
    std::string expires_at;
    bool fresh;
  };
  // The offset is undone before comparing. For example, 21:00:01-03:00 plus three hours lands one
  // second after now. Text that does not parse, including the empty string, is simply not fresh.
  const std::vector<Case> cases = {
      {"2026-01-01T00:00:01Z", true},
      {"2026-01-01T00:00:00Z", false},        // the current second is not later
      {"2026-01-01T00:00:00.999Z", false},    // fractions are dropped
      {"2025-12-31T23:59:59Z", false},
      {"2026-01-01T03:00:01+03:00", true},    // the same instant as 00:00:01Z
      {"2026-01-01T03:00:00+03:00", false},
      {"2025-12-31T21:00:01-03:00", true},
      {"2026-01-01T00:00:01", false},         // no offset: does not read
      {"tomorrow", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    EXPECT_EQ(Gateway::fresh_at(c.expires_at, now), c.fresh);
  }
  // fresh reads the real clock, so only expiries far on either side are asserted.
  EXPECT_TRUE(Gateway::fresh("2999-01-01T00:00:00Z"));
  EXPECT_FALSE(Gateway::fresh("1999-01-01T00:00:00Z"));
}

// read requires all six keys with string values and models as an array of objects, each with an id
// and a name. A repeated key fails. Unknown keys are skipped at the top level and inside a model.
TEST(GatewayRead, RequiredKeysUnknownKeysRepeatedKeys) {
  // This holds five of the six keys; each case appends the sixth or breaks the shape around it.
  const std::string base = R"("key":"k1234567","base_url":"b","models":[{"id":"m","name":"n"}],"expires_at":"e","device_id":"d")";
  struct Case {
    std::string text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"{" + base + R"(,"device_token":"t"})", true},
      {"{" + base + R"(,"device_token":"t","seventh":{"x":1}})", true},
      {"{" + base + "}", false},
      {"{" + base + R"(,"device_token":"t","key":"k"})", false},
      {"{" + base + R"(,"device_token":5})", false},
      {R"({"key":"k","base_url":"b","models":[{"id":"m"}],"expires_at":"e","device_id":"d","device_token":"t"})", false},
      {R"({"key":"k","base_url":"b","models":{"id":"m","name":"n"},"expires_at":"e","device_id":"d","device_token":"t"})", false},
      {R"({"key":"k","base_url":"b","models":[{"id":"m","name":"n","extra":1}],"expires_at":"e","device_id":"d","device_token":"t"})",
       true},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Gateway::read(c.text).has_value(), c.readable);
  }
}

}  // namespace
