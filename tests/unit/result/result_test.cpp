/*
 * Checks that platform::Result holds either a value or an error built by err, including move-only
 * values and the void form.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using platform::Result;

namespace {
Result<int, std::string> half(int n) {
  if (n % 2 != 0) return platform::err(std::string("нечётное"));
  return n / 2;
}
}  // namespace

TEST(Result, CarriesValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "нечётное");
}

TEST(Result, MovesOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r(std::make_unique<int>(7));
  // Calling value() on an rvalue moves the pointer out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  // A default-constructed void Result counts as success.
  Result<void, std::string> v;
  EXPECT_TRUE(v.ok());
  Result<void, std::string> e = platform::err(std::string("x"));
  EXPECT_EQ(e.error(), "x");
}
