#include "window_state/settle.h"

#include <pthread.h>

#include <utility>

namespace window_state {

Settle::Settle(std::chrono::milliseconds quiet, std::function<void()> on_still)
    : quiet_(quiet), on_still_(std::move(on_still)), thread_([this] { wait_for_stillness(); }) {}

Settle::~Settle() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Settle::changed() {
  {
    std::lock_guard lock(mutex_);
    due_ = std::chrono::steady_clock::now() + quiet_;
  }
  wake_.notify_all();
}

void Settle::wait_for_stillness() {
  pthread_setname_np(pthread_self(), "window-settle");
  std::unique_lock lock(mutex_);
  while (!ending_) {
    if (!due_) {
      wake_.wait(lock);
      continue;
    }
    const auto due = *due_;
    if (wake_.wait_until(lock, due) == std::cv_status::no_timeout || due_ != due) continue;
    due_.reset();
    lock.unlock();
    on_still_();
    lock.lock();
  }
}

}  // namespace window_state
