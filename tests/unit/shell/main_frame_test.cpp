// What the window keeps of a main frame's announced navigation, and which decision it names: an
// address up to the bound whole, a longer one by its start and length.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/gtk/main_frame.h"
#include "platform/shell/page_call_limits.h"

namespace {

using platform::gtk::announcement;
using platform::gtk::announces;

const std::string kPage = "http://127.0.0.1:4173/";

// An address of `bytes` bytes under the page, ending in `last`.
std::string address_of(std::size_t bytes, char last = 'q') {
  std::string address = kPage + "?" + std::string(bytes - kPage.size() - 2, 'q');
  return address + last;
}

TEST(AnnouncedNavigation, AnAnnouncementHoldsTogetherOnlyAsTheWebProcessSendsIt) {
  constexpr std::size_t kBound = SELVAN_ANNOUNCED_ADDRESS_LIMIT;
  const std::string at_bound = address_of(kBound);
  struct Case {
    std::string start;
    std::uint64_t length;
    bool kept;
  };
  const Case cases[] = {
      {kPage, kPage.size(), true},
      {"", 0, true},
      {at_bound, kBound, true},
      {at_bound, kBound + 1, true},                // the start of a longer address
      {at_bound, std::uint64_t{32} << 20, true},
      {at_bound, UINT64_MAX, true},
      {kPage, kPage.size() + 1, false},             // cut short below the bound
      {kPage, kPage.size() - 1, false},
      {at_bound + "q", kBound + 1, false},          // more than the bound
      {at_bound.substr(1), kBound + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start.size()) + " bytes, length " + std::to_string(c.length));
    const auto kept = announcement(c.start, c.length);
    ASSERT_EQ(kept.has_value(), c.kept);
    if (kept) {
      EXPECT_LE(kept->start.size(), kBound);
    }
  }
}

TEST(AnnouncedNavigation, ADecisionIsNamedByTheWholeAddressOrByItsStartAndLength) {
  constexpr std::size_t kBound = SELVAN_ANNOUNCED_ADDRESS_LIMIT;
  const std::string short_address = kPage + "away";
  const std::string at_bound = address_of(kBound);
  const std::string long_address = address_of(kBound * 64);
  struct Case {
    std::string announced;  // the whole address the page announced
    std::string decided;    // the address of the decision
    bool named;
  };
  const Case cases[] = {
      {short_address, short_address, true},
      {short_address, short_address + "x", false},
      {short_address, kPage + "awaz", false},
      {short_address, short_address.substr(1), false},
      {at_bound, at_bound, true},
      {at_bound, address_of(kBound, 'x'), false},
      {long_address, long_address, true},
      {long_address, long_address + "q", false},          // longer by one
      {long_address, address_of(kBound * 64 - 1), false},  // shorter by one
      // The same start and length: only the page's own navigations can look alike, and the gate
      // decides on the whole address either way.
      {long_address, address_of(kBound * 64, 'x'), true},
      {long_address, "http://localhost:4173/" + long_address.substr(22), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decided.substr(0, 40) + " of " + std::to_string(c.decided.size()) + " bytes");
    const std::string start = c.announced.substr(0, kBound);
    const auto kept = announcement(start, c.announced.size());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(announces(*kept, c.decided), c.named);
  }
}

}  // namespace
