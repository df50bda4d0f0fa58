// The in-memory store stands in for the Secret Service in unit tests, so it must keep the same
// contract: a missing item is not a failure, writes replace, a failed write keeps the old value.
#include <gtest/gtest.h>

#include "platform/secret/secret_store.h"

namespace {

using platform::secret::MemoryStore;

TEST(MemoryStore, KeepsTheStoreContract) {
  MemoryStore store;
  auto missing = store.read("svc", "acc");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store.write("svc", "acc", "one").ok());
  ASSERT_TRUE(store.write("svc", "other", "two").ok());
  ASSERT_TRUE(store.write("svc", "acc", std::string("\xff\0", 2)).ok());
  EXPECT_EQ(*store.read("svc", "acc"), std::string("\xff\0", 2));
  EXPECT_EQ(*store.read("svc", "other"), "two");
  EXPECT_FALSE(store.read("svc2", "acc")->has_value());
  EXPECT_EQ(store.writes(), 3);
}

TEST(MemoryStore, FailuresAreValuesAndLoseNothing) {
  MemoryStore store;
  store.seed("svc", "acc", "kept");
  EXPECT_EQ(store.writes(), 0);

  store.fail_writes(true);
  EXPECT_FALSE(store.write("svc", "acc", "new").ok());
  EXPECT_EQ(store.peek("svc", "acc"), "kept");
  EXPECT_TRUE(store.read("svc", "acc").ok());

  store.fail_reads(true);
  EXPECT_FALSE(store.read("svc", "acc").ok());
  EXPECT_FALSE(store.read("svc", "absent").ok());

  store.fail_reads(false);
  store.fail_writes(false);
  ASSERT_TRUE(store.write("svc", "acc", "new").ok());
  EXPECT_EQ(*store.read("svc", "acc"), "new");
}

}  // namespace
