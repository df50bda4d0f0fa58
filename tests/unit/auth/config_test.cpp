/*
 * Checks AuthConfig end to end. create() classifies and normalises an address into the Lab,
 * DesktopAuth or PreviewOwner kind and applies the owner e-mail rules, and the URL helpers resolve
 * each call under that kind's base. from_launch() picks the configuration at start-up: production
 * uses fixed values, while test builds take the environment first and then preview-auth.json in a
 * data directory. The FromLaunch fixture gives each test its own temporary directory and feeds the
 * environment through a map-backed lookup. link_enabled(), provider JSON, valid_email() and
 * unreadable or oversized pilot files are also covered.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "auth/config.h"
#include "selvan/build_config.h"
#include "support/files/unreadable.h"

namespace {

using auth::AuthConfig;
using auth::AuthKind;
using auth::Provider;

const std::string kWeb = std::string(build_config::web_host);
const std::string kAuthHost = std::string(build_config::auth_host);

struct NewCase {
  std::string address;
  std::optional<std::string> owner;
  // nullopt here means create() must fail, and the fields after it are then not checked.
  std::optional<AuthKind> kind;  // nullopt: no configuration
  std::string href = "";         // the normalised address
  std::optional<std::string> kept_owner = std::nullopt;
};

TEST(AuthConfigNew, KindTableAndNormalisation) {
  // 249 bytes plus "@abcd" makes 254 and must be accepted, while "@abcde" makes 255 and must be
  // refused.
  const std::string long_local(249, 'a');  // with "@abcd": 254 bytes
  const std::vector<NewCase> cases = {
      // The test server over HTTP needs 127.0.0.1 with an explicit, non-zero, non-default port.
      {"http://127.0.0.1:8123/lab/native-api", std::nullopt, AuthKind::Lab, "http://127.0.0.1:8123/lab/native-api/"},
      {"http://127.0.0.1:8123/lab/native-api/", std::nullopt, AuthKind::Lab, "http://127.0.0.1:8123/lab/native-api/"},
      {"http://127.0.0.1/lab/native-api", std::nullopt, std::nullopt},
      {"http://127.0.0.1:80/lab/native-api", std::nullopt, std::nullopt},
      {"http://127.0.0.1:0/lab/native-api", std::nullopt, std::nullopt},
      {"http://localhost:8123/lab/native-api", std::nullopt, std::nullopt},
      {"http://127.1:8123/lab/native-api", std::nullopt, AuthKind::Lab, "http://127.0.0.1:8123/lab/native-api/"},
      {"https://127.0.0.1:8123/lab/native-api", std::nullopt, std::nullopt},
      {"http://" + kWeb + "/desktop-auth", std::nullopt, std::nullopt},
      {"https://" + kAuthHost + "/lab/native-api", std::nullopt, AuthKind::Lab, "https://" + kAuthHost + "/lab/native-api/"},
      {"https://" + kAuthHost + ":8443/lab/native-api", std::nullopt, std::nullopt},
      // A test-server address keeps no owner e-mail.
      {"http://127.0.0.1:8123/lab/native-api", "owner@example.test", AuthKind::Lab, "http://127.0.0.1:8123/lab/native-api/"},
      // The web host: 443 written or not, exact paths, letter case of the path kept.
      {"https://" + kWeb + "/desktop-auth", std::nullopt, AuthKind::DesktopAuth, "https://" + kWeb + "/desktop-auth/"},
      {"https://" + kWeb + ":443/desktop-auth/", std::nullopt, AuthKind::DesktopAuth, "https://" + kWeb + "/desktop-auth/"},
      {"HTTPS://" + kWeb + "/desktop-auth/", std::nullopt, AuthKind::DesktopAuth, "https://" + kWeb + "/desktop-auth/"},
      {"https://" + kWeb + ":444/desktop-auth/", std::nullopt, std::nullopt},
      {"https://" + kWeb + "/desktop-auth/start", std::nullopt, std::nullopt},
      {"https://" + kWeb + "/desktop-auth//", std::nullopt, std::nullopt},
      {"https://" + kWeb + "/DESKTOP-AUTH/", std::nullopt, std::nullopt},
      {"https://" + kWeb + "/x/../desktop-auth/", std::nullopt, AuthKind::DesktopAuth, "https://" + kWeb + "/desktop-auth/"},
      {"https://" + kWeb + "/desktop-auth/?", std::nullopt, std::nullopt},
      {"https://" + kWeb + "/desktop-auth/#", std::nullopt, std::nullopt},
      {"https://user@" + kWeb + "/desktop-auth/", std::nullopt, std::nullopt},
      {"https://:pw@" + kWeb + "/desktop-auth/", std::nullopt, std::nullopt},
      {"https://" + kAuthHost + "/desktop-auth/", std::nullopt, std::nullopt},
      {"not an address", std::nullopt, std::nullopt},
      // The production kind refuses any owner e-mail, the empty one included.
      {"https://" + kWeb + "/desktop-auth", "owner@example.test", std::nullopt},
      {"https://" + kWeb + "/desktop-auth", "", std::nullopt},
      // The owner kind needs a valid owner e-mail, kept trimmed with its letter case.
      {"https://" + kWeb + "/preview-owner", "  Owner@Example.test \n", AuthKind::PreviewOwner,
       "https://" + kWeb + "/preview-owner/", "Owner@Example.test"},
      {"https://" + kWeb + "/preview-owner", std::nullopt, std::nullopt},
      {"https://" + kWeb + "/preview-owner", "a@b@c", std::nullopt},
      {"https://" + kWeb + "/preview-owner", "a b@c", std::nullopt},
      {"https://" + kWeb + "/preview-owner", "@c", std::nullopt},
      {"https://" + kWeb + "/preview-owner", "a@", std::nullopt},
      {"https://" + kWeb + "/preview-owner", long_local + "@abcd", AuthKind::PreviewOwner,
       "https://" + kWeb + "/preview-owner/", long_local + "@abcd"},
      {"https://" + kWeb + "/preview-owner", long_local + "@abcde", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " owner " + c.owner.value_or("<none>"));
    // create() takes an optional string_view, so the owner text is viewed in place from the case
    // table.
    auto config = AuthConfig::create(c.address, c.owner ? std::optional<std::string_view>(*c.owner) : std::nullopt);
    // ASSERT keeps the later lines from dereferencing a config or kind that does not exist.
    ASSERT_EQ(config.has_value(), c.kind.has_value());
    if (!config) continue;
    EXPECT_EQ(config->kind, *c.kind);
    EXPECT_EQ(config->url.href(), c.href);
    EXPECT_EQ(config->owner_email, c.kept_owner);
    // create() alone never sets the launch-time fields; only from_launch() fills them.
    EXPECT_FALSE(config->yandex_browser);
    EXPECT_FALSE(config->profile);
    EXPECT_FALSE(config->legacy_device_id);
  }
}

// On the lab base, native calls go under api/auth/center/native/, the account call under
// api/auth/center/account, and desktop calls under api/desktop/. On the owner kind, native and
// account calls sit directly under /preview-owner/.
TEST(AuthConfigUrls, CallsResolveBelowTheKindsBase) {
  auto lab = AuthConfig::create("http://127.0.0.1:8123/lab/native-api", std::nullopt);
  auto owner = AuthConfig::create("https://" + kWeb + "/preview-owner", "o@x");
  ASSERT_TRUE(lab && owner);
  const std::string labBase = "http://127.0.0.1:8123/lab/native-api/";
  EXPECT_EQ(lab->native_url("start").href(), labBase + "api/auth/center/native/start");
  EXPECT_EQ(lab->native_url("exchange").href(), labBase + "api/auth/center/native/exchange");
  EXPECT_EQ(lab->resolve("auth/center/native/authorize").href(), labBase + "auth/center/native/authorize");
  EXPECT_EQ(lab->account_url().href(), labBase + "api/auth/center/account");
  EXPECT_EQ(lab->desktop_url("gateway-key").href(), labBase + "api/desktop/gateway-key");
  EXPECT_EQ(lab->desktop_url("renew").href(), labBase + "api/desktop/renew");

  const std::string web = "https://" + kWeb;
  EXPECT_EQ(owner->native_url("renew").href(), web + "/preview-owner/renew");
  EXPECT_EQ(owner->account_url().href(), web + "/preview-owner/account");
  EXPECT_EQ(owner->resolve("authorize").href(), web + "/preview-owner/authorize");
  // The key calls leave the base path for the web host's root.
  EXPECT_EQ(owner->desktop_url("gateway-key").href(), web + "/api/desktop/gateway-key");
  EXPECT_EQ(owner->desktop_url("renew").href(), web + "/api/desktop/renew");
}

// Only the exact value "1" enables the link, and only for the lab kind: "true", "1 ", "11" and the
// empty string all leave it off. The switch is read from the real process environment, hence
// setenv.
TEST(AuthConfigLink, OnlyTheTestServerWithTheSwitchExactlyOne) {
  auto lab = AuthConfig::create("http://127.0.0.1:8123/lab/native-api", std::nullopt);
  auto owner = AuthConfig::create("https://" + kWeb + "/preview-owner", "o@x");
  ASSERT_TRUE(lab && owner);
  struct Case {
    const char* value;  // nullptr: unset
    bool lab;
  };
  for (const Case& c : std::vector<Case>{{nullptr, false}, {"1", true}, {"true", false}, {"1 ", false},
                                          {"", false}, {"11", false}}) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    if (c.value) {
      setenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK", c.value, 1);
    } else {
      unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK");
    }
    EXPECT_EQ(lab->link_enabled(), c.lab);
    EXPECT_FALSE(owner->link_enabled());
  }
  // Unset again so the variable does not leak into tests that run later in the same process.
  unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK");
}

// Provider names must be lower case. The object form must have exactly one key, naming a provider
// and holding null; a non-null value or two keys are refused.
TEST(ProviderJson, NamesAndTheOneKeyObjectForm) {
  using platform::json::Value;
  struct Case {
    Value json;
    std::optional<Provider> expected;
  };
  const std::vector<Case> cases = {
      {"yandex", Provider::Yandex}, {"vk", Provider::Vk}, {"mail", Provider::Mail},
      {"Yandex", std::nullopt},     {"google", std::nullopt}, {Value::parse(R"({"vk":null})"), Provider::Vk},
      {Value::parse(R"({"vk":1})"), std::nullopt}, {Value::parse(R"({"vk":null,"mail":null})"), std::nullopt},
      {Value::parse("null"), std::nullopt}, {Value::parse("1"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.dump());
    EXPECT_EQ(auth::provider_from_json(c.json), c.expected);
  }
  EXPECT_EQ(auth::provider_to_json(Provider::Mail), Value("mail"));
}

// ---- from_launch ----

class FromLaunch : public ::testing::Test {
 protected:
  // The directory name carries the process id and the test name, so parallel runs and separate
  // tests never share files. remove_all first clears anything left by an aborted run.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("selvan-auth-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before launch() reads it.
  void pilot(const std::string& text) { std::ofstream(dir_ / "preview-auth.json") << text; }

  // Defaults describe a test build with no legacy device id. The environment comes only from the
  // given map, so the real process environment has no effect.
  std::optional<AuthConfig> launch(std::map<std::string, std::string> env, bool production = false,
                                   std::optional<std::string> legacy = std::nullopt) {
    // The map is captured by value so the lookup stays valid after this call returns; any missing
    // name reads as unset.
    auth::EnvLookup lookup = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return AuthConfig::from_launch(dir_, production, std::move(legacy), lookup);
  }

  std::filesystem::path dir_;
};

const std::string kLab = "http://127.0.0.1:8123/lab/native-api";

// Production must give the fixed desktop-auth address and no browser or profile, even though the
// pilot file and the variables all point elsewhere.
TEST_F(FromLaunch, ProductionIgnoresEnvironmentAndFile) {
  pilot(R"({"url":")" + kLab + R"(","yandex_browser":true})");
  auto config = launch({{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", kLab},
                        {"SELVAN_DESKTOP_PREVIEW_BROWSER", "yandex"},
                        {"SELVAN_DESKTOP_PREVIEW_AUTH_PROFILE", "vk"}},
                       true);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->kind, AuthKind::DesktopAuth);
  EXPECT_EQ(config->url.href(), "https://" + kWeb + "/desktop-auth/");
  EXPECT_FALSE(config->yandex_browser);
  EXPECT_FALSE(config->profile);
}

// The cases show the rule: 128 'a' is kept and 129 dropped, "Ab-9_z" kept, and the empty text,
// "a.b" and Cyrillic letters dropped.
TEST_F(FromLaunch, ProductionKeepsOnlyAWellFormedLegacyDeviceId) {
  struct Case {
    std::optional<std::string> legacy;
    bool kept;
  };
  const std::vector<Case> cases = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false}, {"a.b", false},
      {"Ab-9_z", true},              {std::nullopt, false},           {"ид", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy.value_or("<none>"));
    auto config = launch({}, true, c.legacy);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->legacy_device_id, c.kept ? c.legacy : std::nullopt);
    // Test builds never use it.
    auto test_build = launch({{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", kLab}}, false, c.legacy);
    ASSERT_TRUE(test_build);
    EXPECT_FALSE(test_build->legacy_device_id);
  }
}

struct LaunchCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::optional<std::string> file;  // preview-auth.json
  std::optional<AuthKind> kind;
  std::optional<std::string> owner = std::nullopt;
  std::optional<Provider> profile = std::nullopt;
  bool yandex = false;
};

// A variable URL takes precedence over the file, and an invalid or non-UTF-8 variable URL yields
// nothing rather than falling back to the file. An empty owner variable counts as given, so
// production refuses it; a non-UTF-8 owner is treated as absent. The profile and browser variables
// must match exactly in lower case. The browser flag comes from the file when the file sets it and
// from the variable otherwise. The file's array form needs at least url, owner_email and profile.
TEST_F(FromLaunch, EnvironmentThenFilePrecedence) {
  const std::string owner_url = "https://" + kWeb + "/preview-owner";
  const std::string prod_url = "https://" + kWeb + "/desktop-auth";
  const std::string good_file = R"({"url":")" + kLab + R"(","owner_email":null,"profile":"mail","yandex_browser":true})";
  const std::vector<LaunchCase> cases = {
      {"nothing", {}, std::nullopt, std::nullopt},
      {"env url", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", kLab}}, std::nullopt, AuthKind::Lab},
      {"env wins over file", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", kLab}}, R"({"url":")" + owner_url + R"(","owner_email":"a@b"})",
       AuthKind::Lab},
      {"invalid env url: no fall-back to the file", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", "http://127.0.0.1/x"}}, good_file,
       std::nullopt},
      {"env url not UTF-8", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", "\xff"}}, good_file, std::nullopt},
      {"env owner", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", owner_url}, {"SELVAN_DESKTOP_PREVIEW_OWNER_EMAIL", " O@x "}},
       std::nullopt, AuthKind::PreviewOwner, "O@x"},
      {"empty env owner counts as given", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", prod_url}, {"SELVAN_DESKTOP_PREVIEW_OWNER_EMAIL", ""}},
       std::nullopt, std::nullopt},
      {"owner not UTF-8 counts as absent", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", prod_url}, {"SELVAN_DESKTOP_PREVIEW_OWNER_EMAIL", "\xfe"}},
       std::nullopt, AuthKind::DesktopAuth},
      {"env profile", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", kLab}, {"SELVAN_DESKTOP_PREVIEW_AUTH_PROFILE", "vk"}}, std::nullopt,
       AuthKind::Lab, std::nullopt, Provider::Vk},
      {"env profile with a capital is ignored", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", kLab}, {"SELVAN_DESKTOP_PREVIEW_AUTH_PROFILE", "Vk"}},
       std::nullopt, AuthKind::Lab},
      {"env browser", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", kLab}, {"SELVAN_DESKTOP_PREVIEW_BROWSER", "yandex"}}, std::nullopt,
       AuthKind::Lab, std::nullopt, std::nullopt, true},
      {"env browser with a capital", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", kLab}, {"SELVAN_DESKTOP_PREVIEW_BROWSER", "Yandex"}},
       std::nullopt, AuthKind::Lab},
      {"env browser with a trailing space", {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", kLab}, {"SELVAN_DESKTOP_PREVIEW_BROWSER", "yandex "}},
       std::nullopt, AuthKind::Lab},
      {"file", {}, good_file, AuthKind::Lab, std::nullopt, Provider::Mail, true},
      {"file's browser kept whatever the variable says", {{"SELVAN_DESKTOP_PREVIEW_BROWSER", "chrome"}}, good_file, AuthKind::Lab,
       std::nullopt, Provider::Mail, true},
      {"file without yandex_browser, variable set", {{"SELVAN_DESKTOP_PREVIEW_BROWSER", "yandex"}}, R"({"url":")" + kLab + R"("})",
       AuthKind::Lab, std::nullopt, std::nullopt, true},
      {"file owner", {}, R"({"url":")" + owner_url + R"(","owner_email":"me@x"})", AuthKind::PreviewOwner, "me@x"},
      {"file array form, last left out", {}, R"([")" + kLab + R"(",null,"vk"])", AuthKind::Lab, std::nullopt, Provider::Vk},
      {"file array form, all four", {}, R"([")" + kLab + R"(",null,null,true])", AuthKind::Lab, std::nullopt, std::nullopt, true},
      {"file array form, two", {}, R"([")" + kLab + R"(",null])", std::nullopt},
      {"file extra key", {}, R"({"url":")" + kLab + R"(","extra":1})", std::nullopt},
      {"file repeated key", {}, R"({"url":")" + kLab + R"(","url":")" + kLab + R"("})", std::nullopt},
      {"file profile with a capital", {}, R"({"url":")" + kLab + R"(","profile":"Mail"})", std::nullopt},
      {"file yandex_browser as a string", {}, R"({"url":")" + kLab + R"(","yandex_browser":"true"})", std::nullopt},
      {"file without url", {}, R"({"owner_email":"a@b"})", std::nullopt},
      {"file not JSON", {}, "url=" + kLab, std::nullopt},
      {"file empty", {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a pilot file, so one case's file cannot affect the next. Removing a
    // file that is absent is not an error.
    std::filesystem::remove(dir_ / "preview-auth.json");
    if (c.file) pilot(*c.file);
    auto config = launch(c.env);
    // Only whether a configuration exists is asserted; its fields are compared only when one was
    // produced.
    ASSERT_EQ(config.has_value(), c.kind.has_value());
    if (!config) continue;
    EXPECT_EQ(config->kind, *c.kind);
    EXPECT_EQ(config->owner_email, c.owner);
    EXPECT_EQ(config->profile, c.profile);
    EXPECT_EQ(config->yandex_browser, c.yandex);
  }
}

// Leading and trailing spaces, tabs, no-break spaces and ideographic spaces are trimmed, but a
// no-break space inside the address is refused. 252 'a' plus "@b" is 254 bytes and valid, while
// 253 'a' gives 255 and is not.
TEST(ValidEmail, SyntaxRule) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a@b", true},          {" a@b\t", true},        {"\u00a0a@b\u3000", true}, {"a @b", false},
      {"a@b c", false},       {"a\u00a0@b", false},    {"a@@b", false},          {"@b", false},
      {"a@", false},          {"ab", false},           {"", false},              {"имя@почта.рф", true},
      {std::string(252, 'a') + "@b", true}, {std::string(253, 'a') + "@b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(auth::valid_email(c.text), c.valid);
  }
}

}  // namespace

namespace {

TEST_F(FromLaunch, UnreadableFileGivesNoConfiguration) {
  // A directory standing where the pilot file belongs cannot be read as a file and must yield no
  // configuration.
  std::filesystem::create_directories(dir_ / "preview-auth.json");
  EXPECT_FALSE(launch({}));
  // The data directory itself missing reads the same.
  const auto kept = dir_;
  // dir_ is switched for this one call and restored afterwards, so TearDown still removes the real
  // directory.
  dir_ = kept / "missing";
  EXPECT_FALSE(launch({}));
  dir_ = kept;
}

}  // namespace

namespace {

// Whatever stands where preview-auth.json belongs, the start goes on at once without a configuration.
TEST_F(FromLaunch, PilotFileThatCannotBeReadGivesNoConfigurationWithoutBlocking) {
  const auto path = dir_ / "preview-auth.json";
  const std::string usable = R"({"url":")" + kLab + R"(/"})";
  // Each unreadable kind is laid with usable content and the size cap. run_bounded requires the
  // launch to return rather than block on the path, and it must still produce no configuration.
  for (const auto kind : test_files::kAllUnreadable) {
    SCOPED_TRACE(test_files::name(kind));
    test_files::lay(path, kind, auth::kMaxLocalPilotBytes, usable);
    std::optional<AuthConfig> config;
    const auto outcome = test_files::run_bounded([&] { config = launch({}); }, {path});
    EXPECT_EQ(outcome, test_files::Outcome::Returned);
    EXPECT_FALSE(config.has_value());
  }
  // The same file padded to exactly the cap is still read.
  test_files::lay(path, test_files::Unreadable::OverCap, auth::kMaxLocalPilotBytes - 1, usable);
  // At this size the file must be read and produce a configuration, so the cap itself separates
  // accepted from refused sizes.
  ASSERT_TRUE(launch({}).has_value());
}

}  // namespace
