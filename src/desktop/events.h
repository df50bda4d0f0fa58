// Window and run events: the panes follow the main window, its placement is remembered, and the
// first exit request becomes an orderly shutdown that stops the agent core before the end.
#pragma once

#include <memory>
#include <thread>

#include "platform/shell/shell.h"

namespace desktop {

// Lays the panes out on resizes, scale changes and changes of the shell page's zoom of the main
// window, and keeps its placement.
platform::shell::WindowEventHandler window_event_handler(std::shared_ptr<platform::shell::StateRegistry> state);

// Holds the first exit request, saves the placement and lets the exit thread stop the core; later
// requests pass. Saves the placement at an exit that no request preceded.
void on_run_event(platform::shell::Application& app, platform::shell::RunEvent& event);

// After the event loop has ended, on the thread that ran it: waits for the exit thread when an
// exit request started one. A second request passes during the shutdown's wait and ends the loop
// at once; the shutdown still stops the core then, and the exit thread, which uses `app`, is done
// before `app` goes. Returns at once when no exit thread was started.
void await_exit_thread(platform::shell::Application& app);

// Saves the main window's placement when the window and the store exist.
void save_window_state(platform::shell::Application& app);

// Takes the core out of the desktop state and stops it: a starting core is awaited for at most
// two seconds, a running one is killed and reaped.
void shutdown(platform::shell::Application& app);

// SIGINT, SIGTERM and SIGHUP become exit requests of `app`, so that an interrupted application
// saves its placement and stops its core like a closed one: a thread named "desktop-signals" asks
// for the exit once per signal. A second signal is a later request, which passes: the loop ends,
// and the shutdown the first one started still completes in await_exit_thread. The
// thread lives as long as the returned watch, which must go before `app`; a signal that comes
// when no watch exists is dropped (the process is ending then). One watch at a time; null when
// the watch could not be set up (the signals then keep their default action). A signal that was
// ignored when the process started (nohup) stays ignored.
class ExitSignals {
 public:
  ~ExitSignals();  // ends the thread and waits for it
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  friend std::unique_ptr<ExitSignals> watch_exit_signals(platform::shell::Application& app);
  ExitSignals(platform::shell::Application& app, int stop_fd);

  int stop_fd_;  // an eventfd: readable once the watch ends
  std::thread thread_;
};

std::unique_ptr<ExitSignals> watch_exit_signals(platform::shell::Application& app);

// Started with SIGHUP ignored (nohup), the whole application must outlive a hangup, and a shell
// sends it to the whole process group when its terminal closes. WebKit's web and network processes
// are in that group, but GLib's spawn sets SIGHUP back to its default action in every child,
// so they would end and WebKitGTK may end this process after them. A blocked signal stays blocked
// across fork and exec: SIGHUP is blocked here, in the first thread, before any other thread
// exists, so every thread and every process WebKit starts has it blocked and a hangup stays
// pending in them, never delivered. Here the signal is ignored anyway. Processes of our own
// (the core) start with an empty signal mask. Does nothing when SIGHUP is not ignored. Called
// first in main.
void keep_ignored_hangups_from_children();

}  // namespace desktop
