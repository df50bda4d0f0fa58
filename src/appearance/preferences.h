// The appearance of an account as the cabinet reports it, and its JSON forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/uuid/uuid.h"

namespace appearance {

struct Preferences {
  // Texts are kept exactly as received; `valid` says whether they name known values.
  std::string skin;
  std::string theme;
  std::string tone;
  bool glass = false;
  bool motion = false;
  std::string chat_surface;  // JSON key "chatSurface", the cabinet's name

  // skin, theme, tone and chatSurface each one of the known texts, byte for byte.
  bool valid() const;

  // Strict: an object of exactly the six keys, or an array of the six values in field order.
  static platform::json::Result<Preferences> from_json(const platform::json::Value& value);
  static platform::json::Result<Preferences> parse(std::string_view text);
  platform::json::Value to_json() const;

  bool operator==(const Preferences&) const = default;
};

struct AccountAppearance {
  platform::uuid::Uuid user;
  bool local = false;  // a device-local override of the account's appearance
  Preferences preferences;

  // An object with "user", "local" and "preferences" (other keys skipped, the preferences read
  // strictly), or an array of the three values in field order.
  static platform::json::Result<AccountAppearance> from_json(const platform::json::Value& value);
  static platform::json::Result<AccountAppearance> parse(std::string_view text);
  platform::json::Value to_json() const;

  bool operator==(const AccountAppearance&) const = default;
};

// Compact JSON texts for script arguments; "null" for none. Strings become JSON string literals,
// so an origin or a style sheet can never end the literal it is put in.
std::string json(const std::optional<Preferences>& value);
std::string json(const std::optional<AccountAppearance>& value);
std::string json(std::string_view text);

}  // namespace appearance
