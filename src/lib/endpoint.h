// Where the agent core's web server listens: always 127.0.0.1, a port and an optional access
// token (characters of the URL-safe Base64 alphabet, RFC 4648 §5).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace selvan_runtime {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  std::uint16_t port = 0;
  std::optional<std::string> token;

  bool operator==(const Endpoint&) const = default;

  // "http://127.0.0.1:<port>/" or "http://127.0.0.1:<port>/?token=<token>".
  std::string navigation_url() const;

  // One readiness probe, finished by `deadline`: true when the status line says 200 (or 401
  // while a token is required), false for any other answer or a short one, an error when the
  // connection, the write or a read fails or the deadline passes.
  platform::Result<bool, std::error_code> probe(Clock::time_point deadline) const;
};

// True when every byte is one of A–Z, a–z, 0–9, "-" or "_" and there is at least one.
bool is_token_text(std::string_view text);

// Whether the first 13 bytes of a reply, "HTTP/1.x NNN ", say the server is up: status 200,
// or 401 when the announced address carries a token. Anything shorter is not ready.
bool is_ready_status_line(std::string_view head, bool token_required);

}  // namespace selvan_runtime
