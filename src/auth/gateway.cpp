/*
 * Obtains, checks and stores the gateway key once a session exists. Gateway records move to and
 * from JSON, and validate checks a key's shape against the configuration and the device id.
 * AuthConfig::gateway chooses between the stored key, a new issue with the session cookie, or a
 * renewal with the device token; each reply meant to carry a key goes through new_key, which
 * validates it and saves it into Saved through the KeychainEntry. authenticated wraps the outcome,
 * and for the Lab kind alone a key failure fails the whole call.
 */
#include "auth/gateway.h"

#include <utility>

#include "auth/keychain.h"
#include "auth/request.h"
#include "platform/http/http.h"
#include "platform/time/time.h"
#include "platform/url/url.h"
#include "selvan/build_config.h"

namespace auth {

namespace http = platform::http;
namespace json = platform::json;

namespace {

constexpr std::size_t kMaxModels = 16;
constexpr std::size_t kMaxModelBytes = 100;
constexpr std::size_t kDeviceTokenLength = 47;

// Lab keys must share the configured origin and sit under "/lab/native-api/"; the web kinds need
// https, the gateway host, port 443 and a path of exactly "/v1" or "/v1/", so "/v1/chat" is
// refused.
bool valid_base_url(const std::string& text, const AuthConfig& config) {
  auto url = platform::url::Url::parse(text);
  if (!url || !url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return false;
  }
  const std::string path = url->pathname();
  switch (config.kind) {
    case AuthKind::Lab:
      return url->origin().is_same_origin(config.url.origin()) && path.starts_with("/lab/native-api/");
    case AuthKind::PreviewOwner:
    case AuthKind::DesktopAuth:
      return url->scheme() == "https" && url->host() == std::string(build_config::gateway_host) &&
             url->port_or_default() == 443 && (path == "/v1" || path == "/v1/");
  }
  return false;
}

}  // namespace

std::uint64_t now_seconds() {
  // A clock set before 1970 counts as 1970.
  const std::int64_t since = platform::time::now_unix_seconds();
  // A negative count is clamped to 0, so a key is judged against 1970 rather than wrapping to a
  // huge unsigned value.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::string_view device_name(AuthKind kind) {
  return kind == AuthKind::DesktopAuth ? "Сельван (Mac)" : "Mac Preview";
}

// ---- Gateway records ----

Gateway Gateway::read_from(json::Reader& reader) {
  Gateway g;
  g.key = reader.required_string("key");
  g.base_url = reader.required_string("base_url");
  // Unknown keys inside each model entry are ignored.
  for (json::Reader& m : reader.array_objects("models", json::Unknown::Ignore)) {
    Model model;
    model.id = m.required_string("id");
    model.name = m.required_string("name");
    g.models.push_back(std::move(model));
  }
  g.expires_at = reader.required_string("expires_at");
  g.device_id = reader.required_string("device_id");
  g.device_token = reader.required_string("device_token");
  return g;
}

std::optional<Gateway> Gateway::read(std::string_view text) {
  // Unknown top-level keys are ignored; read_from collects the fields and finish decides whether
  // the record holds.
  auto reader = json::parse_object(text, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  Gateway g = read_from(*reader);
  if (!reader->finish()) return std::nullopt;
  return g;
}

json::Value Gateway::to_json() const {
  json::Value out = json::Value::object();
  out["key"] = key;
  out["base_url"] = base_url;
  json::Value list = json::Value::array();
  for (const Model& m : models) {
    json::Value entry = json::Value::object();
    entry["id"] = m.id;
    entry["name"] = m.name;
    list.push_back(std::move(entry));
  }
  out["models"] = std::move(list);
  out["expires_at"] = expires_at;
  out["device_id"] = device_id;
  out["device_token"] = device_token;
  return out;
}

std::optional<ErrorCode> ErrorCode::read(std::string_view text) {
  auto reader = json::parse_object(text, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  // Only "code" is read from the error body.
  ErrorCode e{reader->required_string("code")};
  if (!reader->finish()) return std::nullopt;
  return e;
}

Result<void> Gateway::validate(std::string_view expected_device_id, const AuthConfig& config) const {
  const std::string_view prefix = build_config::device_token_prefix;
  // One to 16 models, each id opaque at 1 to 100 bytes and each name at most 100 bytes.
  bool models_ok = !models.empty() && models.size() <= kMaxModels;
  for (const Model& m : models) {
    models_ok = models_ok && opaque(m.id, 1, kMaxModelBytes) && m.name.size() <= kMaxModelBytes;
  }
  // Every rule folds into one failure sentence: the key opaque at 8 to 256 bytes, the device token
  // starting with the build prefix and exactly 47 bytes long, and the expiry still ahead.
  const bool ok = valid_base_url(base_url, config) && device_id == expected_device_id &&
                  opaque(key, 8, 256) && device_token.starts_with(prefix) &&
                  opaque(device_token, kDeviceTokenLength, kDeviceTokenLength) && models_ok &&
                  fresh(expires_at);
  if (!ok) return fail(text::unexpected_reply);
  return {};
}

bool Gateway::fresh_at(std::string_view expires_at, std::uint64_t now) {
  auto seconds = platform::time::parse_rfc3339(expires_at);
  if (!seconds) return false;
  // Unparsable text, a non-positive time or a time equal to now all count as expired.
  return *seconds > 0 && static_cast<std::uint64_t>(*seconds) > now;
}

bool Gateway::fresh(std::string_view expires_at) { return fresh_at(expires_at, now_seconds()); }

// ---- the key step ----

std::string AuthConfig::key_request_body(const Saved& saved) const {
  json::Value body = json::Value::object();
  body["device_id"] = saved.device_id;
  body["device_name"] = std::string(device_name(kind));
  return json::write_compact(body);
}

Result<http::Response> AuthConfig::issue(http::Client& client, const Session& session,
                                         const std::string& body) const {
  http::Request req;
  req.method = http::Method::Post;
  req.url = desktop_url("gateway-key").href();
  req.body_cap = kKeyReplyCap;
  // The session cookie is what authenticates the issue.
  req.headers = {cookie_header(*this, session.cookie), origin_header(*this)};
  // Unlike every other call of the sign-in, the key issue carries no Accept field at all:
  // neither one of its own nor the transport's default "*/*".
  req.omit = {"Accept"};
  req.body = http::JsonBody{body};
  return send(client, req);
}

namespace {

// A reply of the issue or renewal call that should carry a new key: status, body, rules, then
// the key is stored with its owner.
Result<Gateway> new_key(const AuthConfig& config, KeychainEntry& entry, Saved& saved,
                        const std::string& path, http::Response reply) {
  // check turns a non-passing reply into its AuthError before the body is read.
  auto passed = check(path, std::move(reply));
  if (!passed) return platform::err(std::move(passed).error());
  auto key = Gateway::read(passed->body);
  if (!key || !key->validate(saved.device_id, config)) return fail(text::unexpected_reply);
  trace("gateway key received");
  // The key and its owner change together and only with a save that succeeds: a key that could
  // not be stored is not used, and the record in memory goes on saying what the item holds.
  auto previous_gateway = std::exchange(saved.gateway, *key);
  // saved.session is set here because gateway returns sign-in required before reaching this point
  // when it is not.
  auto previous_owner = std::exchange(saved.gateway_owner, saved.session->user_id);
  if (auto stored = save(entry, saved); !stored) {
    saved.gateway = std::move(previous_gateway);
    saved.gateway_owner = previous_owner;
    return platform::err(std::move(stored).error());
  }
  return std::move(*key);
}

}  // namespace

Result<Gateway> AuthConfig::gateway(http::Client& client, KeychainEntry& entry, Saved& saved,
                                    bool force) const {
  // Without a session nothing is sent.
  if (!saved.session) return sign_in_required();
  const Session session = *saved.session;

  // Only a key issued to this session's account is the current key; another account's key and
  // its device token are never used or sent.
  std::optional<Gateway> current;
  if (saved.gateway && saved.gateway_owner && *saved.gateway_owner == session.user_id) {
    current = *saved.gateway;
  }
  // Computed once and used both for the early return and for the 429 fallback below.
  const bool current_valid = current && current->validate(saved.device_id, *this).ok();
  const std::string body = key_request_body(saved);
  const std::string issue_path = desktop_url("gateway-key").pathname();

  // Four cases: not forced and valid returns the stored key; forced issues; not forced without a
  // current key issues; not forced with an invalid current key falls through to the renewal.
  if (!force && current_valid) {
    trace("stored gateway key is current");
    return *current;
  }
  if (force || !current) {
    auto reply = issue(client, session, body);
    if (!reply) return platform::err(std::move(reply).error());
    // Only a forced issue that is refused with 429 while a valid key exists falls back to that
    // key; any other reply goes to new_key.
    if (force && reply->status == 429 && current_valid) {
      trace("gateway issuance HTTP 429: using the current key for this device");
      return *current;
    }
    return new_key(*this, entry, saved, issue_path, std::move(reply).value());
  }

  // A current key that no longer passes: renew it with its device token.
  http::Request req;
  req.method = http::Method::Post;
  req.url = desktop_url("renew").href();
  req.body_cap = kKeyReplyCap;
  // The renewal authenticates with the device token as bearer, not with the session cookie.
  req.bearer = current->device_token;
  req.headers = {accept_json()};
  req.body = http::JsonBody{body};
  auto reply = send(client, req);
  if (!reply) return platform::err(std::move(reply).error());
  // Only "revoked" and "invalid_token" mean something here; an invalid token falls back to a fresh
  // issue with the cookie.
  if (reply->status == 401) {
    // The renewal's own 401 carries a reason instead of meaning sign-in required.
    auto code = ErrorCode::read(reply->body);
    if (!code) return fail(text::unexpected_reply);
    if (code->code == "revoked") return fail(text::device_revoked);
    if (code->code != "invalid_token") return fail(text::unexpected_reply);
    auto issued = issue(client, session, body);
    if (!issued) return platform::err(std::move(issued).error());
    return new_key(*this, entry, saved, issue_path, std::move(issued).value());
  }
  // Every other renewal status goes through new_key under the renewal's path.
  return new_key(*this, entry, saved, desktop_url("renew").pathname(), std::move(reply).value());
}

Result<Authenticated> AuthConfig::authenticated(http::Client& client, KeychainEntry& entry, Saved& saved,
                                                bool force) const {
  auto outcome = gateway(client, entry, saved, force);
  // Only the test server fails the whole sign-in when there is no key.
  if (!outcome && kind == AuthKind::Lab) return platform::err(std::move(outcome).error());
  // A missing session still ends with sign-in required for the web-host kinds.
  if (!saved.session) return sign_in_required();

  Authenticated result;
  if (outcome) {
    result.gateway = std::move(outcome).value();
  } else {
    result.gateway = std::move(outcome).error();
  }
  if (kind != AuthKind::Lab) {
    // The web-host kinds get the session cookie for the base host with path "/".
    result.cookie = CabinetCookie{"tbrq_session", saved.session->cookie, url.host().value_or(""), "/",
                                  true, true, true};
  }
  result.user_id = saved.session->user_id;
  return result;
}

}  // namespace auth
