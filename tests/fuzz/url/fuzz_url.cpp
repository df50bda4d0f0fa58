// Arbitrary bytes through the URL parser, alone and against a base: nothing may crash, and
// whatever parses must serialise to an href that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.h"

namespace {

void check_round_trip(const platform::url::Url& url) {
  const auto again = platform::url::Url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
  // The origin is computed from the parts, including the nested parse of blob: URLs.
  (void)url.origin().serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto url = platform::url::Url::parse(bytes)) check_round_trip(*url);

  // The first line, when there is one, is the base; the rest is parsed against it.
  const std::size_t newline = bytes.find('\n');
  const std::string_view base_text = newline == std::string_view::npos ? "https://user:pw@example.ru:8443/a/b/c?q#f" : bytes.substr(0, newline);
  const std::string_view input = newline == std::string_view::npos ? bytes : bytes.substr(newline + 1);
  if (const auto base = platform::url::Url::parse(base_text)) {
    if (const auto url = platform::url::Url::parse(input, &*base)) check_round_trip(*url);
  }

  // Form data: serialising what was parsed and parsing it again gives the same pairs.
  const auto pairs = platform::url::parse_form_urlencoded(bytes);
  if (platform::url::parse_form_urlencoded(platform::url::serialize_form_urlencoded(pairs)) != pairs) std::abort();
  return 0;
}
