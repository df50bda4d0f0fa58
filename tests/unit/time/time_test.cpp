/*
 * Checks the date-time reader against exact Unix-second values and against a list of texts it must
 * refuse, then checks that the current-time helper falls between two reads of the C library clock.
 * Each accepted text must give exactly one value, and each refused text must give an empty
 * optional rather than a partial result.
 */
#include "platform/time/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using platform::time::parse_rfc3339;

TEST(Rfc3339, ReadsDateTimesAsUnixSeconds) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  // The expected values show the rules the reader keeps: a :60 leap second gives the same value as
  // :59 of that minute, a fraction is floored rather than rounded (so .5 s before the epoch gives
  // -1, not 0), and the offset is subtracted, e.g. 18:04:05+03:00 becomes 15:04:05 UTC; years 0000
  // to 9999 are in range.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1985-04-12T23:20:50.52Z", 482196050},          // RFC 3339 §5.8
      {"1996-12-19T16:39:57-08:00", 851042397},        // RFC 3339 §5.8
      {"1990-12-31T23:59:60Z", 662687999},             // RFC 3339 §5.8 leap second, as :59
      {"1990-12-31T15:59:60-08:00", 662687999},        // the same leap second
      {"1937-01-01T12:00:27.87+00:20", -1041337173},   // RFC 3339 §5.8
      {"2026-12-13t15:04:05z", 1797174245},            // lower-case T and Z
      {"2026-12-13T15:04:05-00:00", 1797174245},       // unknown local offset (§4.3)
      {"2026-12-13T18:04:05+03:00", 1797174245},
      {"2026-12-13T15:04:05.999999999Z", 1797174245},  // fraction dropped
      {"1969-12-31T23:59:59.5Z", -1},                  // dropped towards the earlier second
      {"2024-02-29T00:00:00Z", 1709164800},            // leap day
      {"2000-02-29T00:00:00Z", 951782400},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_rfc3339(c.text);
    // ASSERT rather than EXPECT, so an empty result is never dereferenced on the next line.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.seconds);
  }
}

TEST(Rfc3339, RefusesOtherTexts) {
  // The refusals cover a missing or colon-less offset, offsets past 23:59, impossible calendar
  // days, 24:00 and :61, white space at either end, a sign before the year, short fields and any
  // trailing bytes.
  const char* bad[] = {
      "",
      "2026-12-13T15:04:05",         // no offset
      "2026-12-13 15:04:05Z",        // space for T
      "2026-12-13",                  // date only
      "15:04:05Z",
      " 2026-12-13T15:04:05Z",
      "2026-12-13T15:04:05Z ",
      "2026-12-13T15:04:05.Z",       // empty fraction
      "2026-12-13T15:04Z",           // no seconds
      "2026-12-13T15:04:05+0300",    // offset without colon
      "2026-12-13T15:04:05+03",
      "2026-12-13T15:04:05+24:00",
      "2026-12-13T15:04:05+03:60",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",        // not a leap year
      "1900-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-00T00:00:00Z",
      "2026-12-13T24:00:00Z",
      "2026-12-13T23:60:00Z",
      "2026-12-13T23:59:61Z",
      "+2026-12-13T15:04:05Z",
      "2026-1-13T15:04:05Z",
      "2026/12/13T15:04:05Z",
      "2026-12-13T15:04:05ZZ",
      "2026-12-13T15:04:05\xD0\x97",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(parse_rfc3339(b).has_value());
  }
}

TEST(Now, AgreesWithTheCLibraryClock) {
  // std::time has one-second resolution, so both reads may equal the helper's value; that is why
  // the checks use less-or-equal.
  std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t now = platform::time::now_unix_seconds();
  std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}
