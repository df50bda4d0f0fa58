// The window placement store against the recording window-shell fake and a temporary folder.
#include "window_state/window_state.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_shell/fake_shell.h"
#include "support/files/unreadable.h"
#include "window_state/settle.h"

namespace window_state {
// Frames in failure messages as x,y widthxheight.
void PrintTo(const Frame& frame, std::ostream* out) {
  *out << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
}
}  // namespace window_state

namespace {

using window_state::Frame;
using window_state::Mode;
using window_state::Placement;
using window_state::WindowState;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/selvan-window-state-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WindowJson, ReadsTheWrittenFormAndRefusesWholeFilesWithAnyBadPart) {
  const Frame frame{10, -20, 800, 600};
  struct Case {
    const char* text;
    std::optional<Placement> expected;
  };
  const Case cases[] = {
      {R"({"frame":{"x":10,"y":-20,"width":800,"height":600},"mode":"normal"})", Placement{frame, Mode::Normal}},
      {R"({"frame":null,"mode":"fullscreen"})", Placement{std::nullopt, Mode::Fullscreen}},
      {R"({"mode":"maximized"})", Placement{std::nullopt, Mode::Maximized}},
      {" {\"mode\":\"normal\",\"other\":[1,2]} \n", Placement{std::nullopt, Mode::Normal}},
      {R"({"frame":{"x":10,"y":-20,"width":800,"height":600,"z":1},"mode":{"maximized":null}})",
       Placement{frame, Mode::Maximized}},
      {R"([[10,-20,800,600],"normal"])", Placement{frame, Mode::Normal}},
      {R"([null,"fullscreen"])", Placement{std::nullopt, Mode::Fullscreen}},
      // The frame alone is not enough: without a usable mode the whole file is ignored.
      {R"({"frame":{"x":10,"y":-20,"width":800,"height":600}})", std::nullopt},
      {R"({"frame":null,"mode":"minimized"})", std::nullopt},
      {R"({"frame":null,"mode":"Normal"})", std::nullopt},
      {R"({"frame":{"x":10,"y":-20,"width":-800,"height":600},"mode":"normal"})", std::nullopt},
      {R"({"frame":{"x":2147483648,"y":0,"width":1,"height":1},"mode":"normal"})", std::nullopt},
      {R"({"frame":{"x":0,"y":0,"width":4294967296,"height":1},"mode":"normal"})", std::nullopt},
      {R"({"frame":{"x":0,"y":0,"width":1.5,"height":1},"mode":"normal"})", std::nullopt},
      {R"({"frame":{"x":0,"y":0,"width":1},"mode":"normal"})", std::nullopt},
      {R"({"frame":[1,2,3],"mode":"normal"})", std::nullopt},
      {R"({"mode":"normal","mode":"normal"})", std::nullopt},
      {R"({"mode":{"normal":null,"maximized":null}})", std::nullopt},
      {R"({"mode":{"normal":1}})", std::nullopt},
      {R"({"mode":"normal"} x)", std::nullopt},
      {R"({"mode":"normal"}{})", std::nullopt},
      {R"(["normal"])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Placement::parse(c.text), c.expected);
  }
}

TEST(WindowJson, LoadFallsBackToTheDefaultPlacement) {
  TempDir dir;
  EXPECT_EQ(WindowState::load(dir.path() / "window.json").placement(), Placement{});
  write_file(dir.path() / "window.json", R"({"frame":{"x":1,"y":2,"width":3,"height":4}})");
  EXPECT_EQ(WindowState::load(dir.path() / "window.json").placement(), Placement{});
  write_file(dir.path() / "window.json", R"({"frame":{"x":1,"y":2,"width":3,"height":4},"mode":"maximized"})");
  EXPECT_EQ(WindowState::load(dir.path() / "window.json").placement(),
            (Placement{Frame{1, 2, 3, 4}, Mode::Maximized}));
  // A folder in the file's place cannot be read: the default placement, nothing thrown.
  const auto folder = dir.path() / "folder" / "window.json";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(WindowState::load(folder).placement(), Placement{});
}

// Whatever stands where window.json belongs, the start gets the default placement at once.
TEST(WindowJson, FileThatCannotBeReadGivesTheDefaultPlacementWithoutBlocking) {
  TempDir dir;
  const auto path = dir.path() / "window.json";
  const std::string saved = R"({"frame":{"x":1,"y":2,"width":3,"height":4},"mode":"maximized"})";
  for (const auto kind : test_files::kAllUnreadable) {
    SCOPED_TRACE(test_files::name(kind));
    test_files::lay(path, kind, window_state::kMaxFileBytes, saved);
    std::optional<Placement> loaded;
    const auto outcome = test_files::run_bounded([&] { loaded = WindowState::load(path).placement(); }, {path});
    EXPECT_EQ(outcome, test_files::Outcome::Returned);
    EXPECT_EQ(loaded, Placement{});
  }
  // The same record padded to exactly the cap is still read.
  test_files::lay(path, test_files::Unreadable::OverCap, window_state::kMaxFileBytes - 1, saved);
  EXPECT_EQ(WindowState::load(path).placement(), (Placement{Frame{1, 2, 3, 4}, Mode::Maximized}));
}

TEST(WindowJson, WhatSaveWritesLoadReadsBack) {
  TempDir dir;
  fake_shell::FakeApplication app;
  auto window = app.add_window("shell");
  window->outer_pos = {-1920, 30};
  window->outer = {800, 628};
  window->inner_pos = {-1920, 58};
  window->inner = {800, 600};
  window->fullscreen = false;
  WindowState store(dir.path() / "window.json", Placement{});
  store.save(*window);
  EXPECT_EQ(WindowState::load(dir.path() / "window.json").placement(),
            (Placement{Frame{-1920, 30, 800, 600}, Mode::Normal}));
}

struct WindowFixture : ::testing::Test {
  fake_shell::FakeApplication app;
  std::shared_ptr<fake_shell::FakeWindow> window = app.add_window("shell");
  TempDir dir;
  std::filesystem::path path = dir.path() / "nested" / "window.json";
};

TEST_F(WindowFixture, SaveWritesTheCompactFileWithoutTheTitleBarAndLeavesNoTemporaryFile) {
  // Outer frame 748 high, inner area 28 below the outer top: 720 is stored.
  window->outer_pos = {120, 40};
  window->outer = {1040, 748};
  window->inner_pos = {120, 68};
  window->inner = {1040, 720};
  WindowState store(path, Placement{});
  store.save(*window);
  EXPECT_EQ(read_file(path), R"({"frame":{"x":120,"y":40,"width":1040,"height":720},"mode":"normal"})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST_F(WindowFixture, ClosingWhileMaximizedKeepsTheLastNormalFrame) {
  WindowState store(path, Placement{Frame{5, 6, 700, 500}, Mode::Normal});
  window->maximized = true;
  window->outer = {1280, 800};
  window->inner = {1280, 755};
  store.remember(*window);  // a resize while maximised
  store.save(*window);
  EXPECT_EQ(read_file(path), R"({"frame":{"x":5,"y":6,"width":700,"height":500},"mode":"maximized"})");

  window->maximized = false;
  window->fullscreen = true;
  store.save(*window);
  EXPECT_EQ(read_file(path), R"({"frame":{"x":5,"y":6,"width":700,"height":500},"mode":"fullscreen"})");
}

TEST_F(WindowFixture, FailedQueriesKeepTheEarlierModeAndFrame) {
  WindowState store(path, Placement{Frame{5, 6, 700, 500}, Mode::Maximized});
  app.fail("is_fullscreen");
  store.save(*window);
  EXPECT_EQ(read_file(path), R"({"frame":{"x":5,"y":6,"width":700,"height":500},"mode":"maximized"})");
}

// The frame is the outer corner and the inner size, whatever the window manager draws around the
// inner area; restoring it and measuring again gives the same frame, so a start that changes
// nothing saves the same file.
TEST(RememberFrame, TakesTheOuterCornerAndTheInnerSizeThatRestoreSetsAgain) {
  using platform::shell::Monitor;
  using platform::shell::PhysicalPosition;
  using platform::shell::PhysicalSize;
  struct Case {
    const char* name;
    PhysicalPosition outer_pos;
    PhysicalSize outer;
    PhysicalPosition inner_pos;
    PhysicalSize inner;
    double scale;
    Frame remembered;
  };
  const Case cases[] = {
      {"no window manager", {64, 48}, {900, 640}, {64, 48}, {900, 640}, 1.0, Frame{64, 48, 900, 640}},
      {"a title bar of 28 above", {120, 40}, {1040, 748}, {120, 68}, {1040, 720}, 1.0, Frame{120, 40, 1040, 720}},
      // Borders of 1 left and right, a title bar of 20 and a grip of 5 below, a menu bar of 25.
      {"a frame on every side", {120, 27}, {1042, 770}, {121, 72}, {1040, 720}, 1.0, Frame{120, 27, 1040, 720}},
      {"a frame on every side, scale two", {240, 54}, {2084, 1540}, {242, 144}, {2080, 1440}, 2.0,
       Frame{240, 54, 2080, 1440}},
      {"an inner area above the outer top", {0, 100}, {640, 480}, {0, 90}, {640, 480}, 1.0, Frame{0, 100, 640, 480}},
      {"a corner left of and above the screen", {-8, -30}, {1042, 770}, {-7, 15}, {1040, 720}, 1.0,
       Frame{-8, -30, 1040, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_shell::FakeApplication app;
    auto window = app.add_window("shell");
    window->outer_pos = c.outer_pos;
    window->outer = c.outer;
    window->inner_pos = c.inner_pos;
    window->inner = c.inner;
    window->scale = c.scale;
    const PhysicalPosition screen{-100, -100};
    window->monitor_list = {Monitor{"screen", screen, {5000, 5000}, screen, {5000, 5000}, c.scale}};
    WindowState first("/nonexistent/window.json", Placement{});
    first.remember(*window);
    EXPECT_EQ(first.placement().frame, c.remembered);

    // The next start: the window opens elsewhere at its default size and is put back.
    window->outer_pos = {0, 0};
    window->inner_pos = {c.inner_pos.x - c.outer_pos.x, c.inner_pos.y - c.outer_pos.y};
    window->outer = {c.outer.width - c.inner.width + 1040, c.outer.height - c.inner.height + 720};
    window->inner = {1040, 720};
    WindowState next("/nonexistent/window.json", first.placement());
    next.restore_frame(*window);
    next.remember(*window);
    EXPECT_EQ(next.placement().frame, c.remembered);
    EXPECT_EQ(window->outer_pos, c.outer_pos);
    EXPECT_EQ(window->outer, c.outer);
  }
}

TEST_F(WindowFixture, SaveIntoAnUnwritableFolderKeepsTheOldFile) {
  write_file(dir.path() / "blocker", "x");
  WindowState store(dir.path() / "blocker" / "window.json", Placement{});
  store.save(*window);  // the folder cannot be made: nothing happens, nothing throws
  EXPECT_EQ(read_file(dir.path() / "blocker"), "x");
}

// The details of the main window's set_position and set_size calls, in order.
std::vector<std::string> placing(const fake_shell::FakeApplication& app) {
  std::vector<std::string> operations;
  for (const auto& op : app.log_of("shell")) {
    if (op.name == "set_position" || op.name == "set_size") operations.push_back(op.detail);
  }
  return operations;
}

TEST(RestoreFrame, PlacesTheFrameOnTheMonitorHoldingItsCorner) {
  using platform::shell::Monitor;
  const Monitor left{"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
  const Monitor retina{"retina", {1920, 0}, {2880, 1800}, {1920, 50}, {2880, 1700}, 2.0};
  struct Case {
    const char* name;
    std::optional<Frame> frame;
    std::vector<Monitor> monitors;
    std::vector<std::string> operations;  // set_position / set_size details, in order
  };
  const Case cases[] = {
      {"plain", Frame{100, 50, 800, 600}, {left, retina}, {"100,50", "800x600"}},
      {"scale two", Frame{1920 + 200, 100, 2080, 1384}, {left, retina}, {"1060,50", "1040x692"}},
      {"larger than the work area is capped, not moved", Frame{10, 20, 4000, 3000}, {left}, {"10,20", "1920x1040"}},
      {"corner on no monitor", Frame{-50, 10, 800, 600}, {left, retina}, {}},
      {"corner just past the right edge", Frame{1920 + 2880, 0, 800, 600}, {left, retina}, {}},
      {"zero width is not applied", Frame{100, 50, 0, 600}, {left}, {}},
      {"no frame", std::nullopt, {left}, {}},
      {"empty list: the primary monitor", Frame{100, 50, 800, 600}, {}, {"100,50", "800x600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_shell::FakeApplication app;
    auto window = app.add_window("shell");
    window->monitor_list = c.monitors;
    window->primary = left;
    WindowState store("/nonexistent/window.json", Placement{c.frame, Mode::Fullscreen});
    app.clear_log();
    EXPECT_EQ(store.restore_frame(*window), Mode::Fullscreen);
    EXPECT_EQ(placing(app), c.operations);
  }
}

TEST(RestoreFrame, AFailedPositionLeavesTheSizeAlone) {
  fake_shell::FakeApplication app;
  auto window = app.add_window("shell");
  app.fail("set_position");
  WindowState store("/nonexistent/window.json", Placement{Frame{100, 50, 800, 600}, Mode::Normal});
  EXPECT_EQ(store.restore_frame(*window), Mode::Normal);
  for (const auto& op : app.log_of("shell")) EXPECT_NE(op.name, "set_size");
}

// Where the session reports no position and places the window itself (Wayland): a start only
// sizes the window, on the monitor it opens on, and the stored corner stays the one a session
// last reported, whatever the window's size becomes; with no frame stored, the corner is where a
// start without one centres the window.
TEST(UnreportedPosition, OnlyTheSizeComesBackAndTheReportedCornerStays) {
  using platform::shell::Monitor;
  using platform::shell::PhysicalSize;
  const Monitor screen{"screen", {0, 0}, {1920, 1080}, {0, 40}, {1920, 1040}, 1.0};
  const Monitor retina{"retina", {0, 0}, {2880, 1800}, {0, 50}, {2880, 1700}, 2.0};
  struct Case {
    const char* name;
    std::optional<Frame> stored;
    std::vector<Monitor> monitors;
    std::optional<Monitor> primary;
    std::vector<std::string> restored;  // set_position / set_size details, in order
    PhysicalSize resized;               // the size the user gives the window then
    Frame remembered;
  };
  const Case cases[] = {
      {"the corner of an X11 session", Frame{300, 200, 1040, 720}, {screen}, screen, {"1040x720"}, {900, 600},
       Frame{300, 200, 900, 600}},
      {"a corner on no monitor of this session", Frame{2500, 100, 800, 600}, {screen}, screen, {"800x600"},
       {800, 600}, Frame{2500, 100, 800, 600}},
      {"scale two, no primary monitor", Frame{300, 200, 2080, 1440}, {retina}, std::nullopt, {"1040x720"},
       {2080, 1440}, Frame{300, 200, 2080, 1440}},
      {"larger than the work area", Frame{0, 0, 4000, 3000}, {screen}, screen, {"1920x1040"}, {1920, 1040},
       Frame{0, 0, 1920, 1040}},
      {"no frame stored", std::nullopt, {screen}, screen, {}, {1040, 720}, Frame{440, 200, 1040, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_shell::FakeApplication app;
    auto window = app.add_window("shell");
    window->positions_reported = false;
    window->monitor_list = c.monitors;
    window->primary = c.primary;
    window->scale = c.monitors.front().scale_factor;
    WindowState store("/nonexistent/window.json", Placement{c.stored, Mode::Maximized});
    app.clear_log();
    EXPECT_EQ(store.restore_frame(*window), Mode::Maximized);
    EXPECT_EQ(placing(app), c.restored);
    window->inner = c.resized;
    store.remember(*window);
    EXPECT_EQ(store.placement().frame, c.remembered);
  }
}

TEST(RestoreMode, MaximisesOrEntersFullScreen) {
  struct Case {
    Mode mode;
    const char* operation;
  };
  for (const auto& c : {Case{Mode::Normal, ""}, Case{Mode::Maximized, "maximize"}, Case{Mode::Fullscreen, "set_fullscreen"}}) {
    SCOPED_TRACE(c.operation);
    fake_shell::FakeApplication app;
    auto window = app.add_window("shell");
    app.clear_log();
    window_state::restore(c.mode, *window);
    auto log = app.log_of("shell");
    if (std::string(c.operation).empty()) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].name, c.operation);
    }
  }
}

}  // namespace

namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// What saves that were killed before their rename left (ours, and the process-id names of
// earlier versions) goes at the next save; everything else in the folder stays.
TEST_F(WindowFixture, SaveClearsTheTemporaryFilesOfInterruptedSaves) {
  std::filesystem::create_directories(path.parent_path());
  for (const char* name : {".window.json.0123456789abcdef.tmp", "window.4242.tmp", "window.1.tmp", "window.json.tmp",
                           "window.old.tmp", "notes.4242.tmp"}) {
    write_file(path.parent_path() / name, R"({"frame":null,"mo)");
  }
  WindowState store(path, Placement{});
  store.save(*window);
  EXPECT_EQ(names_in(path.parent_path()),
            (std::vector<std::string>{"notes.4242.tmp", "window.json", "window.json.tmp", "window.old.tmp"}));
  EXPECT_EQ(read_file(path), R"({"frame":{"x":120,"y":40,"width":1040,"height":720},"mode":"normal"})");
}

// A rest is 1 s without a change, on the main loop's clock: a drag writes once, at its end, and a
// rest that has not come when the window goes is dropped.
TEST(Settle, OneCallPerRestOnTheMainLoopAndNoneAfterTheEnd) {
  using std::chrono::milliseconds;
  fake_shell::FakeApplication app;
  int calls = 0;
  auto count = [&calls] { ++calls; };
  {
    window_state::Settle settle(app, window_state::kSettleTime, count);
    for (int i = 0; i < 50; ++i) {  // a drag: a change every 0.99 s
      settle.changed();
      app.advance(milliseconds(990));
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(app.armed_timers(), 1u) << "one timer, armed anew at each change";
    app.advance(milliseconds(9));
    EXPECT_EQ(calls, 0);
    app.advance(milliseconds(1));
    EXPECT_EQ(calls, 1);
    app.advance(std::chrono::hours(1));
    EXPECT_EQ(calls, 1) << "a rest calls once";
    settle.changed();
    app.advance(window_state::kSettleTime);
    EXPECT_EQ(calls, 2);
    settle.changed();
    app.advance(milliseconds(500));
  }
  EXPECT_EQ(app.armed_timers(), 0u);
  app.advance(std::chrono::hours(1));
  EXPECT_EQ(calls, 2);
}
