#include "desktop/events.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "desktop/panes.h"
#include "desktop/state.h"
#include "platform/process/session_signals.h"
#include "updates/updates.h"
#include "window_state/settle.h"
#include "window_state/window_state.h"

namespace desktop {

using platform::shell::Application;
using platform::shell::RunEvent;
using platform::shell::Window;
using platform::shell::WindowEvent;

namespace {

constexpr auto kStartingCoreWait = std::chrono::seconds(2);

// The exit thread, kept in the managed state so that the end of the loop can wait for it.
struct ExitThread {
  std::thread thread;
  ~ExitThread() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

platform::shell::WindowEventHandler window_event_handler(std::shared_ptr<platform::shell::StateRegistry> state) {
  return [state = std::move(state)](Window& window, const WindowEvent& event) {
    if (window.label() != "shell") return;
    const bool resized = std::holds_alternative<WindowEvent::Resized>(event.kind);
    const bool moved = std::holds_alternative<WindowEvent::Moved>(event.kind);
    if (resized || std::holds_alternative<WindowEvent::ScaleFactorChanged>(event.kind) ||
        std::holds_alternative<WindowEvent::PageZoomChanged>(event.kind)) {
      auto offer = state->get<updates::Updates>();
      resize_panes(window, offer.get());
    }
    auto store = state->get<window_state::WindowState>();
    if (!store) return;
    if (resized || moved) {
      store->remember(window);
      // A change of mode comes as a resize too.
      if (auto settle = state->get<window_state::Settle>()) settle->changed();
    } else if (std::holds_alternative<WindowEvent::CloseRequested>(event.kind)) {
      store->save(window);
    }
  };
}

void save_window_state(Application& app) {
  auto window = app.window("shell");
  auto store = app.state().get<window_state::WindowState>();
  if (window && store) store->save(*window);
}

void shutdown(Application& app) {
  auto desktop = app.state().get<Desktop>();
  if (!desktop) return;
  auto guard = desktop->inner.lock();
  // A poisoned lock leaves the core to the end of the process, which closes its parent pipe.
  if (!guard) return;
  Core core = std::exchange((*guard)->core, Core{Core::Idle{}});
  if (auto* starting = std::get_if<Core::Starting>(&core.state)) {
    // A result that arrives is dropped here, which kills and reaps a started core; one that comes
    // later is dropped by the launch thread, since the receiving end goes with `core`.
    (void)starting->receiver.receive_for(kStartingCoreWait);
  } else if (auto* running = std::get_if<Core::Running>(&core.state)) {
    (void)selvan_runtime::CoreProcess::stop(std::move(running->process));
  }
}

void on_run_event(Application& app, RunEvent& event) {
  if (auto* request = std::get_if<RunEvent::ExitRequested>(&event.kind)) {
    auto desktop = app.state().get<Desktop>();
    // Without a desktop state there is no core to stop.
    if (!desktop) return;
    if (desktop->closing.set()) return;  // a later request, the exit thread's own among them, passes
    request->hold();
    save_window_state(app);
    auto exit_thread = std::make_shared<ExitThread>();
    try {
      // `app` outlives the thread: the end of the loop waits for it (await_exit_thread).
      exit_thread->thread = std::thread([&app] {
        shutdown(app);
        app.exit(0);
      });
    } catch (const std::system_error&) {
      std::fputs("fatal: failed to spawn thread\n", stderr);
      std::abort();
    }
    app.state().manage(std::move(exit_thread));
    return;
  }
  if (std::holds_alternative<RunEvent::Exit>(event.kind)) {
    auto desktop = app.state().get<Desktop>();
    if (!desktop || !desktop->closing.is_set()) save_window_state(app);
  }
}

void await_exit_thread(Application& app) {
  // The main thread must not wait for a worker while the loop runs, since a worker may be waiting
  // for it. Once the loop has ended, window operations fail at once instead of waiting, so neither
  // the exit thread nor a step that holds the state lock waits for this thread any more, and the
  // wait is the shutdown's own: at most two seconds for a starting core, then stopping it.
  auto exit_thread = app.state().get<ExitThread>();
  if (exit_thread && exit_thread->thread.joinable()) exit_thread->thread.join();
}

namespace {

// Written by the signal handler, read by the watch's thread. Made once and never closed: a
// handler may run at any moment, so its descriptor must stay valid and never be reused. Both ends
// are non-blocking: a full pipe drops a signal instead of blocking the handler, and a new watch
// drains what came while none existed.
int exit_signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(exit_signal_pipe[1], &byte, 1);
  errno = saved;
}

// One byte per signal; each becomes one exit request.
void watch_signals(Application& app, int stop_fd) {
  pthread_setname_np(pthread_self(), "desktop-signals");
  pollfd watched[2] = {{exit_signal_pipe[0], POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    char bytes[64];
    const auto got = ::read(exit_signal_pipe[0], bytes, sizeof bytes);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) app.exit(0);
  }
}

}  // namespace

ExitSignals::ExitSignals(Application& app, int stop_fd)
    : stop_fd_(stop_fd), thread_([&app, stop_fd] { watch_signals(app, stop_fd); }) {}

ExitSignals::~ExitSignals() {
  const std::uint64_t stop = 1;
  (void)!::write(stop_fd_, &stop, sizeof stop);
  thread_.join();
  ::close(stop_fd_);
}

std::unique_ptr<ExitSignals> watch_exit_signals(Application& app) {
  static bool pipe_made = false;
  if (!pipe_made) {
    if (::pipe2(exit_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    pipe_made = true;
  }
  // Signals that came while no watch existed were meant for an application that has ended.
  char stale[64];
  while (::read(exit_signal_pipe[0], stale, sizeof stale) > 0) {
  }
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return nullptr;
  std::unique_ptr<ExitSignals> watch;
  try {
    watch.reset(new ExitSignals(app, stop_fd));
  } catch (const std::system_error&) {
    ::close(stop_fd);
    return nullptr;
  }
  static bool installed = false;
  if (!installed) {
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGHUP too: a desktop session that ends stops its processes with SIGTERM and then at once
    // SIGHUP, whose default action would end us before the first request saved anything.
    // A signal ignored by whoever started us (nohup, a shell's trap '' HUP) stays ignored: that
    // was the user's request.
    for (int signal : platform::process::kSessionEndingSignals) {
      struct sigaction previous {};
      if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
      sigaction(signal, &action, nullptr);
    }
    installed = true;
  }
  return watch;
}

void keep_ignored_hangups_from_children() {
  struct sigaction current {};
  if (sigaction(SIGHUP, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return;
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

}  // namespace desktop
