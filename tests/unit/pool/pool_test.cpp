/*
 * Checks platform::pool::Runtime and Pool. Runtime runs spawned tasks on a worker pool and
 * spawn_blocking work on a separate blocking pool. It then hands the work's result to a
 * continuation on a worker: an optional value, or a bool for void work, empty or false when the
 * work threw. Destroying a Runtime waits for all of this, including work spawned from
 * continuations. Pool::post queues tasks on named threads, and its destructor runs queued tasks
 * along with any tasks they post. Futures bounded by kHangGuard only catch a hang.
 */
#include "platform/pool/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

using platform::pool::Pool;
using platform::pool::Runtime;

namespace {
// Only guards against a hang turning into a stuck test run; no assertion depends on speed.
constexpr auto kHangGuard = std::chrono::seconds(60);

std::string thread_name() {
  // Thread names are at most 16 bytes including the terminator, so this buffer holds any name.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}
}  // namespace

TEST(Runtime, OneWorkerRunsOtherTasksWhileATaskAwaitsBlockingWork) {
  Runtime runtime(/*workers=*/1, /*blocking=*/1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<int> answer;
  auto answered = answer.get_future();

  // The first command waits for blocking work that only the second command can let finish. If
  // awaiting occupied the single worker, the second command would never run.
  runtime.spawn([&] {
    // The task returns right after handing off its work, which frees the only worker for the
    // second spawn.
    runtime.spawn_blocking(
        [released] {
          released.wait();
          return 42;
        },
        [&](std::optional<int> result) { answer.set_value(result.value_or(-1)); });
  });
  runtime.spawn([&] { release.set_value(); });

  ASSERT_EQ(answered.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(answered.get(), 42);
}

TEST(Runtime, WorkAndContinuationRunOnTheirOwnPools) {
  Runtime runtime(2, 2);
  std::promise<std::pair<std::string, std::string>> names;
  auto got = names.get_future();
  runtime.spawn([&] {
    runtime.spawn_blocking([] { return thread_name(); },
                           [&](std::optional<std::string> work_thread) {
                             names.set_value({work_thread.value_or(""), thread_name()});
                           });
  });
  ASSERT_EQ(got.wait_for(kHangGuard), std::future_status::ready);
  auto [work_thread, then_thread] = got.get();
  // The names are set by the runtime for its two pools.
  EXPECT_EQ(work_thread, "blocking");
  EXPECT_EQ(then_thread, "worker");
}

TEST(Runtime, FailedWorkReachesTheContinuationAsNoResult) {
  std::optional<int> value = 7;
  bool void_finished = true;
  bool void_ok_finished = false;
  {
    Runtime runtime(1, 1);
    // The initial values 7 and true differ from the expected outcomes, so the checks prove the
    // continuations ran. Throwing work arrives as nullopt for a value, or as false for void, while
    // void work that returns normally gives true.
    runtime.spawn_blocking([]() -> int { throw std::runtime_error("network"); },
                           [&](std::optional<int> r) { value = r; });
    runtime.spawn_blocking([] { throw 1; }, [&](bool finished) { void_finished = finished; });
    runtime.spawn_blocking([] {}, [&](bool finished) { void_ok_finished = finished; });
    // A throwing task must stop neither the runtime nor its destructor.
    runtime.spawn([] { throw std::logic_error("a failing command"); });
  }  // the destructor awaits every continuation
  EXPECT_FALSE(value.has_value());
  EXPECT_FALSE(void_finished);
  EXPECT_TRUE(void_ok_finished);
}

TEST(Runtime, DestructionWaitsForEveryTaskAndContinuation) {
  std::atomic<int> continuations{0};
  {
    Runtime runtime(2, 3);
    for (int i = 0; i < 50; ++i) {
      // Each of the 50 tasks chains two blocking steps, the second spawned from a continuation. A
      // count of 50 therefore shows the destructor waited for work queued during shutdown.
      runtime.spawn([&runtime, &continuations] {
        runtime.spawn_blocking([] { return 1; },
                               [&runtime, &continuations](std::optional<int> r) {
                                 // A continuation that awaits more blocking work.
                                 runtime.spawn_blocking([r] { return *r + 1; },
                                                        [&continuations](std::optional<int> s) {
                                                          if (s == 2) ++continuations;
                                                        });
                               });
      });
    }
  }
  EXPECT_EQ(continuations.load(), 50);
}

TEST(Runtime, TasksMayOwnValuesThatCannotBeCopied) {
  std::promise<int> done;
  auto got = done.get_future();
  Runtime runtime(1, 1);
  auto owned = std::make_unique<int>(5);
  runtime.spawn([owned = std::move(owned), &runtime, &done]() mutable {
    // The move-only pointer travels into the task, then into the work, and comes back inside the
    // optional result.
    runtime.spawn_blocking([owned = std::move(owned)]() mutable { return std::move(owned); },
                           [&done](std::optional<std::unique_ptr<int>> back) {
                             // An empty result or a null pointer gives -1.
                             done.set_value(back && *back ? **back : -1);
                           });
  });
  ASSERT_EQ(got.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(got.get(), 5);
}

TEST(Pool, DrainsQueuedTasksAndTheirFollowUpsOnDestruction) {
  std::atomic<int> ran{0};
  {
    Pool pool(2, "drain");
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // Hold both threads so that the rest queues up behind them.
    for (int i = 0; i < 2; ++i) pool.post([open, &ran] { open.wait(); ++ran; });
    for (int i = 0; i < 20; ++i) {
      pool.post([&pool, &ran] {
        ++ran;
        pool.post([&ran] { ++ran; });
      });
    }
    gate.set_value();
  }
  EXPECT_EQ(ran.load(), 42);
}
