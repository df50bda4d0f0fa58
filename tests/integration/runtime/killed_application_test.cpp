// An application killed with SIGKILL leaves no agent core and no tool of it behind, at whatever
// moment of the launch it dies. A small driver process stands in for the application: it runs
// the real launch against the stand-in core kit, whose core starts one tool; the test kills the
// driver and watches /proc.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "integration/runtime/children.h"
#include "lib/command.h"
#include "platform/json/json.h"
#include "unit/runtime/kit_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using selvan_runtime::Child;
using selvan_runtime::Command;
using selvan_runtime::Stdio;
using test_children::alive;
using test_children::eventually;
using test_children::living_processes;
using test_children::process_state;

namespace {

const fs::path kBuiltKit = fs::path(SELVAN_BINARY_DIR) / "fixtures/core-kit";
const fs::path kPresentation = fs::path(SELVAN_BINARY_DIR) / "resources/dsh-presentation";

// The launch driver on its own folders, with its standard output read line by line.
class Driver {
 public:
  explicit Driver(const fs::path& root) : data_(root / "data") {
    fs::create_directories(root / "resources");
    fs::create_symlink(kPresentation, root / "resources/dsh-presentation");
    runtime_kit::write_file(data_ / "dsh/stand-in-tool", "serve");
    Command command(SELVAN_LAUNCH_DRIVER);
    command.arg(data_.string()).arg((root / "resources").string()).arg(kBuiltKit.string());
    if (const char* path = std::getenv("PATH")) command.set_env("PATH", path);
    auto child = selvan_runtime::spawn_child(command, Stdio::Null, Stdio::Pipe);
    if (child.ok()) {
      child_.emplace(std::move(*child));
      output_ = child_->take_stdout();
    }
  }
  ~Driver() {
    if (child_) {
      kill();
    }
    if (output_ >= 0) ::close(output_);
  }

  bool started() const { return child_.has_value(); }

  // The next line of output, or nothing when the driver ends or the limit passes first.
  std::optional<std::string> line(std::chrono::milliseconds limit = 30s) { return lines_.next(output_, limit); }

  // SIGKILL, then reaped: the way an application that is killed ends.
  void kill() {
    ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
    (void)child_->wait();
    child_.reset();
  }

  // The ids the stand-in core recorded once it started its tool.
  std::optional<std::pair<int, int>> core_and_tool() const {
    auto record = platform::json::parse(runtime_kit::read_file(data_ / "dsh/stand-in-tool.json"));
    if (!record.ok()) return std::nullopt;
    return std::pair((*record)["core"].get<int>(), (*record)["tool"].get<int>());
  }

 private:
  fs::path data_;
  std::optional<Child> child_;
  int output_ = -1;
  test_children::Lines lines_;
};

// Every process the launch left: of the core's process group when the core recorded itself,
// and any working in the launch's folders (the core and its tools work in the workspace).
std::set<int> left_behind(const Driver& driver, const fs::path& root) {
  auto ids = driver.core_and_tool();
  return living_processes(ids ? std::optional<int>(ids->first) : std::nullopt, root);
}

// Each process as its id, state and command line, for a failure message.
std::string described(const std::set<int>& ids) {
  std::string text;
  for (int id : ids) {
    std::string command = runtime_kit::read_file("/proc/" + std::to_string(id) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    const auto state = test_children::process_state(id);
    text += std::to_string(id) + " (" + (state ? std::string(1, state->state) : "?") + ") " + command + "; ";
  }
  return text;
}

}  // namespace

TEST(KilledApplication, CoreServingAToolEndsWithIt) {
  ASSERT_TRUE(fs::exists(kBuiltKit)) << "build the target core_kit";
  runtime_kit::TempDir dir("selvan-killed");
  Driver driver(dir.path());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.line(), "launching");
  const auto ready = driver.line();
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("(no line)");
  const auto ids = driver.core_and_tool();
  ASSERT_TRUE(ids);
  const auto [core, tool] = *ids;
  EXPECT_EQ(std::to_string(core), ready->substr(6));
  ASSERT_TRUE(alive(tool));
  EXPECT_EQ(process_state(core)->group, core);
  EXPECT_EQ(process_state(tool)->group, core);

  driver.kill();
  EXPECT_TRUE(eventually([&] { return !alive(core) && !alive(tool) && left_behind(driver, dir.path()).empty(); }));
  for (int id : left_behind(driver, dir.path())) ::kill(id, SIGKILL);
}

TEST(KilledApplication, NoCoreProcessOutlivesItAtAnyMomentOfTheLaunch) {
  ASSERT_TRUE(fs::exists(kBuiltKit)) << "build the target core_kit";
  // The first milliseconds after the driver says it begins the launch hold the kit look-up,
  // the presentation copy and the spawn; Node.js then starts and watches its input, loads the
  // kit's modules and seeds the settings, the core starts its tool and serves, and about a
  // second later (the settle delay) the launch is ready, the moment the test above takes.
  // No delay: as soon as the driver has started.
  std::vector<std::optional<std::chrono::milliseconds>> moments = {std::nullopt};
  for (int ms : {0, 2, 5, 10, 20, 35, 55, 80, 120, 170, 240, 330, 450, 600, 800, 1050, 1300})
    moments.push_back(std::chrono::milliseconds(ms));

  for (const auto& moment : moments) {
    SCOPED_TRACE(moment ? std::to_string(moment->count()) + " ms into the launch" : "as the driver starts");
    runtime_kit::TempDir dir("selvan-killed");
    Driver driver(dir.path());
    ASSERT_TRUE(driver.started());
    if (moment) {
      ASSERT_EQ(driver.line(), "launching");
      std::this_thread::sleep_for(*moment);
    }
    driver.kill();
    EXPECT_TRUE(eventually([&] { return left_behind(driver, dir.path()).empty(); }, 3s))
        << "left behind: " << described(left_behind(driver, dir.path()));
    for (int id : left_behind(driver, dir.path())) ::kill(id, SIGKILL);
  }
}
