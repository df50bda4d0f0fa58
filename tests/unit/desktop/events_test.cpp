// Window and run events: panes and placement follow the window; the first exit request stops the
// core before the application ends.
#include "desktop/events.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>

#include <csignal>
#include <future>

#include "fixture.h"
#include "window_state/window_state.h"

namespace desktop_test {
namespace {

using platform::shell::RunEvent;
using platform::shell::WindowEvent;

// Waits until the process has ended (it may already be reaped), through a pidfd.
void await_gone(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already reaped
  pollfd entry{fd, POLLIN, 0};
  ::poll(&entry, 1, 30000);
  ::close(fd);
}

// How many threads of this process carry this name.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(tasks);
  return count;
}

struct EventsFixture : DesktopFixture {
  std::shared_ptr<window_state::WindowState> store;
  std::filesystem::path placement_file;
  std::promise<void> ended;  // the exit thread's own request (status 0) passed
  int passed_requests = 0;

  void prepare(Access access = Access{Access::Ready{signed_in()}}) {
    make(std::move(access));
    placement_file = dir.path() / "window.json";
    store = std::make_shared<window_state::WindowState>(placement_file, window_state::Placement{});
    registry->manage(store);
    app.run([this](platform::shell::Application& a, RunEvent& event) {
      on_run_event(a, event);
      if (auto* request = std::get_if<RunEvent::ExitRequested>(&event.kind); request && !request->held) {
        ++passed_requests;
        if (request->code == 0) ended.set_value();
      }
    });
  }

  void quit_and_wait() {
    auto done = ended.get_future();
    app.exit(0);
    done.wait();
    await_exit_recorded();
  }

  // The fake records the passed exit right after the handlers ran; the exit thread touches the
  // application until then, so the test must not end before it.
  void await_exit_recorded() {
    while (!app.exit_status()) std::this_thread::yield();
  }

  // A window shell of its own on the heap, over the same managed state, that the test destroys
  // the way the end of `main` destroys the real one.
  std::unique_ptr<FakeApplication> own_shell() {
    auto builder = forwarding_builder(registry, &handler);
    builder.window_events.push_back(window_event_handler(registry));
    auto shell = std::make_unique<FakeApplication>(platform::shell::ShellConfig{}, std::move(builder));
    shell->add_window("shell");
    shell->run(on_run_event);
    return shell;
  }

  // A running core; answers its process id.
  pid_t run_core() {
    auto process = child("exec sleep 30");
    const pid_t pid = process.pid();
    with_inner([&](Inner& inner) {
      inner.core = Core{Core::Running{std::move(process), selvan_runtime::StartupReport{}}};
    });
    return pid;
  }
};

TEST_F(EventsFixture, WindowEventsLayOutPanesAndKeepThePlacement) {
  prepare();
  add_pane("computer");
  auto handler = window_event_handler(registry);
  struct Case {
    const char* name;
    const char* window;
    WindowEvent event;
    bool laid_out;
    bool remembered;
  };
  const Case cases[] = {
      {"resized", "shell", WindowEvent{WindowEvent::Resized{{800, 600}}}, true, true},
      {"moved", "shell", WindowEvent{WindowEvent::Moved{{5, 5}}}, false, true},
      {"scale factor", "shell", WindowEvent{WindowEvent::ScaleFactorChanged{2.0, {800, 600}}}, true, false},
      {"page zoom", "shell", WindowEvent{WindowEvent::PageZoomChanged{1.5}}, true, false},
      {"focus", "shell", WindowEvent{WindowEvent::Focused{true}}, false, false},
      {"another window", "other", WindowEvent{WindowEvent::Resized{{800, 600}}}, false, false},
  };
  auto other = app.add_window("other");
  int moves = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->outer_pos = {++moves * 10, 40};  // a frame this case has not seen yet
    window->inner_pos = {moves * 10, 68};
    app.clear_log();
    handler(std::string(c.window) == "shell" ? static_cast<platform::shell::Window&>(*window) : *other, c.event);
    EXPECT_EQ(!ops("computer").empty(), c.laid_out);
    const auto frame = store->placement().frame;
    EXPECT_EQ(frame.has_value() && frame->x == moves * 10, c.remembered);
    EXPECT_FALSE(std::filesystem::exists(placement_file));
  }
  handler(*window, WindowEvent{WindowEvent::CloseRequested{}});
  EXPECT_TRUE(std::filesystem::exists(placement_file));
}

