/*
 * Turns arbitrary bytes into valid UTF-8 by copying well-formed sequences unchanged and writing
 * one U+FFFD for each bad lead byte or broken sequence. is_ascii only reports whether every byte
 * is below 0x80.
 */
#include "platform/url/unicode.h"

namespace platform::url {

namespace {
// U+FFFD, the replacement character, as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

// WHATWG Encoding §9.1.1 (UTF-8 decoder): the bounds on the second byte rule out overlong forms,
// surrogates and code points above U+10FFFF; a byte that breaks a sequence is not consumed.
std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      // Leads 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence and are replaced one byte at a time.
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < needed; ++k, ++j) {
      if (j >= bytes.size()) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(bytes[j]);
      // Only the first continuation byte has the narrowed bounds; later ones may be anything from
      // 0x80 to 0xBF.
      const unsigned char lo = k == 0 ? lower : 0x80;
      const unsigned char hi = k == 0 ? upper : 0xBF;
      if (b < lo || b > hi) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    // After a break, j still indexes the offending byte, so the next pass reads it again as a
    // lead: "\xE0\x80" fails on 0x80 (below 0xA0) and yields two U+FFFD.
    i = j;
  }
  return out;
}

bool is_ascii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace platform::url
