#include "desktop/events.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "desktop/panes.h"
#include "desktop/state.h"
#include "updates/updates.h"
#include "window_state/window_state.h"

namespace desktop {

using platform::shell::Application;
using platform::shell::RunEvent;
using platform::shell::Window;
using platform::shell::WindowEvent;

namespace {

constexpr auto kStartingCoreWait = std::chrono::seconds(2);

}  // namespace

platform::shell::WindowEventHandler window_event_handler(std::shared_ptr<platform::shell::StateRegistry> state) {
  return [state = std::move(state)](Window& window, const WindowEvent& event) {
    if (window.label() != "shell") return;
    const bool resized = std::holds_alternative<WindowEvent::Resized>(event.kind);
    const bool moved = std::holds_alternative<WindowEvent::Moved>(event.kind);
    if (resized || std::holds_alternative<WindowEvent::ScaleFactorChanged>(event.kind)) {
      auto offer = state->get<updates::Updates>();
      resize_panes(window, offer.get());
    }
    auto store = state->get<window_state::WindowState>();
    if (!store) return;
    if (resized || moved) {
      store->remember(window);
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
    try {
      std::thread([&app] {
        shutdown(app);
        app.exit(0);
      }).detach();
    } catch (const std::system_error&) {
      std::fputs("fatal: failed to spawn thread\n", stderr);
      std::abort();
    }
    return;
  }
  if (std::holds_alternative<RunEvent::Exit>(event.kind)) {
    auto desktop = app.state().get<Desktop>();
    if (!desktop || !desktop->closing.is_set()) save_window_state(app);
  }
}

namespace {

int exit_signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(exit_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void watch_exit_signals(Application& app) {
  static bool installed = false;
  if (installed) return;
  if (::pipe2(exit_signal_pipe, O_CLOEXEC) != 0) return;
  try {
    std::thread([&app] {
      pthread_setname_np(pthread_self(), "desktop-signals");
      char byte = 0;
      while (true) {
        const auto got = ::read(exit_signal_pipe[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        app.exit(0);
      }
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  installed = true;
}

}  // namespace desktop
