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
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/testing.h"
#include "platform/json/json.h"
#include "selvan/build_config.h"
#include "updates/check.h"
#include "updates/commands.h"

// The spawned node process gets this environment, so the proxy variables unset in SetUpTestSuite
// are already gone for it as well.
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
    // Both pipes are close-on-exec, so node keeps only the copies dup2 puts on its stdin and
    // stdout. A duplicated descriptor does not carry the flag, so those copies survive the exec.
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
    // The parent keeps only the write end of the child's stdin and the read end of its stdout. If
    // it still held out[1], line() would never reach EOF when node exits early and would block
    // instead.
    close(in[0]);
    close(out[1]);
    if (rc != 0) return false;
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    // line() blocks until the ready line arrives. If node dies first, EOF yields an empty string,
    // the parse fails and start returns false.
    auto ready = platform::json::parse(line());
    if (!ready || !ready->contains("port") || !ready->contains("proxy")) return false;
    port_ = (*ready)["port"].get<int>();
    proxy_port_ = (*ready)["proxy"].get<int>();
    return true;
  }

  // Closing stdin comes first because that is what makes the server exit. Calling waitpid while
  // `to_` was still open would wait forever.
  ~ManifestServer() {
    if (to_ != nullptr) fclose(to_);  // the server ends when its stdin closes
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  // A plain HTTP proxy that tunnels every CONNECT to the stand-in.
  int proxy_port() const { return proxy_port_; }

  // Queues the answer to the next request; `chunked` sends the body without a length.
  void answer(int status, const std::string& body, platform::json::Value headers = platform::json::Value::object(),
              bool stall = false, bool chunked = false) {
    // Commands and replies go in lockstep, one JSON line each. Any reply other than exactly
    // {"ok":true} fails the current case, and a missing reply leaves the next line() out of step.
    platform::json::Value a = {
        {"status", status}, {"headers", headers}, {"body", body}, {"stall", stall}, {"chunked", chunked}};
    send(platform::json::Value{{"answer", a}});
    EXPECT_EQ(line(), "{\"ok\":true}");
  }

  // The requests received since the last call.
  platform::json::Value requests() {
    // The reply is a JSON array of request objects with "method", "path" and "headers". If it does
    // not parse, an empty array comes back, so the callers' size checks fail rather than crash.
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
  // line() reads up to the newline and drops it. At EOF it returns whatever it has read so far,
  // possibly nothing.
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
  int proxy_port_ = 0;
};

// Certificates and the fake app bundle are made here, under the build tree, and shared by every
// case.
const fs::path kWork = fs::path(SELVAN_BINARY_DIR) / "test-tmp" / "updates-integration";

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The update client honours proxy variables; none may stand between it and the stand-in.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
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
    // Contents/Info.plist sits two levels above Contents/MacOS/selvan. Its CFBundleVersion 57 is
    // the installed build the manifest's build is compared against.
    std::ofstream(bundle_executable().parent_path().parent_path() / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleVersion</key><string>57</string></dict></plist>\n";
  }
  // The route is cleared before the server goes, so no later request is steered to a dead port.
  static void TearDownTestSuite() {
    platform::http::testing::clear_route();
    delete server_;
    server_ = nullptr;
  }
  // Draining the log here means each case counts only the requests it made itself.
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
    bool chunked = false;
  };
  // The JSON here is 29 bytes long, so 4067 trailing spaces make the body exactly 4096 bytes.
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
      // Without a length the cap is found while reading, not from the head.
      {"4096 bytes without a length", 200, padded_4096, "1.3.2 (3)", json_headers(), true},
      {"4097 bytes without a length", 200, padded_4096 + " ", std::nullopt, json_headers(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->answer(c.status, c.body, c.headers, false, c.chunked);
    // The first argument false picks the Mac channel. Each case must make exactly one GET to the
    // arm64 manifest, with no authorization or cookie header.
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

// The file name comes from the manifest's version and build: 1.3.1 with build 58 gives
// Selvan-1.3.1-build58-arm64.dmg.
TEST_F(UpdateCheck, DownloadAddressOfAnOffer) {
  server_->answer(200, R"({"version":"1.3.1","build":58})", json_headers());
  auto offer = updates::check(false, *Version::parse("1.3.1"), bundle_executable());
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->download_url.href(),
            "https://" + std::string(build_config::web_host) + "/desktop/mac/Selvan-1.3.1-build58-arm64.dmg");
}

// With no bundle there is no installed build to compare. So 1.3.1 build 58 is not offered against
// 1.3.1, while 1.3.2 still is.
TEST_F(UpdateCheck, WithoutABundleBuildAnEqualVersionIsNeverOffered) {
  server_->answer(200, R"({"version":"1.3.1","build":58})", json_headers());
  EXPECT_FALSE(updates::check(false, *Version::parse("1.3.1"), std::nullopt).has_value());
  server_->answer(200, R"({"version":"1.3.2","build":1})", json_headers());
  EXPECT_TRUE(updates::check(false, *Version::parse("1.3.1"), std::nullopt).has_value());
}

// Exactly one logged request shows the Location was never fetched.
TEST_F(UpdateCheck, RedirectIsAnAnswerNotFollowed) {
  // The fallback answer behind the redirect would be an offer if the client followed it.
  platform::json::Value headers = {{"location", "https://" + std::string(build_config::web_host) + "/next.json"}};
  server_->answer(302, "", headers);
  EXPECT_FALSE(updates::check(false, *Version::parse("1.3.1"), bundle_executable()).has_value());
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Passing true picks the Windows channel. Its label is the bare version and its file is the x64
// .exe. A manifest carrying a build gives no offer on this channel.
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

// Unlike the sign-in requests, the manifest request keeps the environment's proxy.
TEST_F(UpdateCheck, GoesThroughTheEnvironmentsProxy) {
  // The proxy is set just for this one call and unset at once, so later cases go direct. The log
  // then holds the CONNECT followed by the tunnelled GET.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server_->proxy_port());
  setenv("https_proxy", proxy.c_str(), 1);
  server_->answer(200, R"({"version":"1.3.2","build":3})", json_headers());
  auto offer = updates::check(false, *Version::parse("1.3.1"), bundle_executable());
  unsetenv("https_proxy");
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->label, "1.3.2 (3)");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "CONNECT");
  EXPECT_EQ(requests[1]["path"], "/desktop/mac/tarn-latest-arm64.json");
}

