// The device's key for the service's language-model gateway, and the result of every successful
// sign-in. The key record is kept in the keychain record with the account that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/config.h"
#include "auth/error.h"
#include "platform/json/json.h"
#include "platform/uuid/uuid.h"

namespace auth {

struct Model {
  std::string id;    // 1 to 100 bytes of the key alphabet
  std::string name;  // at most 100 bytes, any text
  bool operator==(const Model&) const = default;
};

struct Gateway {
  std::string key;
  std::string base_url;
  std::vector<Model> models;
  std::string expires_at;  // RFC 3339 text as the service sent it
  std::string device_id;
  std::string device_token;

  bool operator==(const Gateway&) const = default;

  // All six keys and both keys of every model are required; other keys are ignored; a key given
  // twice or a wrong type makes the text unreadable.
  static std::optional<Gateway> read(std::string_view text);
  // The same rules on a nested object of a larger record; problems go into `reader`.
  static Gateway read_from(platform::json::Reader& reader);
  platform::json::Value to_json() const;

  // Every rule the client holds a key to before using it; "Кабинет прислал неподходящий ответ."
  // for the first that fails.
  Result<void> validate(std::string_view device_id, const AuthConfig& config) const;
  // Whether `expires_at` reads as an RFC 3339 date-time later than now (the current second is
  // not later).
  static bool fresh(std::string_view expires_at);
  static bool fresh_at(std::string_view expires_at, std::uint64_t now);
  // A deep copy for the core launch thread.
  Gateway clone() const { return *this; }
};

// The body of a 401 reply to the key renewal.
struct ErrorCode {
  std::string code;
  static std::optional<ErrorCode> read(std::string_view text);
};

// The session cookie the server pane receives (web-host kinds only): no expiry, so it ends with
// the web view's browsing session.
struct CabinetCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = true;
  bool http_only = true;
  bool same_site_lax = true;
  bool operator==(const CabinetCookie&) const = default;
};

struct Authenticated {
  // The key step's outcome: a key, or why there is none.
  std::variant<Gateway, AuthError> gateway;
  std::optional<CabinetCookie> cookie;
  platform::uuid::Uuid user_id;
};

// The device name sent with key requests.
std::string_view device_name(AuthKind kind);

// Wall-clock whole seconds since 1970-01-01 00:00 UTC; 0 when the clock is set earlier.
std::uint64_t now_seconds();

}  // namespace auth
