// UTF-8 handling for the URL parser: its input and its host strings are sequences of Unicode
// scalar values, while we carry bytes.
#pragma once

#include <string>
#include <string_view>

namespace platform::url {

// WHATWG Encoding: https://encoding.spec.whatwg.org/#utf-8-decode-without-bom, re-encoded as
// UTF-8: every ill-formed sequence (overlong forms, surrogates, truncated sequences, values above
// U+10FFFF) becomes one U+FFFD per maximal subpart, exactly as the standard's decoder does.
std::string to_valid_utf8(std::string_view bytes);

bool is_ascii(std::string_view bytes);

}  // namespace platform::url
