// The update check against a real HTTPS stand-in of the release files on loopback, reached under
// the service's own host name through the HTTP client's test route.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/http/testing.h"
#include "platform/json/json.h"
#include "selvan/build_config.h"
#include "updates/check.h"

extern char** environ;

namespace fs = std::filesystem;
using platform::semver::Version;

namespace {

// The node process of manifest_server.mjs with a pipe to its stdin and one from its stdout.
class ManifestServer {
 public:
  bool start(const fs::path& cert_dir) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(SELVAN_SOURCE_DIR) + "/tests/integration/updates/manifest_server.mjs";
    const std::string dir = cert_dir.string();
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>(dir.c_str()),
                    nullptr};
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) return false;
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    auto ready = platform::json::parse(line());
    if (!ready || !ready->contains("port")) return false;
    port_ = (*ready)["port"].get<int>();
    return true;
  }

  ~ManifestServer() {
    if (to_ != nullptr) fclose(to_);  // the server ends when its stdin closes
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }

  // Queues the answer to the next request.
  void answer(int status, const std::string& body, platform::json::Value headers = platform::json::Value::object(),
              bool stall = false) {
    platform::json::Value a = {{"status", status}, {"headers", headers}, {"body", body}, {"stall", stall}};
    send(platform::json::Value{{"answer", a}});
    EXPECT_EQ(line(), "{\"ok\":true}");
  }

  // The requests received since the last call.
  platform::json::Value requests() {
    send(platform::json::Value{{"log", true}});
    auto value = platform::json::parse(line());
    EXPECT_TRUE(value.ok());
    return value ? *value : platform::json::Value::array();
  }

 private:
  void send(const platform::json::Value& command) {
    const std::string text = platform::json::write_compact(command) + "\n";
    fwrite(text.data(), 1, text.size(), to_);
    fflush(to_);
  }
  std::string line() {
    std::string text;
    int c;
    while ((c = fgetc(from_)) != EOF && c != '\n') text.push_back(static_cast<char>(c));
    return text;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int port_ = 0;
};

const fs::path kWork = fs::path(SELVAN_BINARY_DIR) / "test-tmp" / "updates-integration";

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The update client honours proxy variables; none may stand between it and the stand-in.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    const std::string certs = (kWork / "tls").string();
    const std::string command = "'" + std::string(SELVAN_SOURCE_DIR) + "/tests/support/tls/make-test-certs.sh' '" +
                                certs + "' '" + std::string(build_config::web_host) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto server = std::make_unique<ManifestServer>();
    ASSERT_TRUE(server->start(kWork / "tls"));
    server_ = server.release();
    platform::http::testing::set_route(
        {(kWork / "tls" / "ca.pem").string(), {{std::string(build_config::web_host), 443, "127.0.0.1", server_->port()}},
         std::nullopt});

    // A bundle whose Info.plist says build 57.
    fs::create_directories(bundle_executable().parent_path());
    std::ofstream(bundle_executable().parent_path().parent_path() / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleVersion</key><string>57</string></dict></plist>\n";
  }
  static void TearDownTestSuite() {
    platform::http::testing::clear_route();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    (void)server_->requests();  // forget earlier cases
  }

  static fs::path bundle_executable() { return kWork / "Selvan.app/Contents/MacOS/selvan"; }

  static ManifestServer* server_;
};
ManifestServer* UpdateCheck::server_ = nullptr;

platform::json::Value json_headers() { return {{"content-type", "application/json"}}; }

}  // namespace

