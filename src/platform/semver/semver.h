// Semantic versions (https://semver.org/spec/v2.0.0.html).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers joined by "."; empty when there are none
  std::string build;  // build-metadata identifiers joined by "."; empty when there are none

  // The grammar of semver.org §2, §9 and §10, nothing more: no leading "v", no white space,
  // no leading zeros in numeric identifiers (build metadata may have them), no empty identifier,
  // and numbers that fit in 64 bits.
  static std::optional<Version> parse(std::string_view text);

  // MAJOR.MINOR.PATCH in decimal, then "-" pre-release and "+" build metadata when present.
  std::string to_string() const;

  // A total order: precedence as semver.org §11, and among versions of equal precedence the
  // build metadata decides (none first, then identifier by identifier like pre-release ones),
  // so that "equal" means the same text. Use `precedence` where metadata must not count.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const = default;
};

// semver.org §11: major, minor, patch numerically; a pre-release version has lower precedence
// than the release; pre-release identifiers compared one by one. Build metadata ignored.
std::strong_ordering precedence(const Version& a, const Version& b);

}  // namespace platform::semver
