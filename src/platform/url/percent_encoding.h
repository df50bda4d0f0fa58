// WHATWG URL: https://url.spec.whatwg.org/#percent-encoded-bytes
// The percent-encode sets and the byte-level encoder and decoder the parser builds on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// https://url.spec.whatwg.org/#c0-control-percent-encode-set and the sets built on it, each a
// superset of the one before (except the special-query set, which only adds "'" to the query set).
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,
};

// Whether the byte is in the set. Every byte above 0x7E is, so UTF-8 sequences are always
// encoded byte by byte, which is exactly "UTF-8 encode, then percent-encode each byte".
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends the byte to out, as "%XX" (upper-case hex) when it is in the set.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);

// https://url.spec.whatwg.org/#string-percent-encode-after-encoding (UTF-8). Input that is not
// valid UTF-8 has its faulty sequences replaced by U+FFFD first, as the standard's input is
// always a string of scalar values. space_as_plus is the form-urlencoded variant.
std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus = false);

// The value of one ASCII hex digit; nullopt for any other byte.
std::optional<unsigned char> hex_value(char c);

}  // namespace platform::url
