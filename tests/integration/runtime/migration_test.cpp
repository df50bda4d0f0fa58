// The migration of an earlier profile as the application runs it: a driver process stands in for
// the application around one real launch, on a profile large enough that the end of a desktop
// session (SIGTERM to every process of it) can come while the script copies.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "integration/runtime/children.h"
#include "lib/command.h"
#include "unit/runtime/kit_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using selvan_runtime::Child;
using selvan_runtime::Command;
using selvan_runtime::ProcessGroup;
using selvan_runtime::Stdio;
using test_children::eventually;
using test_children::living_processes;

namespace {

const fs::path kBuiltKit = fs::path(SELVAN_BINARY_DIR) / "fixtures/core-kit";
const fs::path kPresentation = fs::path(SELVAN_BINARY_DIR) / "resources/dsh-presentation";

// An earlier profile of about 35 MB: many small chat files and a few large attachments.
void write_large_profile(const fs::path& profile) {
  const std::string chat(4096, 'c');
  for (int folder = 0; folder < 30; ++folder) {
    const fs::path session = profile / "sessions" / ("session-" + std::to_string(folder));
    for (int file = 0; file < 80; ++file) {
      runtime_kit::write_file(session / ("message-" + std::to_string(file) + ".json"),
                              std::to_string(folder) + "/" + std::to_string(file) + chat);
    }
    runtime_kit::write_file(session / "session.lock", "held by the earlier version");
  }
  for (int file = 0; file < 6; ++file) {
    runtime_kit::write_file(profile / "attachments" / ("picture-" + std::to_string(file) + ".png"),
                            std::string(4 << 20, static_cast<char>('a' + file)));
  }
  runtime_kit::write_file(profile / "storages/workspace.json", R"({"workspaces":[]})");
}

// Whether the DSH home holds everything the migration carries over, and nothing of it missing.
::testing::AssertionResult complete(const fs::path& profile, const fs::path& home) {
  std::size_t expected = 0;
  for (const char* tree : {"sessions", "attachments"}) {
    for (const auto& entry : fs::recursive_directory_iterator(profile / tree)) {
      if (!entry.is_regular_file() || entry.path().filename() == "session.lock") continue;
      ++expected;
      const fs::path copy = home / fs::relative(entry.path(), profile);
      if (runtime_kit::read_file(copy) != runtime_kit::read_file(entry.path())) {
        return ::testing::AssertionFailure() << copy << " is missing or differs";
      }
    }
  }
  std::size_t found = 0;
  for (const char* tree : {"sessions", "attachments"}) {
    for (const auto& entry : fs::recursive_directory_iterator(home / tree)) found += entry.is_regular_file();
  }
  if (found != expected) return ::testing::AssertionFailure() << found << " files instead of " << expected;
  if (runtime_kit::read_file(home / "storages/workspace.json") != R"({"workspaces":[]})") {
    return ::testing::AssertionFailure() << "no workspace list";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> staging_folders(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".dsh-migration-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A staging folder other than `known` that has begun to fill.
std::optional<std::string> filling_staging_folder(const fs::path& folder, const std::set<std::string>& known = {}) {
  for (const auto& name : staging_folders(folder)) {
    std::error_code ignored;
    if (!known.contains(name) && !fs::is_empty(folder / name / "sessions", ignored) && !ignored) return name;
  }
  return std::nullopt;
}

// The launch driver in a process group of its own, which it shares with the migration it runs,
// as an application shares its desktop session with its children.
class Launch {
 public:
  Launch(const fs::path& root, const fs::path& profile) {
    Command command(SELVAN_LAUNCH_DRIVER);
    command.arg((root / "data").string()).arg((root / "resources").string()).arg(kBuiltKit.string());
    command.arg(profile.string());
    if (const char* path = std::getenv("PATH")) command.set_env("PATH", path);
    auto child = selvan_runtime::spawn_child(command, Stdio::Null, Stdio::Pipe, ProcessGroup::Own);
    if (child.ok()) {
      child_.emplace(std::move(*child));
      output_ = child_->take_stdout();
    }
  }
  ~Launch() {
    if (child_) end(SIGKILL);
    if (output_ >= 0) ::close(output_);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  bool started() const { return child_.has_value(); }

  // The next line of output, or nothing when the driver ends or the limit passes first.
  std::optional<std::string> line(std::chrono::milliseconds limit = 120s) { return lines_.next(output_, limit); }

  // The signal to every process of the group, and the driver reaped; the rest of the group
  // (the migration) is waited for too, so that what it leaves is all there is.
  void end(int signal) {
    const int group = child_->pid();
    ::kill(-group, signal);
    (void)child_->wait();
    child_.reset();
    EXPECT_TRUE(eventually([&] { return living_processes(group).empty(); }, 30s));
  }

 private:
  std::optional<Child> child_;
  int output_ = -1;
  test_children::Lines lines_;
};

struct Migration : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBuiltKit)) << "build the target core_kit";
    fs::create_directories(dir.path() / "resources");
    fs::create_symlink(kPresentation, dir.path() / "resources/dsh-presentation");
    write_large_profile(profile);
  }

  runtime_kit::TempDir dir{"selvan-migration"};
  const fs::path profile = dir.path() / "legacy";
  const fs::path data = dir.path() / "data";
  const fs::path home = data / "dsh";
};

}  // namespace

