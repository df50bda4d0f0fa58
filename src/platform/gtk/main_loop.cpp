#include "platform/gtk/main_loop.h"

#include <glib.h>

namespace platform::gtk {

MainLoop& MainLoop::instance() {
  static MainLoop loop;
  return loop;
}

void MainLoop::bind_to_current_thread() {
  std::lock_guard lock(mutex_);
  main_id_ = std::this_thread::get_id();
}

bool MainLoop::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

void MainLoop::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) {
      return;
    }
    queue_.push_back(std::move(task));
    if (scheduled_) {
      return;
    }
    scheduled_ = true;
  }
  // One source drains the whole queue, so tasks run in the order they were posted (separate idle
  // sources of one priority promise no order). Attaching is thread-safe and wakes the loop; the
  // source runs later even when posted on the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        static_cast<MainLoop*>(self)->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void MainLoop::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || ended_) {
        scheduled_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void MainLoop::iterate() { g_main_context_iteration(nullptr, TRUE); }

void LoopTimer::start(std::chrono::milliseconds delay) {
  stop();
  source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<LoopTimer*>(data);
        // Cleared first: the call may arm the timer again.
        self->source_ = 0;
        self->on_time_();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void LoopTimer::stop() {
  if (source_ == 0) return;
  g_source_remove(source_);
  source_ = 0;
}

}  // namespace platform::gtk