TEST_F(UpdateCheck, ManifestsOfTheMacChannel) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> label;
    platform::json::Value headers = json_headers();
  };
  const std::string padded_4096 = [] {
    std::string body = R"({"version":"1.3.2","build":3})";
    return body + std::string(4096 - body.size(), ' ');
  }();
  const Case cases[] = {
      {"same version and build", 200, R"({"version":"1.3.1","build":57})", std::nullopt},
      {"same version, newer build", 200, R"({"version":"1.3.1","build":58})", "1.3.1 (58)"},
      {"newer version, lower build", 200, R"({"version":"1.3.2","build":3})", "1.3.2 (3)"},
      {"older version", 200, R"({"version":"1.3.0","build":99})", std::nullopt},
      {"pre-release", 200, R"({"version":"1.4.0-beta.1","build":99})", std::nullopt},
      {"build metadata", 200, R"({"version":"1.4.0+7","build":99})", std::nullopt},
      {"no build", 200, R"({"version":"1.4.0"})", std::nullopt},
      {"build zero", 200, R"({"version":"1.4.0","build":0})", std::nullopt},
      {"build null", 200, R"({"version":"1.4.0","build":null})", std::nullopt},
      {"leading v", 200, R"({"version":"v1.3.2","build":3})", std::nullopt},
      {"extra keys", 200, R"({"notes":"новое","version":"1.3.2","build":3,"size":1})", "1.3.2 (3)"},
      {"array form", 200, R"(["1.3.2",3])", "1.3.2 (3)"},
      {"key twice", 200, R"({"version":"1.3.2","build":3,"build":4})", std::nullopt},
      {"not modified", 304, "", std::nullopt},
      {"server error", 500, R"({"version":"1.3.2","build":3})", std::nullopt},
      {"4096 bytes", 200, padded_4096, "1.3.2 (3)"},
      {"4097 bytes", 200, padded_4096 + " ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->answer(c.status, c.body, c.headers);
    auto offer = updates::check(false, *Version::parse("1.3.1"), bundle_executable());
    ASSERT_EQ(offer.has_value(), c.label.has_value());
    if (offer) {
      EXPECT_EQ(offer->label, *c.label);
    }
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/desktop/mac/tarn-latest-arm64.json");
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    EXPECT_FALSE(requests[0]["headers"].contains("cookie"));
  }
}

TEST_F(UpdateCheck, DownloadAddressOfAnOffer) {
  server_->answer(200, R"({"version":"1.3.1","build":58})", json_headers());
  auto offer = updates::check(false, *Version::parse("1.3.1"), bundle_executable());
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->download_url.href(),
            "https://" + std::string(build_config::web_host) + "/desktop/mac/Selvan-1.3.1-build58-arm64.dmg");
}

TEST_F(UpdateCheck, WithoutABundleBuildAnEqualVersionIsNeverOffered) {
  server_->answer(200, R"({"version":"1.3.1","build":58})", json_headers());
  EXPECT_FALSE(updates::check(false, *Version::parse("1.3.1"), std::nullopt).has_value());
  server_->answer(200, R"({"version":"1.3.2","build":1})", json_headers());
  EXPECT_TRUE(updates::check(false, *Version::parse("1.3.1"), std::nullopt).has_value());
}

TEST_F(UpdateCheck, RedirectIsAnAnswerNotFollowed) {
  // The fallback answer behind the redirect would be an offer if the client followed it.
  platform::json::Value headers = {{"location", "https://" + std::string(build_config::web_host) + "/next.json"}};
  server_->answer(302, "", headers);
  EXPECT_FALSE(updates::check(false, *Version::parse("1.3.1"), bundle_executable()).has_value());
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(UpdateCheck, WindowsChannel) {
  server_->answer(200, R"({"version":"1.3.2"})", json_headers());
  auto offer = updates::check(true, *Version::parse("1.3.1"), bundle_executable());
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->label, "1.3.2");
  EXPECT_EQ(offer->download_url.href(),
            "https://" + std::string(build_config::web_host) + "/desktop/win/Selvan-1.3.2-win-x64.exe");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/desktop/win/tarn-latest-x64.json");

  server_->answer(200, R"({"version":"1.3.2","build":3})", json_headers());
  EXPECT_FALSE(updates::check(true, *Version::parse("1.3.1"), bundle_executable()).has_value());
}

TEST_F(UpdateCheck, NoServerGivesNoOffer) {
  platform::http::testing::set_route(
      {(kWork / "tls" / "ca.pem").string(), {{std::string(build_config::web_host), 443, "127.0.0.1", 1}}, std::nullopt});
  EXPECT_FALSE(updates::check(false, *Version::parse("1.3.1"), bundle_executable()).has_value());
  platform::http::testing::set_route(
      {(kWork / "tls" / "ca.pem").string(), {{std::string(build_config::web_host), 443, "127.0.0.1", server_->port()}},
       std::nullopt});
}

// Waits out the real 8-second limit once: the stand-in sends the head and never the body.
TEST_F(UpdateCheck, StalledServerTimesOutWithNoOffer) {
  server_->answer(200, "", json_headers(), /*stall=*/true);
  EXPECT_FALSE(updates::check(false, *Version::parse("1.3.1"), bundle_executable()).has_value());
}
