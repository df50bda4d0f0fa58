/*
 * Debounces window changes with one main-loop timer, made at construction and restarted by each
 * changed().
 */
#include "window_state/settle.h"

#include <utility>

namespace window_state {

// The callback is handed to the timer here; quiet_ only sets the delay of each later start.
Settle::Settle(platform::shell::Application& app, std::chrono::milliseconds quiet, std::function<void()> on_still)
    : quiet_(quiet), timer_(app.timer(std::move(on_still))) {}

void Settle::changed() { timer_->start(quiet_); }

}  // namespace window_state
