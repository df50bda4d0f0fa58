// The start-up procedure: run once by the window shell when its event loop is ready. It works out
// the directories and the configuration, starts the first sign-in attempt, registers the desktop
// state and opens the main window at its saved placement.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "auth/config.h"
#include "desktop/state.h"
#include "platform/shell/shell.h"
#include "window_state/settle.h"

namespace desktop {

struct StartupSettings {
  std::string identifier;  // the build's identifier; "ru.selvan.desktop" is the production build
  platform::shell::MainWindowSpec main_window;
  auth::EnvLookup env = auth::process_env();
  Work work;
  // How long the main window stays still before its placement is written.
  std::chrono::milliseconds settle = window_state::kSettleTime;
  // Runs the placement's write, once the window has come to rest, off the main loop, so that a
  // slow disk never stalls the window; empty: on the main thread itself.
  std::function<void(std::function<void()>)> background;
};

platform::shell::ShellResult<void> start_up(platform::shell::Application& app, const StartupSettings& settings);

}  // namespace desktop
