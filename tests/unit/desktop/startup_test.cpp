// The start-up procedure against the window-shell fake, with the environment given as a table.
#include "desktop/startup.h"

#include <chrono>
#include <map>
#include <thread>

#include "desktop/events.h"

#include "fixture.h"
#include "support/files/unreadable.h"
#include "window_state/window_state.h"

namespace desktop_test {
namespace {

// Each test gets its own temporary folder, one state registry and one fake application built over
// that registry, so `desktop()` can find whatever `start_up` registered. It also holds an
// environment table read through `settings()` and a restore counter that the restore stub shares.
struct StartupFixture : ::testing::Test {
  TempDir dir;
  // Held by shared pointer because the builder handed to the fake application and this fixture
  // must look at the same registry.
  std::shared_ptr<platform::shell::StateRegistry> registry = std::make_shared<platform::shell::StateRegistry>();
  platform::shell::CommandHandler handler;
  FakeApplication app{platform::shell::ShellConfig{}, forwarding_builder(registry, &handler)};
  // Read when the `env` callback runs, not when `settings()` is called, so a test may fill it at
  // any point before `start_up` looks a variable up; a name absent from the map reads as unset.
  std::map<std::string, std::string> env;
  // The restore stub captures its own copy of this pointer, so the counter and the condition
  // variable stay alive for a restore thread even while the fixture is being destroyed.
  std::shared_ptr<ScriptedSignIn> sign_ins = std::make_shared<ScriptedSignIn>();

  // Only points the three paths into the temporary folder; none is created here, which is why
  // tests that lay files first call `create_directories`.
  StartupFixture() {
    app.data_path = dir.path() / "data";
    app.resource_path = dir.path() / "resources";
    app.home_path = dir.path() / "home";
  }
  // Releases every restore blocked in the stub below; without this, a restore thread would wait
  // forever. The flag is set and the waiters are woken under the mutex, so a thread that is just
  // about to wait cannot miss the release.
  ~StartupFixture() override {
    std::lock_guard lock(sign_ins->mutex);
    sign_ins->released = true;
    sign_ins->changed.notify_all();
  }

  // The default identifier is the test one; passing the production identifier switches `start_up`
  // to the production folders and the legacy preferences. The `env` callback captures `this`, so
  // the returned settings must not outlive the fixture.
  StartupSettings settings(std::string identifier = "ru.selvan.desktop.test") {
    StartupSettings s;
    s.identifier = std::move(identifier);
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The restore stub counts each call and wakes anyone awaiting the count, then blocks until the
    // fixture's destructor releases it, and only then answers that a sign-in is required. While a
    // test runs, a started restore therefore stays pending (access index 1).
    s.work.restore = [sign_ins = sign_ins](const auth::AuthConfig&) -> SignInResult {
      std::unique_lock lock(sign_ins->mutex);
      ++sign_ins->restores;
      sign_ins->changed.notify_all();
      sign_ins->changed.wait(lock, [&] { return sign_ins->released; });
      return auth::sign_in_required();
    };
    return s;
  }

  // Null until `start_up` has registered a `Desktop`.
  std::shared_ptr<Desktop> desktop() { return registry->get<Desktop>(); }

  // The cabinet is either an address or a refusal text; both are flattened into one string so that
  // table rows can compare them, with refusals prefixed by "refused: ".
  std::string cabinet_text() {
    auto d = desktop();
    if (auto* url = std::get_if<platform::url::Url>(&d->cabinet)) return url->href();
    return "refused: " + std::get<std::string>(d->cabinet);
  }

