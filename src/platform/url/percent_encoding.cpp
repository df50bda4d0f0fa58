/*
 * Decides byte by byte whether a percent-encode set contains a byte, builds the sets as nested
 * predicates, and encodes and decodes strings with them. percent_encode first repairs the input to
 * valid UTF-8, then passes each byte to append_percent_encoded, which asks in_encode_set.
 * percent_decode reverses the escapes without using any set.
 */
#include "platform/url/percent_encoding.h"

#include <optional>

#include "platform/url/unicode.h"
#include "platform/url/url.h"

namespace platform::url {

namespace {

// Bytes 0x00 to 0x1F, 0x7F and every byte from 0x80 up; every set below calls this check directly
// or through the set it extends, so a byte added here is encoded by all of them.
bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }

bool in_query_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}

bool in_userinfo_set(unsigned char b) {
  // The range '[' to '^' covers '[', '\\', ']' and '^'.
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= '^') || b == '|';
}

bool in_component_set(unsigned char b) {
  // The range '$' to '&' covers '$', '%' and '&'.
  return in_userinfo_set(b) || (b >= '$' && b <= '&') || b == '+' || b == ',';
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control:
      return in_c0_control_set(b);
    case EncodeSet::Fragment:
      return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return in_query_set(b);
    case EncodeSet::SpecialQuery:
      return in_query_set(b) || b == '\'';
    case EncodeSet::Path:
      return in_path_set(b);
    case EncodeSet::Userinfo:
      return in_userinfo_set(b);
    case EncodeSet::Component:
      return in_component_set(b);
    case EncodeSet::FormUrlencoded:
      return in_component_set(b) || b == '!' || (b >= '\'' && b <= ')') || b == '~';
  }
  // Reached only for a value outside the enumerators, and such a byte is then encoded.
  return true;
}

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!in_encode_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // High nibble first, then low: byte 0xC3 becomes "%C3".
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus) {
  // Repairing first means each byte seen below comes from valid UTF-8, with the three bytes of
  // U+FFFD in place of each bad sequence.
  const std::string valid = to_valid_utf8(input);
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    // The space check comes before the set lookup, so with space_as_plus a space becomes '+' even
    // when the set would encode it as "%20".
    if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      append_percent_encoded(out, static_cast<unsigned char>(c), set);
    }
  }
  return out;
}

std::optional<unsigned char> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return std::nullopt;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      const auto high = hex_value(input[i + 1]);
      const auto low = hex_value(input[i + 2]);
      if (high && low) {
        // The first digit goes into the top nibble, so "%4a" gives 0x4A, and i then skips both
        // digits; a '%' not followed by two hex digits is copied as it is.
        out.push_back(static_cast<char>((*high << 4) | *low));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

}  // namespace platform::url
