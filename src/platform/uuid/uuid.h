// 128-bit UUIDs (RFC 9562). Account ids are compared as values, never as text, so that
// "6F9619FF-..." and "6f9619ff..." name the same account.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::uuid {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version-4 UUID (RFC 9562 §5.4) from getrandom(2).
  static Uuid v4();
  // The standard text forms, either case: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", 32 hex digits
  // without hyphens, either of them in braces, and the hyphenated form after "urn:uuid:"
  // (RFC 9562 §4, RFC 4122 §3). Nothing else: no white space, no partial hyphens.
  static std::optional<Uuid> parse(std::string_view text);

  // Lower-case hyphenated form.
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::uint8_t version() const { return bytes_[6] >> 4; }

  // As 128-bit big-endian values.
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace platform::uuid