  std::size_t access_index() {
    auto guard = desktop()->inner.lock();
    return (*guard)->access.state.index();
  }
};

// No sign-in variables are set, so access stays unconfigured and the cabinet takes the built-in
// host, while a saved placement on disk must still shape how the window is opened.
TEST_F(StartupFixture, TestBuildWithoutSignInOpensTheWindowAtItsSavedPlacement) {
  std::filesystem::create_directories(app.data_path);
  // Written before `start_up`, so the frame and the maximised mode are what the start reads from
  // the disk.
  std::ofstream(app.data_path / "window.json") << R"({"frame":{"x":100,"y":50,"width":800,"height":600},"mode":"maximized"})";
  ASSERT_TRUE(start_up(app, settings()).ok());

  EXPECT_EQ(access_index(), 0u);  // unconfigured
  EXPECT_EQ(cabinet_text(), "https://" + std::string(build_config::cabinet_host) + "/app");
  EXPECT_EQ(desktop()->runtime->data_dir, app.data_path / "runtime-preview");
  EXPECT_EQ(desktop()->runtime->legacy_profile, std::nullopt);
  EXPECT_NE(registry->get<window_state::WindowState>(), nullptr);
  ASSERT_NE(app.installed_menu(), nullptr);

  // Built hidden with the product name, placed, shown, and only then maximised.
  std::vector<std::string> order;
  // Keeps only the window operations whose order matters; for `build_main_window` the detail
  // carries the label, the title and the visibility it was built with.
  for (const auto& op : app.log()) {
    if (op.name == "build_main_window" || op.name == "set_position" || op.name == "set_size" || op.name == "show" ||
        op.name == "maximize" || op.name == "set_menu") {
      order.push_back(op.name + (op.name == "build_main_window" ? " " + op.detail : ""));
    }
  }
  // Maximising comes after `show`, and the position and size are set before `show`, so the window
  // never appears at its default place first.
  EXPECT_EQ(order, (std::vector<std::string>{"build_main_window shell Сельван hidden", "set_menu", "set_position",
                                             "set_size", "show", "maximize"}));
  EXPECT_TRUE(app.fake_window("shell")->visible);
}

// The ends that run no code (the display gone, a kill, a power loss) find the placement on the
// disk once the window has come to rest after a move, without a close or an exit: 1 s after the
// last move, on the main loop's clock.
TEST_F(StartupFixture, AWindowThatComesToRestIsWrittenWithoutACloseOrAnExit) {
  using std::chrono::milliseconds;
  // Starts with no window.json on the disk, so the file's existence afterwards shows only what the
  // rest-timer wrote.
  ASSERT_TRUE(start_up(app, settings()).ok());
  const auto file = app.data_path / "window.json";
  auto window = app.fake_window("shell");
  // Events are delivered through the same handler the shell would call, with the fake window's
  // position changed first so that a read of the window sees the move.
  auto handler = window_event_handler(registry);
  auto move_to = [&](int x) {
    window->outer_pos = {x, 77};
    handler(*window, platform::shell::WindowEvent{platform::shell::WindowEvent::Moved{window->outer_pos}});
  };
  // Five moves at x = 300, 310, …, 340, each followed by 900 ms; no gap reaches 1 s, so every move
  // re-arms the wait, and after the last one 900 ms have passed.
  for (int x = 300; x <= 340; x += 10) {  // a drag, a move every 0.9 s
    move_to(x);
    app.advance(milliseconds(900));
  }
  EXPECT_FALSE(std::filesystem::exists(file)) << "written while the window was moving";
  // 900 + 99 = 999 ms since the last move: one millisecond short of the rest time.
  app.advance(milliseconds(99));
  EXPECT_FALSE(std::filesystem::exists(file)) << "written before the window was still for 1 s";
  // 1000 ms since the last move: the write happens on this tick, and the loaded frame holds the
  // final position (340, 77).
  app.advance(milliseconds(1));
  auto saved = window_state::WindowState::load(file).placement().frame;
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->x, 340);
  EXPECT_EQ(saved->y, 77);
  // The write leaves no timer armed behind it.
  EXPECT_EQ(app.armed_timers(), 0u);
}

// The window is read on the main thread when it has come to rest; the disk is written by the
// background, with what was read then, whenever the background gets to it.
TEST_F(StartupFixture, TheWriteAfterARestGoesToTheBackground) {
  using std::chrono::milliseconds;
  // Collects background tasks instead of running them, so the test decides when the disk write
  // happens.
  std::vector<std::function<void()>> background;
  auto s = settings();
  s.background = [&background](std::function<void()> task) { background.push_back(std::move(task)); };
  ASSERT_TRUE(start_up(app, s).ok());
  const auto file = app.data_path / "window.json";
  auto window = app.fake_window("shell");
  window->outer_pos = {410, 90};
  window_event_handler(registry)(*window,
                                 platform::shell::WindowEvent{platform::shell::WindowEvent::Moved{window->outer_pos}});
  // Exactly the rest time after one move: the window has been read and one task queued, but
  // nothing is on the disk yet.
  app.advance(window_state::kSettleTime);
  ASSERT_EQ(background.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file)) << "written on the main thread";
  app.clear_log();
  // Moved after the read: if the task asked the window again, it would save (10, 10) instead of
  // (410, 90), and the log would show the query.
  window->outer_pos = {10, 10};  // the background asks the window nothing
  background.front()();
  EXPECT_EQ(app.log(), std::vector<fake_shell::Operation>{});
  auto saved = window_state::WindowState::load(file).placement().frame;
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->x, 410);
  EXPECT_EQ(saved->y, 90);
}

