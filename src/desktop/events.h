// Window and run events: the panes follow the main window, its placement is remembered, and the
// first exit request becomes an orderly shutdown that stops the agent core before the end.
#pragma once

#include <memory>

#include "platform/shell/shell.h"

namespace desktop {

// Lays the panes out on resizes and scale changes of the main window and keeps its placement.
platform::shell::WindowEventHandler window_event_handler(std::shared_ptr<platform::shell::StateRegistry> state);

// Holds the first exit request, saves the placement and lets the exit thread stop the core; later
// requests pass. Saves the placement at an exit that no request preceded.
void on_run_event(platform::shell::Application& app, platform::shell::RunEvent& event);

// Saves the main window's placement when the window and the store exist.
void save_window_state(platform::shell::Application& app);

// Takes the core out of the desktop state and stops it: a starting core is awaited for at most
// two seconds, a running one is killed and reaped.
void shutdown(platform::shell::Application& app);

// SIGINT and SIGTERM become exit requests, so that an interrupted application stops its core
// like a closed one. Once per process; call before the event loop runs.
void watch_exit_signals(platform::shell::Application& app);

}  // namespace desktop
