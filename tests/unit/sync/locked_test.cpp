// The poisoning lock: a holder that leaves by an exception makes every later lock fail, while
// holders that leave normally keep their changes and leave the lock usable.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "platform/sync/locked.h"

using platform::sync::Locked;

namespace {

void fail_while_holding(Locked<std::string>& locked) {
  try {
    auto guard = locked.lock();
    ASSERT_TRUE(guard);
    **guard += " half-changed";
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

TEST(Locked, NormalHoldersKeepTheirChangesAndLeaveTheLockUsable) {
  Locked<std::string> locked("a");
  for (int i = 0; i < 3; ++i) {
    auto guard = locked.lock();
    ASSERT_TRUE(guard);
    **guard += "b";
  }
  auto guard = locked.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, "abbb");
  EXPECT_EQ((*guard)->size(), 4u);
}

TEST(Locked, HolderLeavingByExceptionRefusesEveryLaterLock) {
  Locked<std::string> locked("a");
  fail_while_holding(locked);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(locked.lock()) << "attempt " << i;
  // Another thread is refused too, and the refusal does not leave the mutex held.
  std::thread other([&] { EXPECT_FALSE(locked.lock()); });
  other.join();
  EXPECT_FALSE(locked.lock());
}

TEST(Locked, ExceptionCaughtInsideTheHoldersScopeDoesNotPoison) {
  Locked<int> locked(1);
  {
    auto guard = locked.lock();
    ASSERT_TRUE(guard);
    try {
      throw std::runtime_error("handled while holding");
    } catch (const std::runtime_error&) {
    }
    **guard = 2;
  }
  // A guard taken and released while an unrelated exception is already in flight does not
  // poison either: only leaving by a new exception does.
  try {
    struct Unwinding {
      Locked<int>& locked;
      ~Unwinding() {
        auto guard = locked.lock();
        if (guard) **guard = 3;
      }
    } unwinding{locked};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto guard = locked.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 3);
}

TEST(Locked, MovedGuardUnlocksOnceThroughItsNewOwner) {
  Locked<int> locked(0);
  {
    auto first = locked.lock();
    ASSERT_TRUE(first);
    auto moved = std::move(first);  // the moved-from guard must not poison or unlock twice
    **moved = 5;
  }
  auto guard = locked.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 5);
}
