/*
 * Parses and serialises URL hosts. parse_host is the entry point. A bracketed host goes through
 * parse_ipv6 and is written back in canonical form, and an opaque host only has forbidden bytes
 * refused and C0 controls encoded. Any other host is percent-decoded and made valid UTF-8, then
 * mapped by domain_to_ascii, and reparsed as IPv4 if its last label looks numeric. domain_to_ascii
 * lower-cases a plain ASCII name itself and sends every other name through ICU UTS #46, via one
 * UIDNA instance that all calls share and that is opened on first use.
 */
#include "platform/url/host.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/url/percent_encoding.h"
#include "platform/url/unicode.h"
#include "platform/url/url.h"

namespace platform::url {

namespace {

using platform::text::ascii_lower;

// Bytes refused in opaque hosts, and the base set that domains extend.
bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  // Also refuses other C0 controls, '%' and DEL; it is applied to the ASCII result, after IDNA.
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Always returns at least one part: "" gives {""} and "a." gives {"a", ""}, so callers may call
// back() unchecked.
std::vector<std::string_view> split(std::string_view input, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = input.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, end - start));
    start = end + 1;
  }
}

// Matches "xn--" with x and n in either case.
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Numbers beyond 2^32 only need to be known as too large, so parsing saturates here instead of
// overflowing on a long run of digits.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// https://url.spec.whatwg.org/#ipv4-number-parser
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" or "0X" selects hex and a leading '0' selects octal, so "010" is 8 and "08" fails because
  // 8 is not below the radix; a lone "0" stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // A bare prefix such as "0x" counts as 0.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit = 0;
    if (radix == 16) {
      const auto hex = hex_value(c);
      if (!hex) return std::nullopt;
      digit = *hex;
    } else {
      if (!is_digit(c)) return std::nullopt;
      digit = static_cast<unsigned>(c - '0');
      if (digit >= radix) return std::nullopt;
    }
    value = value * radix + digit;
    // Once clamped, value * 16 + 15 still fits in 64 bits, and any clamped value fails every range
    // test in parse_ipv4.
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  // One trailing dot is ignored: "1.2.3." is judged by "3", while "" or "." is not a number.
  auto parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  // Hex and octal forms count too, so "foo.0x" ends in a number; parse_ipv4 then fails on "foo"
  // and with it the whole host.
  return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // '%' is not forbidden here and passes through unchanged; only the C0Control set is encoded.
  return percent_encode(input, EncodeSet::C0Control);
}

