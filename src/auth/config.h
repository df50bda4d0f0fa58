// The sign-in configuration: where the client signs in and how. Built once at start-up and
// shared read-only by the state step, the sign-in thread and the sign-in commands.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/error.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace platform::http {
class Client;
struct Response;
}  // namespace platform::http

namespace platform::secret {
class Store;
}  // namespace platform::secret

namespace auth {

struct Session;
struct Saved;
struct Gateway;
struct Authenticated;
struct KeychainEntry;

// The server kind, fixed by the shape of the sign-in address.
enum class AuthKind {
  Lab,           // the test server, base path "/lab/native-api/"
  PreviewOwner,  // the web host, one owner account, base path "/preview-owner/"
  DesktopAuth,   // the web host, the production sign-in, base path "/desktop-auth/"
};

std::string_view base_path(AuthKind kind);

// A sign-in provider. JSON: the name as a string; the reader also takes the one-key object form
// {"vk": null}.
enum class Provider { Yandex, Vk, Mail };

std::string_view provider_name(Provider provider);
// Exact names only, letter case included.
std::optional<Provider> provider_from_name(std::string_view name);
std::optional<Provider> provider_from_json(const platform::json::Value& value);
platform::json::Value provider_to_json(Provider provider);

// preview-auth.json holds four short values; a larger file is refused unread.
inline constexpr std::size_t kMaxLocalPilotBytes = 64 << 10;

// The content of preview-auth.json in the application data directory (test builds).
struct LocalPilot {
  std::string url;
  std::optional<std::string> owner_email;
  std::optional<Provider> profile;
  bool yandex_browser = false;

  // An object with exactly these keys (url required, the others optional), or an array of the
  // four values in that order whose last one may be left out. Anything else: nullopt.
  static std::optional<LocalPilot> read(std::string_view text);
};

// Reads one environment variable as raw bytes; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup process_env();

// The e-mail syntax check shared by the owner e-mail and the test-cabinet link: after trimming
// white space at most 254 bytes, exactly one "@" with something on each side, no white space.
bool valid_email(std::string_view text);
// The text with Unicode white space removed at both ends.
std::string trim_white_space(std::string_view text);
bool valid_utf8(std::string_view text);

struct AuthConfig {
  platform::url::Url url;  // the normalised base address, the kind's base path with its "/"
  std::optional<std::string> owner_email;       // PreviewOwner only, trimmed
  std::optional<std::string> legacy_device_id;  // production only
  bool yandex_browser = false;
  AuthKind kind = AuthKind::DesktopAuth;
  std::optional<Provider> profile;  // test builds only

  // ---- construction ----
  // Never fails loudly: every problem gives nullopt. `legacy_device_id` is used only in the
  // production build.
  static std::optional<AuthConfig> from_launch(const std::filesystem::path& data_dir,
                                               bool production,
                                               std::optional<std::string> legacy_device_id,
                                               const EnvLookup& env);
  // Validates and normalises an address ("new" is a C++ keyword).
  static std::optional<AuthConfig> create(std::string_view address,
                                          std::optional<std::string_view> owner_email);

  // ---- addresses ----
  // A fixed relative reference resolved against `url`.
  platform::url::Url resolve(std::string_view relative) const;
  // An authorization-center call ("start", "exchange", "renew").
  platform::url::Url native_url(std::string_view name) const;
  // A desktop call ("gateway-key", "renew"); at the web host's root for the web-host kinds.
  platform::url::Url desktop_url(std::string_view name) const;
  // The account call.
  platform::url::Url account_url() const;
  // Test-cabinet link offered: Lab kind and SELVAN_DESKTOP_PREVIEW_AUTH_LINK exactly "1",
  // read afresh at every call.
  bool link_enabled() const;

  // ---- keychain record (keychain.cpp) ----
  // This configuration's entry in the credential store (which must outlive the entry).
  Result<KeychainEntry> store(platform::secret::Store& credentials) const;
  // Turns a passed reply of the exchange or the renewal into a session.
  Result<Session> read_session(platform::http::Response reply) const;
  // The session cookie's name and path for this kind.
  std::string_view cookie_name() const;
  std::string_view cookie_path() const;
  // The keychain scope: the base address, and "#" with the owner e-mail or the profile.
  std::string scope() const;
  std::string_view service_name() const;
  std::string account_name() const;

  // ---- restore and account (restore.cpp) ----
  // The silent restore: the stored session checked or renewed, then the key step.
  Result<Authenticated> restore(platform::secret::Store& credentials) const;
  Result<void> account(platform::http::Client& client, const Session& session) const;

  // ---- gateway key (gateway.cpp) ----
  Result<Gateway> gateway(platform::http::Client& client, KeychainEntry& entry, Saved& saved,
                          bool force) const;
  Result<platform::http::Response> issue(platform::http::Client& client, const Session& session,
                                         const std::string& body) const;
  Result<Authenticated> authenticated(platform::http::Client& client, KeychainEntry& entry,
                                      Saved& saved, bool force) const;
  // The key request body: {"device_id":...,"device_name":...}.
  std::string key_request_body(const Saved& saved) const;
};

// The legacy device id rule: 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_legacy_device_id(std::string_view id);

}  // namespace auth
