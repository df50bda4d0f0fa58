// The loopback return's request check on any bytes: the whole head, and the same bytes split
// into a target and a Host value. Nothing may crash, and whatever is accepted must carry the
// expected state and a code of 43 characters of the token alphabet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/browser/callback.h"
#include "platform/crypto/crypto.h"
#include "platform/url/url.h"

namespace {

constexpr std::string_view kState = "STATEstateSTATEstateSTATEstateSTATEstate-_0";

// Independent of the check itself: the decoded text must name the state after "state=", and
// the code must be a token. The URL parser drops ASCII tabs and newlines from an address before
// reading it (WHATWG URL: https://url.spec.whatwg.org/#concept-basic-url-parser), so they are
// dropped here too.
void require_sound(std::string_view input, const std::optional<std::string>& code) {
  if (!code) return;
  if (code->size() != 43 || !platform::crypto::is_token_alphabet(*code)) __builtin_trap();
  std::string address;
  for (char c : input)
    if (c != '\t' && c != '\r' && c != '\n') address += c;
  const std::string decoded = platform::url::percent_decode(address);
  if (decoded.find("state=" + std::string(kState)) == std::string::npos) __builtin_trap();
  if (address.find("127.0.0.1:18183") == std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > auth::kHeadLimit) return 0;

  require_sound(text, auth::code_from_head(text, kState));

  const auto split = text.find('\n');
  if (split != std::string_view::npos) {
    require_sound(text, auth::code_from_target(text.substr(0, split), text.substr(split + 1), kState));
  }
  return 0;
}