// The check command with its own check, not a scripted one: only the shell page of the production
// build makes the request; the others answer null without one.
TEST_F(UpdateCheck, CheckCommandAsksTheServiceOnlyForTheShellOfTheProductionBuild) {
  // `requests` is how many manifest requests the case expects, either 0 or 1. `answer` is the
  // exact JSON payload the command replies with.
  struct Case {
    std::string label;
    bool production;
    std::string answer;
    std::size_t requests;
  };
  const Case cases[] = {
      {"shell", true, "\"1.3.2 (3)\"", 1},
      {"shell", false, "null", 0},
      {"server", true, "null", 0},
      {"computer", true, "null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + (c.production ? " production" : " test build"));
    // Queued only where a request is due: an unexpected request gets the stand-in's fallback offer.
    if (c.requests > 0) server_->answer(200, R"({"version":"1.3.2","build":3})", json_headers());
    // The layout callback records the visibility flag each time it fires. A case with one request
    // expects a single true; a case with none expects no calls at all.
    auto state = std::make_shared<updates::Updates>();
    std::vector<bool> layouts;
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answered = promise->get_future();
    {
      // The command runs on this runtime with one worker. Leaving the block destroys the runtime,
      // and the code relies on that finishing the command first.
      platform::pool::Runtime runtime(1, 1);
      updates::desktop_check_update(
          c.label, state, c.production, *Version::parse("1.3.1"), runtime,
          [&layouts, state] { layouts.push_back(state->visible()); },
          platform::shell::Responder("desktop_check_update", [promise](bool ok, std::string payload) {
            promise->set_value({ok, std::move(payload)});
          }));
    }  // the runtime finishes the command before it goes
    // A zero wait only checks readiness. A future that is not yet ready means the command never
    // answered before its runtime ended.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto [ok, payload] = answered.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(payload, c.answer);
    EXPECT_EQ(state->visible(), c.requests > 0);
    EXPECT_EQ(layouts, std::vector<bool>(c.requests, true));
    EXPECT_EQ(server_->requests().size(), c.requests);
  }
}
