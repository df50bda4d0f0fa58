// Window and run events: panes and placement follow the window; the first exit request stops the
// core before the application ends.
#include "desktop/events.h"

#include <poll.h>
#include <sys/syscall.h>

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
