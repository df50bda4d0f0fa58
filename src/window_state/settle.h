// The moment the main window has come to rest after a move, a resize or a change of mode.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace window_state {

// How long the window must stay still before its placement is written.
inline constexpr std::chrono::milliseconds kSettleTime{1000};

// Calls `on_still` once, on a thread of its own, when `quiet` has passed since the last
// `changed()`; every change in between restarts the wait, so a drag writes once, when it ends.
// `on_still` must not wait for the main thread: it posts what it does there.
class Settle {
 public:
  Settle(std::chrono::milliseconds quiet, std::function<void()> on_still);
  ~Settle();  // a pending call is dropped; a call under way is waited for
  Settle(const Settle&) = delete;
  Settle& operator=(const Settle&) = delete;

  void changed();

 private:
  void wait_for_stillness();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> on_still_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool ending_ = false;
  std::thread thread_;  // last: it starts once everything it uses is there
};

}  // namespace window_state
