// The state step and the shutdown with real agent cores: Node.js children of the stand-in core
// kit, launched by the real launch sequence on "dsh-start" threads.
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "desktop/events.h"
#include "desktop/step.h"
#include "integration/runtime/children.h"
#include "support/fake_shell/fake_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace desktop;
using platform::shell::RunEvent;

// Built by the core_kit target; SetUp fails the test at once when this directory is missing.
const fs::path kBuiltKit = fs::path(SELVAN_BINARY_DIR) / "fixtures/core-kit";
const fs::path kPresentation = fs::path(SELVAN_BINARY_DIR) / "resources/dsh-presentation";

// Owns a fresh directory made by mkdtemp and removes it, with everything in it, when the fixture
// is destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/selvan-desktop-core-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The signed-in gateway that the fixture's Ready access carries, so the first step can go straight
// to launching the core.
auth::Gateway gateway() {
  auth::Gateway g;
  g.key = "sk-test-key";
  g.base_url = "https://gateway.selvan.ru/v1";
  g.models = {{"ds-chat", "DeepSeek Chat"}};
  g.expires_at = "2030-01-01T00:00:00Z";
  g.device_id = "device";
  g.device_token = "sdt_token";
  return g;
}

// Each test gets its own temp directory, a fake application with one window named "shell", and a
// Desktop managed by that application. The run callback fulfils ended when shutdown has been
// requested.
struct CoreFixture : ::testing::Test {
  TempDir dir;
  fake_shell::FakeApplication app;
  // Initialised from app, which is declared just above; members initialise in declaration order,
  // so moving this line above app would break it.
  std::shared_ptr<fake_shell::FakeWindow> window = app.add_window("shell");
  std::shared_ptr<Desktop> desktop;
  std::promise<void> ended;

  void SetUp() override {
    // Stops before any launch is tried without the runtime.
    ASSERT_TRUE(fs::exists(kBuiltKit)) << "build the target core_kit";
    fs::create_directories(dir.path() / "resources");
    // The config reads resources from the temp directory, so the built presentation is linked in
    // rather than copied.
    fs::create_symlink(kPresentation, dir.path() / "resources/dsh-presentation");
    ::setenv("SELVAN_DESKTOP_PREVIEW_RUNTIME", kBuiltKit.c_str(), 1);
    // The preview runtime variable is set only around from_resources, which is where it points the
    // config at the built kit. Unsetting it right after keeps it out of later tests.
    auto config = runtime::RuntimeConfig::from_resources(dir.path() / "data/runtime-preview", dir.path() / "resources",
                                                         std::nullopt, std::nullopt, false);
    ::unsetenv("SELVAN_DESKTOP_PREVIEW_RUNTIME");
    Inner inner;
    // Access starts Ready with an authenticated gateway, so the first step can begin launching the
    // core.
    inner.access = Access{Access::Ready{auth::Authenticated{gateway(), std::nullopt, platform::uuid::Uuid::v4()}}};
    // The closing flag handed over here is what a launch still in progress sees during quit, as in
    // the second test.
    desktop = std::make_shared<Desktop>(std::move(inner), platform::channel::ClosingFlag(),
                                        std::make_shared<const runtime::RuntimeConfig>(std::move(config)),
                                        *platform::url::Url::parse("http://127.0.0.1:3000/app"), nullptr,
                                        dir.path() / "data/appearance", legacy::Preferences{}, Work{});
    // The application holds the shared Desktop as managed state, so on_run_event can reach it.
    app.state().manage(desktop);
    // Every run event goes to on_run_event first, and only then may ended be fulfilled.
    app.run([this](platform::shell::Application& a, RunEvent& event) {
      on_run_event(a, event);
      // A held request or a nonzero code leaves ended unset, so quit_and_wait keeps waiting for an
      // exit request that is not held.
      if (auto* request = std::get_if<RunEvent::ExitRequested>(&event.kind); request && !request->held && request->code == 0) {
        ended.set_value();
      }
    });
  }

  // One poll, made the way the page in the "shell" window makes it.
  StepResult step() { return update(*desktop, StepCaller{"shell", *window, nullptr}, std::nullopt, false); }

  // Asks as the page does until the launch has an outcome.
  Snapshot step_until_started() {
    auto answer = step();
    while (answer.ok() && answer->phase == "starting") answer = step();
    // On failure this returns an empty Snapshot, so the caller's phase check fails instead of
    // reading a missing value.
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? answer.value() : Snapshot{};
  }

  // Requests exit code 0, waits for the run callback to see the unheld request, then spins until
  // the application reports an exit status. As a result, children are inspected only after
  // shutdown has finished.
  void quit_and_wait() {
    auto done = ended.get_future();
    app.exit(0);
    done.wait();
    while (!app.exit_status()) std::this_thread::yield();
  }
};

// Polls until the launch ends, expects the core in a "computer" webview on a loopback URL that
// carries a token, then expects the quit to leave no child.
TEST_F(CoreFixture, ARunningCoreIsShownAndQuittingLeavesNoProcess) {
  const auto shown = step_until_started();
  ASSERT_EQ(shown.phase, "visible") << shown.detail.value_or("");
  auto pane = window->fake_webview("computer");
  ASSERT_NE(pane, nullptr);
  // rfind from position 0 returns 0 only when the URL starts with the loopback prefix.
  EXPECT_EQ(pane->spec().url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(pane->spec().url.find("/?token="), std::string::npos);
  // A child must exist while the core runs, otherwise the empty check after quitting would prove
  // nothing.
  EXPECT_FALSE(test_children::children().empty());

  quit_and_wait();
  EXPECT_TRUE(test_children::children().empty());
}

TEST_F(CoreFixture, QuittingDuringTheLaunchLeavesNoProcess) {
  // The first step only starts the launch, so quitting right away shuts down while the launch
  // thread is still running.
  ASSERT_EQ(step()->phase, "starting");
  quit_and_wait();
  // The launch sees the closing flag, or its late result is dropped by its thread: either way the
  // child is killed and reaped.
  while (!test_children::children().empty()) std::this_thread::yield();
  // Reached only once every child is gone; a leaked child makes this test hang rather than fail.
  SUCCEED();
}

}  // namespace
