// How often a view whose web process keeps ending is loaded again: at most three times within any
// 30 seconds, counted from the loads themselves, so a view that stays quiet for that long is loaded
// again once more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/web_process.h"

namespace {

using platform::gtk::ReloadLimit;

constexpr long long kSecond = 1'000'000;

TEST(ReloadLimit, AtMostThreeLoadsWithinAnyThirtySeconds) {
  struct Case {
    std::string name;
    std::vector<long long> ends;  // when the web process ended, in seconds
    std::vector<bool> loaded;     // whether each end loads the view again
  };
  const Case cases[] = {
      {"one end", {0}, {true}},
      {"ends in quick succession", {0, 1, 2, 3, 4}, {true, true, true, false, false}},
      {"the fourth end just inside the span", {0, 10, 20, 29}, {true, true, true, false}},
      {"the oldest load falls out of the span", {0, 10, 20, 30}, {true, true, true, true}},
      // Counted the refused end at 3 s, the span from 1 s to 30 s would already hold three.
      {"a refused end does not count", {0, 1, 2, 3, 30}, {true, true, true, false, true}},
      {"one a minute for ever", {0, 60, 120, 180, 240}, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReloadLimit limit;
    std::vector<bool> loaded;
    for (long long end : c.ends) loaded.push_back(limit.allow(1'000 * kSecond + end * kSecond));
    EXPECT_EQ(loaded, c.loaded);
  }
}

}  // namespace
