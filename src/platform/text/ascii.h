// ASCII-only text helpers, for protocol tokens (header and attribute names, e-mail addresses as
// the service compares them, URL path segments): no locale, no Unicode case folding.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal with the letters A to Z compared as a to z; every other byte must be equal.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace platform::text
