// The asynchronous runtime: a small worker pool for command tasks and a separate blocking pool for
// network work.
//
// How a command awaits blocking work without holding a worker: `Runtime::spawn_blocking(work,
// then)` queues `work` on the blocking pool and returns at once; the worker task that called it
// ends. When `work` is done, `then(result)` is queued as a new task on the worker pool. So a
// one-thread worker pool keeps running other commands while any number of them wait for the
// network. A command that awaits blocking work is written as "before" (the calling task) and
// "after" (`then`), with whatever it needs moved into the two closures.
//
// Exceptions: a task that throws is contained where it runs; `work` that throws reaches `then` as
// an empty result ("the task failed"), and a worker task that throws ends quietly. Nothing is
// thrown into the caller.
//
// Shutdown: destroying a `Pool` runs every task already queued (and those they queue), then joins
// its threads. Destroying a `Runtime` first waits until no task is queued, running or awaiting
// blocking work, so that no `then` is lost between the two pools, and then joins both. That wait
// lasts as long as the slowest network request, so the application never destroys its runtime: it
// ends the process once the event loop has ended (main.cpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::pool {

// A move-only task: a callable taking nothing, like std::function<void()> but able to own what
// cannot be copied (a page call's responder, a channel's receiving end).
class Task {
 public:
  Task() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F f) : callable_(std::make_unique<Holder<std::decay_t<F>>>(std::move(f))) {}  // NOLINT: implicit by design
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  explicit operator bool() const { return callable_ != nullptr; }
  void operator()() { callable_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Holder : Base {
    explicit Holder(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> callable_;
};

// A fixed set of threads taking tasks in the order they were posted.
class Pool {
 public:
  // `name` becomes the threads' name (at most 15 bytes are kept, as pthread_setname_np allows).
  Pool(std::size_t threads, std::string name);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(Task task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::string name_;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  static constexpr std::size_t kDefaultWorkers = 4;
  static constexpr std::size_t kDefaultBlocking = 8;

  explicit Runtime(std::size_t workers = kDefaultWorkers, std::size_t blocking = kDefaultBlocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A task on the worker pool.
  void spawn(Task task);

  // Runs `work()` on the blocking pool, then `then(result)` on the worker pool, where result is a
  // std::optional of work's value (empty when work threw). For a `work` returning void, `then`
  // receives a bool: whether work finished without throwing.
  template <typename Work, typename Then>
  void spawn_blocking(Work work, Then then);

 private:
  void begin();
  void end();
  void post_worker(Task task);
  void post_blocking(Task task);

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;  // queued, running, or awaiting blocking work
  // Both are idle when the destructor resets them; the counter above outlives them.
  std::unique_ptr<Pool> blocking_;
  std::unique_ptr<Pool> workers_;
};

template <typename Work, typename Then>
void Runtime::spawn_blocking(Work work, Then then) {
  using R = std::invoke_result_t<Work&>;
  // The blocking task counts as in flight until it has queued its continuation, so the runtime
  // never looks idle between the two.
  begin();
  post_blocking([this, work = std::move(work), then = std::move(then)]() mutable {
    if constexpr (std::is_void_v<R>) {
      bool finished = true;
      try {
        work();
      } catch (...) {
        finished = false;
      }
      post_worker([then = std::move(then), finished]() mutable { then(finished); });
    } else {
      std::optional<R> result;
      try {
        result.emplace(work());
      } catch (...) {
        result.reset();
      }
      post_worker([then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
    }
    end();
  });
}

}  // namespace platform::pool