TEST_F(StartupFixture, CabinetAddressAndFirstSignInState) {
  const std::string web = "https://" + std::string(build_config::web_host);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string cabinet;
    std::size_t access;  // index into Access: 0 unconfigured, 1 pending, 2 sign-in
    std::filesystem::path state_dir;
  };
  const Case cases[] = {
      {"no configuration, local cabinet", {{"SELVAN_DESKTOP_PREVIEW_CABINET_URL", "http://127.0.0.1:3000/app"}},
       "http://127.0.0.1:3000/app", 0, "runtime-preview"},
      {"no configuration, refused cabinet", {{"SELVAN_DESKTOP_PREVIEW_CABINET_URL", "http://localhost:3000/app"}},
       "refused: " + std::string(kCabinetRefused), 0, "runtime-preview"},
      {"cabinet text not valid UTF-8 falls back", {{"SELVAN_DESKTOP_PREVIEW_CABINET_URL", "http://127.0.0.1:3000/\xff"}},
       "https://" + std::string(build_config::cabinet_host) + "/app", 0, "runtime-preview"},
      {"lab honours the cabinet variable",
       {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", "http://127.0.0.1:18080/lab/native-api/"},
        {"SELVAN_DESKTOP_PREVIEW_CABINET_URL", "http://127.0.0.1:3000/app"},
        {"SELVAN_DESKTOP_PREVIEW_FORCE_SIGN_IN", "1"}},
       "http://127.0.0.1:3000/app", 1, "runtime-preview"},
      {"preview owner ignores the cabinet variable and may force the sign-in",
       {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", web + "/preview-owner/"},
        {"SELVAN_DESKTOP_PREVIEW_OWNER_EMAIL", "owner@example.ru"},
        {"SELVAN_DESKTOP_PREVIEW_AUTH_PROFILE", "vk"},
        {"SELVAN_DESKTOP_PREVIEW_CABINET_URL", "http://127.0.0.1:3000/app"},
        {"SELVAN_DESKTOP_PREVIEW_FORCE_SIGN_IN", "1"}},
       web + "/app", 2, std::filesystem::path("runtime-preview") / "owner" / "acceptance" / "vk"},
      {"preview owner with another force value restores",
       {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", web + "/preview-owner/"},
        {"SELVAN_DESKTOP_PREVIEW_OWNER_EMAIL", "owner@example.ru"},
        {"SELVAN_DESKTOP_PREVIEW_FORCE_SIGN_IN", " 1"}},
       web + "/app", 1, std::filesystem::path("runtime-preview") / "owner"},
      {"preview owner with the force value true restores",
       {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", web + "/preview-owner/"},
        {"SELVAN_DESKTOP_PREVIEW_OWNER_EMAIL", "owner@example.ru"},
        {"SELVAN_DESKTOP_PREVIEW_FORCE_SIGN_IN", "true"}},
       web + "/app", 1, std::filesystem::path("runtime-preview") / "owner"},
      {"preview owner with the force value 11 restores",
       {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", web + "/preview-owner/"},
        {"SELVAN_DESKTOP_PREVIEW_OWNER_EMAIL", "owner@example.ru"},
        {"SELVAN_DESKTOP_PREVIEW_FORCE_SIGN_IN", "11"}},
       web + "/app", 1, std::filesystem::path("runtime-preview") / "owner"},
      {"desktop-auth ignores the cabinet variable and the forced sign-in",
       {{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", web + "/desktop-auth/"},
        {"SELVAN_DESKTOP_PREVIEW_CABINET_URL", "http://127.0.0.1:3000/app"},
        {"SELVAN_DESKTOP_PREVIEW_FORCE_SIGN_IN", "1"}},
       web + "/app", 1, "runtime-preview"},
  };
  // Each row gets a fresh fixture, so no environment, folder or registry carries over between
  // rows; the local subclass has to define `TestBody` because `::testing::Test` declares it pure
  // virtual.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixture : StartupFixture {
      void TestBody() override {}
    } f;
    f.env = c.env;
    ASSERT_TRUE(start_up(f.app, f.settings()).ok());
    EXPECT_EQ(f.cabinet_text(), c.cabinet);
    EXPECT_EQ(f.access_index(), c.access);
    EXPECT_EQ(f.desktop()->runtime->data_dir, f.app.data_path / c.state_dir);
    // A row that ends pending waits until the restore stub has been called once, so the row proves
    // a restore really began; the fixture's destructor then lets that restore return.
    if (c.access == 1) f.sign_ins->await_restores(1);
  }
}

TEST_F(StartupFixture, FatalSteps) {
  // Each of these steps, failing alone, must make the whole start fail, and each gets a fresh
  // fixture so that only one step is armed to fail at a time.
  for (const char* failing : {"data_dir", "resource_dir", "build_main_window", "set_menu", "show"}) {
    SCOPED_TRACE(failing);
    struct Fixture : StartupFixture {
      void TestBody() override {}
    } f;
    f.app.fail(failing);
    EXPECT_FALSE(start_up(f.app, f.settings()).ok());
  }
}