TEST_F(Migration, ASessionEndedDuringTheCopyLeavesNothingThatOutlivesTheNextStart) {
  {
    Launch interrupted(dir.path(), profile);
    ASSERT_TRUE(interrupted.started());
    ASSERT_EQ(interrupted.line(), "launching");
    ASSERT_TRUE(eventually([&] { return filling_staging_folder(data).has_value(); }, 60s));
    interrupted.end(SIGTERM);
  }
  // What the interrupted migration left: its staging folder, and no DSH home.
  ASSERT_EQ(staging_folders(data).size(), 1u);
  ASSERT_FALSE(fs::exists(home));

  Launch next(dir.path(), profile);
  ASSERT_TRUE(next.started());
  EXPECT_EQ(next.line(), "launching");
  const auto ready = next.line();
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(no line)");
  EXPECT_TRUE(complete(profile, home));
  EXPECT_EQ(staging_folders(data), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home / "sessions/session-0/session.lock"));
}

// What an earlier version left beside a home that a later migration made goes at the next start.
TEST_F(Migration, AStagingFolderLeftBesideAMadeHomeGoesAtTheNextStart) {
  runtime_kit::write_file(home / "sessions/session-0/message-0.json", "migrated long ago");
  runtime_kit::write_file(data / ".dsh-migration-Kq3x9Z/attachments/picture-0.png", "half");
  Launch next(dir.path(), profile);
  ASSERT_TRUE(next.started());
  EXPECT_EQ(next.line(), "launching");
  const auto ready = next.line();
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(no line)");
  EXPECT_EQ(staging_folders(data), std::vector<std::string>{});
  EXPECT_EQ(runtime_kit::read_file(home / "sessions/session-0/message-0.json"), "migrated long ago");
}

TEST_F(Migration, TwoAtOnceLeaveOneCompleteHomeAndClearWhatAnEarlierOneLeft) {
  const std::string left = ".dsh-migration-Kq3x9Z";  // a migration killed long ago
  runtime_kit::write_file(data / left / "sessions/session-0/message-0.json", "half");

  Launch first(dir.path(), profile);
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.line(), "launching");
  // The second starts while the first copies.
  ASSERT_TRUE(eventually([&] { return filling_staging_folder(data, {left}).has_value(); }, 60s));
  Launch second(dir.path(), profile);
  ASSERT_TRUE(second.started());
  ASSERT_EQ(second.line(), "launching");

  for (Launch* launch : {&first, &second}) {
    const auto ready = launch->line();
    EXPECT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(no line)");
  }
  EXPECT_TRUE(complete(profile, home));
  EXPECT_EQ(staging_folders(data), std::vector<std::string>{});
}