TEST_F(EventsFixture, PanesAreLaidOutEvenBeforeTheStoreExists) {
  make(Access{Access::SignIn{}});
  add_pane("server");
  window->inner = {900, 700};
  window_event_handler(registry)(*window, WindowEvent{WindowEvent::Resized{{900, 700}}});
  EXPECT_EQ(pane("server")->bounds(), (platform::shell::LogicalRect{0, 42, 900, 658}));
}

TEST_F(EventsFixture, QuittingKillsAndReapsARunningCore) {
  prepare();
  auto process = child("exec sleep 30");
  const pid_t pid = process.pid();
  with_inner([&](Inner& inner) {
    inner.core = Core{Core::Running{std::move(process), selvan_runtime::StartupReport{}}};
  });
  quit_and_wait();
  EXPECT_FALSE(exists(pid));
  EXPECT_EQ(std::filesystem::exists(placement_file), true);
  with_inner([](Inner& inner) { EXPECT_TRUE(std::holds_alternative<Core::Idle>(inner.core.state)); });
  // Commands are refused from the first request on.
  EXPECT_EQ(step().error(), "Приложение закрывается.");
}

TEST_F(EventsFixture, QuittingWhileTheCoreStartsDisposesOfALaunchThatArrivesInTime) {
  prepare();
  ASSERT_EQ(step_json(), kStarting);
  launches->await_calls(1);
  auto process = child("exec sleep 30");
  const pid_t pid = process.pid();
  launches->give(started(std::move(process)));
  quit_and_wait();
  EXPECT_FALSE(exists(pid));
}

TEST_F(EventsFixture, QuittingWhileTheCoreStartsGivesUpAfterTwoSecondsAndALateCoreIsKilled) {
  prepare();
  ASSERT_EQ(step_json(), kStarting);
  launches->await_calls(1);
  quit_and_wait();  // the launch has not answered: the shutdown waited for it and gave up
  auto process = child("exec sleep 30");
  const pid_t pid = process.pid();
  launches->give(started(std::move(process)));
  await_gone(pid);
  for (int i = 0; i < 1000000 && exists(pid); ++i) std::this_thread::yield();  // reaped right after
  EXPECT_FALSE(exists(pid));
}

TEST_F(EventsFixture, TwoQuickRequestsStartOneExitThread) {
  prepare(Access{Access::SignIn{}});
  auto done = ended.get_future();
  EXPECT_TRUE(app.fire_run_event(RunEvent{RunEvent::ExitRequested{}}));
  EXPECT_FALSE(app.fire_run_event(RunEvent{RunEvent::ExitRequested{}}));
  done.wait();
  await_exit_recorded();
  int exits = 0;
  for (const auto& op : app.log_of("app")) exits += op.name == "exit";
  EXPECT_EQ(exits, 1);
}

