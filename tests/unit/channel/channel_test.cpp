/*
 * Exercises a one-value channel whose make_channel gives a sender and a receiver. try_receive and
 * receive_for return a variant holding Empty, the value at index 1, or Disconnected, and release
 * ends one side early. The Tracked counter shows that a value nobody receives is destroyed,
 * whether the receiver drops before or after the send. The remaining tests check that copies of
 * ClosingFlag share one flag, and that ExitStatus turns wait statuses from real forked children
 * into text and a success bit.
 */
#include "platform/channel/channel.h"
#include "platform/channel/closing_flag.h"
#include "platform/process/exit_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ch = platform::channel;

namespace {

// Counts how many of its kind are alive, so a test sees whether a value was destroyed.
struct Tracked {
  explicit Tracked(int* alive) : alive_(alive) { ++*alive_; }
  // Moving hands the counter over and nulls the source, so a moved-from temporary does not
  // decrement and each value counts once.
  Tracked(Tracked&& o) noexcept : alive_(o.alive_) { o.alive_ = nullptr; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (alive_) --*alive_;
  }
  int* alive_;
};

}  // namespace

TEST(OneValueChannel, PollSeesNothingThenValueThenDisconnected) {
  auto [tx, rx] = ch::make_channel<int>();
  EXPECT_TRUE(std::holds_alternative<ch::Empty>(rx.try_receive()));
  ASSERT_TRUE(tx.send(7));
  auto got = rx.try_receive();
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), 7);
  // Taking the value leaves the channel empty but still connected while the sender lives.
  EXPECT_TRUE(std::holds_alternative<ch::Empty>(rx.try_receive()));
  tx.release();
  EXPECT_TRUE(std::holds_alternative<ch::Disconnected>(rx.try_receive()));
}

TEST(OneValueChannel, ValueSentBeforeSenderEndsIsStillReceived) {
  auto [tx, rx] = ch::make_channel<int>();
  ASSERT_TRUE(tx.send(1));
  tx.release();
  EXPECT_EQ(rx.try_receive().index(), 1u);
  EXPECT_TRUE(std::holds_alternative<ch::Disconnected>(rx.try_receive()));
}

TEST(OneValueChannel, UnreceivedValueIsDestroyedWhenReceiverDrops) {
  int alive = 0;
  {
    auto [tx, rx] = ch::make_channel<Tracked>();
    ASSERT_TRUE(tx.send(Tracked(&alive)));
    EXPECT_EQ(alive, 1);
    rx.release();
    // Releasing the receiver destroys the stored value at once, not when the pair goes out of
    // scope.
    EXPECT_EQ(alive, 0);
  }
  EXPECT_EQ(alive, 0);
}

TEST(OneValueChannel, SendToGoneReceiverFailsAndDestroysValue) {
  int alive = 0;
  auto [tx, rx] = ch::make_channel<Tracked>();
  rx.release();
  EXPECT_FALSE(tx.send(Tracked(&alive)));
  EXPECT_EQ(alive, 0);
}

TEST(OneValueChannel, ReceiveForWakesOnValueFromAnotherThread) {
  auto [tx, rx] = ch::make_channel<int>();
  // The sender is moved into the worker, so the main thread holds only the receiver and blocks
  // until the send wakes it.
  std::thread worker([tx = std::move(tx)]() mutable { tx.send(42); });
  auto got = rx.receive_for(std::chrono::seconds(30));
  worker.join();
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), 42);
}

TEST(OneValueChannel, ReceiveForWakesOnDisconnection) {
  auto [tx, rx] = ch::make_channel<int>();
  std::thread worker([tx = std::move(tx)]() mutable { tx.release(); });
  auto got = rx.receive_for(std::chrono::seconds(30));
  worker.join();
  EXPECT_TRUE(std::holds_alternative<ch::Disconnected>(got));
}

TEST(OneValueChannel, ReceiveForGivesEmptyWhenTimeRunsOut) {
  auto [tx, rx] = ch::make_channel<int>();
  // The sender is still alive, so after 1 ms the result is Empty, not Disconnected.
  EXPECT_TRUE(std::holds_alternative<ch::Empty>(rx.receive_for(std::chrono::milliseconds(1))));
}

TEST(ClosingFlag, CopiesShareOneFlagAndOnlyFirstSetSeesItUnset) {
  ch::ClosingFlag flag;
  ch::ClosingFlag copy = flag;
  EXPECT_FALSE(copy.is_set());
  // set returns whether the flag was already set: false the first time, true on every later call
  // from any copy.
  EXPECT_FALSE(flag.set());
  EXPECT_TRUE(copy.is_set());
  EXPECT_TRUE(copy.is_set_relaxed());
  EXPECT_TRUE(copy.set());
}

// Real children: the wait status comes from the kernel, not from hand-made bit patterns.
static int wait_status_of(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // Reached only if body returns; _exit skips the exit handlers and stdio flushing inherited
    // from the test process.
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(ExitStatus, DescribesExitCodesAndSignals) {
  struct Case {
    const char* name;
    void (*body)();
    const char* text;
    bool success;
  };
  const Case cases[] = {
      {"code 0", [] { _exit(0); }, "exit status: 0", true},
      {"code 3", [] { _exit(3); }, "exit status: 3", false},
      {"sigkill", [] { raise(SIGKILL); }, "signal: 9 (SIGKILL)", false},
      {"sigterm", [] { raise(SIGTERM); }, "signal: 15 (SIGTERM)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::process::ExitStatus status(wait_status_of(c.body));
    EXPECT_EQ(status.to_string(), c.text);
    EXPECT_EQ(status.success(), c.success);
  }
}

TEST(ExitStatus, CoreDumpIsNamedAfterTheSignal) {
  // A hand-made status: whether the kernel writes a core depends on the machine's limits.
  platform::process::ExitStatus status(SIGSEGV | 0x80);
  EXPECT_EQ(status.to_string(), "signal: 11 (SIGSEGV) (core dumped)");
}
