// Digests, Base64 and random tokens.
//
// Random tokens (PKCE verifiers, states, device ids) are 32 bytes of system entropy written as
// URL-safe Base64 without padding: 43 characters of the token alphabet (RFC 4648 §5, RFC 7636 §4.1).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

// 32 bytes from getrandom(2), URL-safe Base64 without padding (43 characters). A failing
// getrandom is retried on EINTR; any other failure gives nullopt, since no token is safe to hand
// out then, and the caller says so in its own words.
std::optional<std::string> random_token();

// SHA-256 of the bytes (FIPS 180-4).
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// Standard Base64 with padding (RFC 4648 §4).
std::string base64(std::string_view bytes);
// URL-safe Base64 without padding (RFC 4648 §5, padding omitted as RFC 7636 Appendix A does).
std::string base64url(std::string_view bytes);
inline std::string base64url(const std::array<std::uint8_t, 32>& digest) {
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Whether every byte is one of the 64 characters "A"-"Z", "a"-"z", "0"-"9", "-", "_".
// The empty text passes; callers check the length they need.
bool is_token_alphabet(std::string_view text);

}  // namespace platform::crypto
