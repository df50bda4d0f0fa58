/*
 * Turns semantic-version text into a Version, prints it back and orders versions. `parse` works
 * from the right. First it splits off the build metadata after the first '+'. Then it splits off
 * the pre-release after the first '-' in what remains. What is left must be exactly three
 * dot-separated numbers. `precedence` compares the three numbers, then ranks a release above a
 * pre-release, then compares pre-release identifiers through `compare_identifiers`; `operator<=>`
 * breaks its ties on the build metadata with the same identifier comparison.
 */
#include "platform/semver/semver.h"

#include <limits>
#include <vector>

namespace platform::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

// semver.org §2: a non-negative integer without leading zeros.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Rejects the empty string and leading zeros, but accepts a lone "0".
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + digit would pass the 64-bit maximum. "18446744073709551615"
    // parses, while "18446744073709551616" fails on its last digit, because 1844674407370955161 >
    // (max - 6) / 10.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    // Empty parts are kept, so "a..b" or "a." yields an empty identifier that `valid_identifiers`
    // and `parse` then reject.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// semver.org §9 (pre-release, no leading zeros in numeric identifiers) and §10 (build metadata).
bool valid_identifiers(std::string_view s, bool pre_release) {
  for (std::string_view id : split_dots(s)) {
    // This also catches an empty text after '+' or '-', because splitting "" gives one empty part.
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
    }
    // Only pre-release identifiers are held to this; build metadata such as "+001" passes.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  std::string_view x = strip(a);
  std::string_view y = strip(b);
  // A longer stripped digit run is the larger number ("10" > "9"), so identifiers of any length
  // compare without parsing them into integers.
  if (x.size() != y.size()) return x.size() <=> y.size();
  if (auto c = x.compare(y) <=> 0; c != 0) return c;
  // Equal values in different text, such as "01" and "1", still order, so the order stays total.
  return a.size() <=> b.size();  // only build metadata can differ in leading zeros
}

// semver.org §11.4: identifier by identifier; numeric ones numerically and below alphanumeric
// ones, which compare by ASCII; a shorter list that is a prefix of the longer one comes first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto xs = split_dots(a);
  auto ys = split_dots(b);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = all_digits(xs[i]);
    bool yn = all_digits(ys[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) c = compare_numeric_text(xs[i], ys[i]);
    else if (xn != yn) c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = xs[i].compare(ys[i]) <=> 0;
    if (c != 0) return c;
  }
  // A prefix ranks first: "alpha" < "alpha.1".
  return xs.size() <=> ys.size();
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    // Build metadata is cut off first, so a '-' inside it, as in "1.0.0+x-y", is never taken as
    // the start of a pre-release.
    if (!valid_identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Later hyphens stay inside the identifiers: "1.0.0-rc-1" gives the pre-release "rc-1".
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    v.pre = std::string(pre);
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]);
  auto minor = parse_number(core[1]);
  auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // semver.org §11.3: a release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Both are releases with equal numbers.
  if (a.pre.empty()) return std::strong_ordering::equal;
  return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = precedence(*this, other); c != 0) return c;
  if (build.empty() != other.build.empty()) {
    // With equal precedence, no build metadata sorts before any.
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (build.empty()) return std::strong_ordering::equal;
  return compare_identifiers(build, other.build);
}

}  // namespace platform::semver
