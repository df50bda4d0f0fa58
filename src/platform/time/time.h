// Wall-clock time as whole Unix seconds, and RFC 3339 date-time texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::time {

// Seconds since 1970-01-01T00:00:00Z by the system's real-time clock.
std::int64_t now_unix_seconds();

// An RFC 3339 §5.6 date-time ("2026-12-13T15:04:05.123+03:00") as Unix seconds: the offset is
// applied, a fraction is dropped (towards the earlier second), the offset is required ("Z", "z"
// or ±hh:mm; "-00:00" counts as UTC, RFC 3339 §4.3) and "T" may be lower-case (§5.6 NOTE). The
// date must exist (leap years counted). A leap second ":60" is accepted as the grammar allows and
// counts as ":59" of the same minute, since Unix time has no leap seconds and an instant must not
// move into the next minute. White space, a space in place of "T", or a missing part is refused.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace platform::time
