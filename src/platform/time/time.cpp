/*
 * Reads the system clock as whole Unix seconds and turns RFC 3339 date-time text into Unix
 * seconds. parse_rfc3339 reads the fixed-width date and time fields with digits and checks their
 * ranges against the calendar. It then skips an optional fraction, reads the required offset and
 * counts days with days_from_civil, before combining all of these into seconds.
 */
#include "platform/time/time.h"

#include <chrono>

namespace platform::time {

std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  // duration_cast truncates toward zero, so any sub-second part of a time after 1970 is dropped.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Refusing a short text here, before any indexing, lets callers probe positions beyond the end.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The caller checks that m is in 1..12 first (short-circuit at the month test), so days[m - 1]
  // stays in range.
  return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date
// (https://howardhinnant.github.io/date_algorithms.html#days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Worked case 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  // full-date: YYYY-MM-DD
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  // The shortest valid form, "YYYY-MM-DDThh:mm:ssZ", is 20 bytes, so this size check keeps the
  // index of 4, 7, 10, 13 and 16 in range.
  if (!year || !month || !day || text.size() < 20 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't') return std::nullopt;
  // partial-time: hh:mm:ss
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A "." with no digit after it, as in "…:05.Z", is refused.
    if (pos == start) return std::nullopt;
  }
  // time-offset: Z / ("+" / "-") hh:mm
  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    auto oh = digits(text, pos + 1, 2);
    auto om = digits(text, pos + 4, 2);
    if (!oh || !om || text[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any byte after the offset fails the parse.
  if (pos != text.size()) return std::nullopt;

  const int whole_second = *second == 60 ? 59 : *second;
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return days * 86400 + *hour * 3600 + *minute * 60 + whole_second - offset;
}

}  // namespace platform::time
