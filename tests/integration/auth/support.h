// Shared pieces of the sign-in integration tests: records made against the stand-in service.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "auth/config.h"
#include "auth/gateway.h"
#include "auth/keychain.h"
#include "fixtures/service/standin.h"

namespace auth_test {

// A session the stand-in accepts, valid for `lifetime` more seconds and renewable for
// `renewable` more seconds (either may be 0 or negative: already over).
inline auth::Session session_from(const nlohmann::json& account, long lifetime, long renewable) {
  const auto now = static_cast<long>(auth::now_seconds());
  return auth::Session{*platform::uuid::Uuid::parse(account["user_id"].get<std::string>()),
                       account["cookie"].get<std::string>(), static_cast<std::uint64_t>(now + lifetime),
                       static_cast<std::uint64_t>(now + renewable)};
}

// What the stored record holds now; fails the test when it is unreadable.
inline std::optional<auth::Saved> stored(platform::secret::Store& store, const auth::AuthConfig& config) {
  auto value = store.read(config.service_name(), config.account_name());
  if (!value || !value.value()) return std::nullopt;
  return auth::Saved::read(**value);
}

inline std::string stored_text(platform::secret::Store& store, const auth::AuthConfig& config) {
  auto value = store.read(config.service_name(), config.account_name());
  return value && value.value() ? **value : std::string("<none>");
}

}  // namespace auth_test
