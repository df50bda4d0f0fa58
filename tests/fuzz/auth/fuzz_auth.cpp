// Every reader of outside text in the sign-in core: service replies, the keychain record,
// preview-auth.json and Set-Cookie values. Nothing may crash; whatever reads must write back
// and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/config.h"
#include "auth/gateway.h"
#include "auth/keychain.h"
#include "auth/request.h"
#include "auth/restore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)auth::NativeReply::read(text);
  (void)auth::AccountReply::read(text);
  (void)auth::ErrorCode::read(text);
  (void)auth::LocalPilot::read(text);

  if (auto gateway = auth::Gateway::read(text)) {
    auto again = auth::Gateway::read(platform::json::write_compact(gateway->to_json()));
    if (!again || !(*again == *gateway)) __builtin_trap();
  }
  if (auto saved = auth::Saved::read(text)) {
    const std::string written = saved->write();
    auto again = auth::Saved::read(written);
    if (!again || again->write() != written) __builtin_trap();
  }

  // The same bytes as a list of Set-Cookie values, one per line.
  std::vector<std::string> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    values.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (auto value = auth::session_cookie(values, "sv_auth_native_test", "/lab/native-api")) {
    if (!auth::opaque(*value, 43, 43)) __builtin_trap();
  }
  return 0;
}