// A second exit request during the shutdown's wait passes, so the loop ends at once and `main`
// goes on to its end while the exit thread still works. The exit thread must not outlive the
// application it asks for the exit, and the core is stopped all the same.
TEST_F(EventsFixture, ASecondExitRequestDuringTheShutdownLeavesNothingOnTheEndedApplication) {
  struct Case {
    const char* name;
    bool close_first;
    bool core_starting;
  };
  const Case cases[] = {
      {"quit, then close the window, while the core starts", false, true},
      {"close the window, then quit, while the core starts", true, true},
      {"quit, then close the window, while the core runs", false, false},
      {"close the window, then quit, while the core runs", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixture : EventsFixture {
      void TestBody() override {}
    } f;
    f.prepare();
    auto shell = f.own_shell();
    auto window = shell->fake_window("shell");
    std::optional<platform::channel::Sender<LaunchResult>> launch;
    pid_t pid = 0;
    // With a running core the exit thread waits behind a step that holds the lock; with a
    // starting one it waits for the launch.
    std::optional<platform::sync::Locked<Inner>::Guard> step_in_progress;
    if (c.core_starting) {
      launch.emplace(f.starting());
    } else {
      pid = f.run_core();
      step_in_progress.emplace(std::move(*f.desktop->inner.lock()));
    }
    auto quit = [&] { return shell->fire_run_event(RunEvent{RunEvent::ExitRequested{}}); };
    auto close = [&] {
      (void)window->close();  // the last window gone asks for the exit
      return shell->fire_run_event(RunEvent{RunEvent::ExitRequested{}});
    };
    EXPECT_TRUE(c.close_first ? close() : quit());   // held: the exit thread begins the shutdown
    EXPECT_FALSE(c.close_first ? quit() : close());  // passes: the loop ends
    step_in_progress.reset();
    // The end of `main`.
    await_exit_thread(*shell);
    shell.reset();
    if (launch) {
      auto process = child("exec sleep 30");
      pid = process.pid();
      (void)launch->send(started(std::move(process)));
    }
    await_gone(pid);
    EXPECT_FALSE(exists(pid));
    f.TearDown();
  }
}

// Two termination signals in a row, as the end of a desktop session sends SIGTERM and at once
// SIGHUP: the first begins the shutdown and saves the placement, the second ends the loop. The
// core is stopped all the same, and neither the exit thread nor the thread that turns signals
// into exit requests outlives the application.
TEST_F(EventsFixture, TwoTerminationSignalsInARowSaveThePlacementAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    int first;
    int second;
  };
  const Case cases[] = {
      {"SIGTERM, SIGTERM", SIGTERM, SIGTERM},
      {"SIGTERM, SIGHUP (the end of a session)", SIGTERM, SIGHUP},
      {"SIGHUP, SIGINT", SIGHUP, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixture : EventsFixture {
      void TestBody() override {}
    } f;
    f.prepare();
    auto shell = f.own_shell();
    shell->fake_window("shell")->outer_pos = {321, 123};
    const pid_t pid = f.run_core();
    auto signals = watch_exit_signals(*shell);
    ASSERT_NE(signals, nullptr);
    {
      auto step_in_progress = f.desktop->inner.lock();  // the shutdown waits behind a step
      ASSERT_TRUE(step_in_progress.has_value());
      ASSERT_EQ(::raise(c.first), 0);
      ASSERT_EQ(::raise(c.second), 0);
      while (!shell->exit_status()) std::this_thread::yield();  // the second request passed
    }
    // The end of `main`.
    await_exit_thread(*shell);
    signals.reset();
    shell.reset();
    await_gone(pid);
    EXPECT_FALSE(exists(pid));
    EXPECT_EQ(threads_named("desktop-signals"), 0);
    const auto saved = window_state::WindowState::load(f.placement_file).placement().frame;
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->x, 321);
    EXPECT_EQ(saved->y, 123);
    f.TearDown();
  }
}

TEST_F(EventsFixture, PlacementIsSavedAtTheFinalExitOnlyWithoutAnEarlierRequest) {
  prepare(Access{Access::SignIn{}});
  app.fire_run_event(RunEvent{RunEvent::Exit{}});
  EXPECT_TRUE(std::filesystem::exists(placement_file));
  std::filesystem::remove(placement_file);

  quit_and_wait();
  EXPECT_TRUE(std::filesystem::exists(placement_file));
  std::filesystem::remove(placement_file);
  app.fire_run_event(RunEvent{RunEvent::Exit{}});
  EXPECT_FALSE(std::filesystem::exists(placement_file));
}

TEST_F(EventsFixture, AClosedWindowIsNotSavedAgain) {
  prepare(Access{Access::SignIn{}});
  ASSERT_TRUE(window->close().ok());
  save_window_state(app);
  EXPECT_FALSE(std::filesystem::exists(placement_file));
}

TEST_F(EventsFixture, APoisonedStateLeavesTheCoreToTheEndOfTheProcess) {
  prepare();
  auto process = child("exec sleep 30");
  const pid_t pid = process.pid();
  with_inner([&](Inner& inner) {
    inner.core = Core{Core::Running{std::move(process), selvan_runtime::StartupReport{}}};
  });
  try {
    auto guard = desktop->inner.lock();
    throw 1;
  } catch (int) {
  }
  quit_and_wait();
  EXPECT_TRUE(exists(pid));
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace desktop_test
