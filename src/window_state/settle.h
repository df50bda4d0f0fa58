// The moment the main window has come to rest after a move, a resize or a change of mode.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/shell/shell.h"

namespace window_state {

// How long the window must stay still before its placement is written.
inline constexpr std::chrono::milliseconds kSettleTime{1000};

// Calls `on_still` once on the main thread when `quiet` has passed since the last `changed()`:
// each change arms the main loop's timer anew, so a drag calls once, when it ends. `on_still`
// runs on the main loop, so what it does there must be quick; a disk write goes elsewhere.
class Settle {
 public:
  Settle(platform::shell::Application& app, std::chrono::milliseconds quiet, std::function<void()> on_still);
  // A pending call is dropped.
  ~Settle() = default;
  Settle(const Settle&) = delete;
  Settle& operator=(const Settle&) = delete;

  // Main thread: the window moved or changed its size or mode.
  void changed();

 private:
  const std::chrono::milliseconds quiet_;
  std::unique_ptr<platform::shell::Timer> timer_;
};

}  // namespace window_state