struct UidnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 with the options https://url.spec.whatwg.org/#concept-domain-to-ascii sets when beStrict
// is false: CheckBidi and CheckJoiners on, non-transitional, UseSTD3ASCIIRules off (ICU only
// applies it when asked). ICU documents the instance as safe for concurrent use: threads share one.
const UIDNA* uts46() {
  // The lambda runs once, on the first call, under C++ thread-safe static initialisation. If
  // opening fails, every later call returns null and run_uts46 fails.
  static const std::unique_ptr<UIDNA, UidnaClose> idna = [] {
    constexpr std::uint32_t kOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                       UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, UidnaClose> opened(uidna_openUTS46(kOptions, &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return idna.get();
}

// ICU always checks hyphens and DNS lengths. The URL Standard runs UTS #46 with CheckHyphens and
// VerifyDnsLength false, so these errors do not fail a host: "-x", "ab--c", "x..y" and labels
// over 63 octets are hosts browsers accept. (An empty result still fails, in domain_to_ascii.)
constexpr std::uint32_t kIgnoredUts46Errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using UidnaConvert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

struct Converted {
  std::string text;
  std::uint32_t errors = 0;
};

// Runs one of ICU's UTF-8 conversions, growing the output once if ICU asks for more room.
std::optional<Converted> run_uts46(UidnaConvert convert, std::string_view input) {
  const UIDNA* idna = uts46();
  // Bounding the size keeps the int32_t casts of the input and buffer lengths in range.
  if (idna == nullptr || input.size() > std::numeric_limits<int32_t>::max() / 4) return std::nullopt;
  Converted out;
  // The first attempt gets the input size plus 64 bytes. On U_BUFFER_OVERFLOW_ERROR ICU reports
  // the length it needs, and the second attempt uses exactly that. A second overflow falls out of
  // the loop as failure.
  out.text.resize(input.size() + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = convert(idna, input.data(), static_cast<int32_t>(input.size()), out.text.data(),
                                   static_cast<int32_t>(out.text.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.text.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.text.resize(static_cast<std::size_t>(length));
    // A successful status can still carry UTS #46 errors in info.errors, so they are returned for
    // the caller to filter.
    out.errors = info.errors;
    return out;
  }
  return std::nullopt;
}

// UTS #46 §4 step 4 and validity criterion 4 (CheckHyphens false), which not every ICU applies:
// a Punycode label must decode to a label that needed the encoding, one with a non-ASCII code
// point, and not to one that itself begins with "xn--".
bool punycode_labels_decode_to_unicode(std::string_view ascii_domain) {
  // Each label starting with "xn--" is decoded again on its own. The domain is refused if decoding
  // fails, if the result is all ASCII or if it again starts with "xn--".
  for (const std::string_view label : split(ascii_domain, '.')) {
    if (!starts_with_xn(label)) continue;
    const auto decoded = run_uts46(uidna_labelToUnicodeUTF8, label);
    if (!decoded || is_ascii(decoded->text) || starts_with_xn(decoded->text)) return false;
  }
  return true;
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii: UTS #46 ToASCII over the whole domain at
// once, since the Bidi rule looks at every label of a name that has a right-to-left one.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  const auto converted = run_uts46(uidna_nameToASCII_UTF8, domain);
  // Any error outside the ignored set fails the host, for example a Bidi or joiner error.
  if (!converted || (converted->errors & ~kIgnoredUts46Errors) != 0) return std::nullopt;
  if (!punycode_labels_decode_to_unicode(converted->text)) return std::nullopt;
  return converted->text;
}

bool has_punycode_label(std::string_view domain) {
  for (const std::string_view label : split(domain, '.')) {
    if (starts_with_xn(label)) return true;
  }
  return false;
}

}  // namespace

// A plain ASCII name with no "xn--" label is only lower-cased, so "EXAMPLE.com" becomes
// "example.com". A name with non-ASCII text or a Punycode label goes through ICU, so that its
// labels get checked. Both paths then refuse an empty result or a forbidden byte, so "a b" fails
// on the space.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain) && !has_punycode_label(domain)) {
    // With CheckHyphens and UseSTD3ASCIIRules off, UTS #46 only lower-cases such a domain, as
    // the URL Standard notes.
    result.reserve(domain.size());
    for (const char c : domain) result.push_back(ascii_lower(c));
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  }
  if (result.empty()) return std::nullopt;
  for (const char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  // A single trailing dot is dropped, as in "1.2.3.4."; an empty part anywhere else, as in "1..2",
  // fails in the number parser.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t count = numbers.size();
  // With count parts, the last number fills the remaining 5 - count bytes. "192.168.1" has count
  // 3, so 1 must be below 2^16, and the address is (192 << 24) + (168 << 16) + 1 = 192.168.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Each leading part, already checked to be at most 255, goes into byte 3 - i, counting from the
  // least significant byte.
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// at() returns -1 past the end, so every look-ahead is bounds-checked. compress records the piece
// index where "::" stood, and pieces after it are moved to the end at the finish.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  // A leading ':' must be part of "::"; ":1::" fails.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" fails, as in "1::2::3".
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(pointer) != -1 && hex_value(static_cast<char>(at(pointer)))) {
      value = value * 16 + *hex_value(static_cast<char>(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      // The IPv4 tail fills two pieces, so it must start no later than piece 6.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (at(pointer) == -1 || !is_digit(static_cast<char>(at(pointer)))) return std::nullopt;
        while (at(pointer) != -1 && is_digit(static_cast<char>(at(pointer)))) {
          const unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two decimal parts fill one piece, high byte first: 1 then 2 gives 0x0102.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single trailing colon, as in "1:", fails.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // For "a::b", compress is 2 and b lands in piece 2. One swap moves b to piece 7, giving
  // a,0,0,0,0,0,0,b; the pieces in between are still zero from the initialiser.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is compressed (RFC 5952 §4.2).
  std::optional<std::size_t> compress;
  // Starting at 1 means only runs of two or more zeros qualify, and the strict '>' keeps the first
  // of equal runs. For example, 1:0:0:2:0:0:3:4 serialises as "1::2:0:0:3:4".
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore_zero = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // At index 0 no earlier piece wrote a ':', so both colons are emitted; otherwise the
      // previous piece's trailing ':' supplies the first.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // The do-while writes lower-case hex with no leading zeros, and a zero piece still gives "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or a missing closing bracket fails.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  // Opaque hosts skip percent-decoding and IDNA.
  if (is_opaque) return parse_opaque_host(input);
  // Decoding comes before IDNA, so "ex%41mple.com" is mapped as "exAmple.com" and comes out as
  // "example.com".
  const std::string domain = to_valid_utf8(percent_decode(input));
  const auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii_domain;
}

}  // namespace platform::url
