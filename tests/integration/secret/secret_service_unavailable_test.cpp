// With no Secret Service reachable, reads and writes fail as values; a failure is never taken
// for a missing item (that would make the sign-in start over with a fresh device id).
#include <gtest/gtest.h>

#include "platform/secret/secret_store.h"

namespace {

TEST(SecretServiceStore, UnreachableServiceFailsReadsAndWrites) {
  platform::secret::SecretServiceStore store;
  auto r = store.read("ru.selvan.test", "acc");
  EXPECT_FALSE(r.ok());
  auto w = store.write("ru.selvan.test", "acc", "the-secret-value");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().detail.find("the-secret-value"), std::string::npos);
}

}  // namespace
