// WHATWG URL: https://url.spec.whatwg.org/#application/x-www-form-urlencoded
#include <string>
#include <utility>
#include <vector>

#include "platform/url/percent_encoding.h"
#include "platform/url/unicode.h"
#include "platform/url/url.h"

namespace platform::url {

namespace {

// Turns '+' into a space before percent-decoding, so an encoded plus survives: "a+b%2B" decodes to
// "a b+". The decoded bytes then pass through to_valid_utf8.
std::string decode_form_component(std::string_view bytes) {
  std::string plus_replaced(bytes);
  for (char& c : plus_replaced) {
    if (c == '+') c = ' ';
  }
  return to_valid_utf8(percent_decode(plus_replaced));
}

}  // namespace

// Splits on '&' and skips empty pieces, so "a&&b" gives two pairs and empty input gives none. Only
// the first '=' splits a piece ("a=b=c" is name "a", value "b=c"), and a piece without '=' gets an
// empty value.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> output;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    if (!sequence.empty()) {
      const std::size_t equals = sequence.find('=');
      const std::string_view name = sequence.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view{} : sequence.substr(equals + 1);
      output.emplace_back(decode_form_component(name), decode_form_component(value));
    }
    start = end + 1;
  }
  return output;
}

// Each pair is written as name=value, even when the value is empty, and pairs are joined by '&'.
// An empty vector gives an empty string.
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string output;
  for (const auto& [name, value] : pairs) {
    if (!output.empty()) output.push_back('&');
    output += percent_encode(name, EncodeSet::FormUrlencoded, true);
    output.push_back('=');
    output += percent_encode(value, EncodeSet::FormUrlencoded, true);
  }
  return output;
}

}  // namespace platform::url