// The production identifier reads the legacy property list from the home folder, where a last tab
// of 1 stands for the server tab.
TEST_F(StartupFixture, ProductionReadsTheLegacyLastTab) {
  std::filesystem::create_directories(app.home_path / "Library/Preferences");
  std::ofstream(app.home_path / "Library/Preferences/ru.selvan.desktop.plist")
      << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ru.selvan.window.lastTab</key><integer>1</integer></dict></plist>)";
  ASSERT_TRUE(start_up(app, settings("ru.selvan.desktop")).ok());
  EXPECT_EQ(desktop()->runtime->data_dir.filename(), "runtime-tarn");
  EXPECT_EQ(desktop()->runtime->legacy_profile, app.data_path / "dsh");
  // A first update with no tab asked for takes its tab from the legacy preferences.
  auto first = update(*desktop(), StepCaller{"shell", *app.fake_window("shell"), nullptr}, std::nullopt, false);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->tab, Tab::Server);
}

// A file of the user's that cannot be read (a pipe, a folder, a failing disk, a huge file) never
// hangs or ends the start: the window opens with that file's quiet default.
TEST_F(StartupFixture, FilesThatCannotBeReadNeitherHangNorEndTheStart) {
  enum class File { LegacyPreferences, WindowJson, PreviewAuth };
  struct Case {
    File file;
    const char* name;
    // The size limit the reader applies to this file; `lay` uses it to build the over-limit
    // variant.
    std::size_t cap;
    // A valid content keeps the read failure, not a parse failure, as the only cause of the
    // default.
    std::string usable;  // a content that would be taken if it were readable
  };
  const Case cases[] = {
      {File::LegacyPreferences, "legacy property list", legacy::kMaxPropertyListBytes,
       R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ru.selvan.window.lastTab</key><integer>1</integer><key>ru.selvan.device.id</key><string>dev</string></dict></plist>)"},
      {File::WindowJson, "window.json", window_state::kMaxFileBytes,
       R"({"frame":{"x":100,"y":50,"width":800,"height":600},"mode":"maximized"})"},
      {File::PreviewAuth, "preview-auth.json", auth::kMaxLocalPilotBytes,
       R"({"url":"http://127.0.0.1:18080/lab/native-api/"})"},
  };
  for (const auto& c : cases) {
    // Every kind of unreadable thing is laid in place of every one of the three files.
    for (const auto kind : test_files::kAllUnreadable) {
      SCOPED_TRACE(std::string(c.name) + ": " + test_files::name(kind));
      struct Fixture : StartupFixture {
        void TestBody() override {}
      } f;
      std::filesystem::path path;
      switch (c.file) {
        case File::LegacyPreferences: path = f.app.home_path / legacy::kPreferencesFile; break;
        case File::WindowJson: path = f.app.data_path / "window.json"; break;
        case File::PreviewAuth: path = f.app.data_path / "preview-auth.json"; break;
      }
      std::filesystem::create_directories(path.parent_path());
      test_files::lay(path, kind, c.cap, c.usable);
      // Only the production identifier reads the legacy preferences, so only that row starts as
      // production.
      const bool production = c.file == File::LegacyPreferences;
      std::optional<platform::shell::ShellResult<void>> started;
      // Runs the start under a time bound, with the laid path handed over; an open or read that
      // blocked would show up as an outcome other than `Returned` instead of hanging the suite.
      const auto outcome = test_files::run_bounded(
          [&] { started.emplace(start_up(f.app, f.settings(production ? "ru.selvan.desktop" : "ru.selvan.desktop.test"))); },
          {path});
      EXPECT_EQ(outcome, test_files::Outcome::Returned);
      // If the start never returned, `started` is empty; the failure is already recorded, and
      // skipping avoids dereferencing it.
      if (!started) continue;
      ASSERT_TRUE(started->ok());
      EXPECT_TRUE(f.app.fake_window("shell")->visible);
      switch (c.file) {
        case File::LegacyPreferences: EXPECT_EQ(f.desktop()->legacy, legacy::Preferences{}); break;
        // The log is checked rather than the window, because any `set_position` or `maximize`
        // would show that a saved placement leaked through.
        case File::WindowJson:  // no saved frame or mode: left at its configured place, not maximised
          for (const auto& op : f.app.log()) {
            EXPECT_NE(op.name, "set_position");
            EXPECT_NE(op.name, "maximize");
          }
          break;
        case File::PreviewAuth: EXPECT_EQ(f.access_index(), 0u); break;  // unconfigured
      }
    }
  }
}

}  // namespace
}  // namespace desktop_test
