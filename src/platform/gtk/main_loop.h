// Runs window-shell work on the GTK main thread. Work asked from a worker is queued in order and
// either awaited or only posted; work asked on the main thread runs at once. Once the event loop
// has ended, awaited work fails at once instead of waiting for a loop that will not run it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/shell/error.h"
#include "platform/shell/shell.h"

namespace platform::gtk {

class MainLoop {
 public:
  static MainLoop& instance();

  // Called once on the thread that runs the GTK loop, before it runs.
  void bind_to_current_thread();
  bool on_main_thread() const;
  // The loop has ended: wake every waiter, run nothing more.
  void end();

  // Queues the task for the main thread, in order with every other posted task; never waits.
  void post(std::function<void()> task);

  // Runs `op` on the main thread and waits for the result it hands to its completion. On the main
  // thread it runs at once and the loop is iterated until the completion arrives.
  template <typename R>
  shell::ShellResult<R> await(std::function<void(std::function<void(shell::ShellResult<R>)>)> op);

  // The same for work that completes before it returns.
  template <typename R>
  shell::ShellResult<R> call(std::function<shell::ShellResult<R>()> op) {
    return await<R>([op = std::move(op)](std::function<void(shell::ShellResult<R>)> done) { done(op()); });
  }

 private:
  void drain();
  void iterate();

  std::thread::id main_id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool ended_ = false;
};

// The seam's timer as a GLib timeout source of the main context, removed when re-armed, stopped or
// destroyed.
class LoopTimer : public shell::Timer {
 public:
  explicit LoopTimer(std::function<void()> on_time) : on_time_(std::move(on_time)) {}
  ~LoopTimer() override { stop(); }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void start(std::chrono::milliseconds delay) override;
  void stop() override;

 private:
  std::function<void()> on_time_;
  unsigned int source_ = 0;  // 0: not armed
};

template <typename R>
shell::ShellResult<R> MainLoop::await(std::function<void(std::function<void(shell::ShellResult<R>)>)> op) {
  struct Slot {
    std::optional<shell::ShellResult<R>> result;
  };
  auto slot = std::make_shared<Slot>();
  auto complete = [this, slot](shell::ShellResult<R> result) {
    {
      std::lock_guard lock(mutex_);
      if (!slot->result) {
        slot->result.emplace(std::move(result));
      }
    }
    cv_.notify_all();
  };
  if (on_main_thread()) {
    op(complete);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (slot->result) {
          return std::move(*slot->result);
        }
      }
      iterate();
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (ended_) {
      return platform::err(shell::ShellError{"the event loop has ended"});
    }
  }
  post([op = std::move(op), complete]() mutable { op(complete); });
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return slot->result.has_value() || ended_; });
  if (!slot->result) {
    return platform::err(shell::ShellError{"the event loop has ended"});
  }
  return std::move(*slot->result);
}

}  // namespace platform::gtk
