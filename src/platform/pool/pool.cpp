/*
 * Runs tasks on fixed thread pools and tracks the work of a Runtime across two of them. Each Pool
 * thread loops in run(), waiting on wake_ for a task or the stop flag. A Pool's destructor joins
 * its threads only after they have emptied the queue. Runtime counts worker tasks with begin and
 * end, so its destructor can wait for zero before destroying the workers and then the blocking
 * pool.
 */
#include "platform/pool/pool.h"

#include <pthread.h>

namespace platform::pool {

Pool::Pool(std::size_t threads, std::string name) : name_(std::move(name)) {
  // 15 bytes plus the terminator fits the 16-byte Linux thread-name limit.
  if (name_.size() > 15) name_.resize(15);
  // With zero threads, posted tasks would never run, so a pool always has at least one.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  // The threads capture this and start at once; every member they touch is declared before
  // threads_, so it is already built.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Pool::run() {
  pthread_setname_np(pthread_self(), name_.c_str());
  while (true) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping still drains the queue: tasks posted before (or by tasks during) shutdown run.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A failed task ends on its own; the pool's threads live on.
    }
  }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : blocking_(std::make_unique<Pool>(blocking, "blocking")),
      workers_(std::make_unique<Pool>(workers, "worker")) {}

Runtime::~Runtime() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }
  workers_.reset();
  blocking_.reset();
}

void Runtime::begin() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void Runtime::end() {
  bool idle;
  {
    std::lock_guard lock(mutex_);
    idle = --in_flight_ == 0;
  }
  if (idle) idle_.notify_all();
}

void Runtime::spawn(Task task) { post_worker(std::move(task)); }

void Runtime::post_worker(Task task) {
  begin();
  // end() runs after the task whether or not it threw, so the counter always comes back down.
  workers_->post([this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
    }
    end();
  });
}

// This does not count itself; spawn_blocking calls begin() around its use.
void Runtime::post_blocking(Task task) { blocking_->post(std::move(task)); }

}  // namespace platform::pool
