/*
 * Turns the credential-store item into a `Saved` record and back as JSON, derives the item's
 * service and account names from the configuration, and builds a `Session` from an
 * authorization-center reply. `load` reads the item and parses it with `Saved::read`, then gives
 * an ownerless key the session's user. `read_session` checks the Set-Cookie values, then the body
 * and its limits, and turns the relative lifetimes into Unix seconds. `accept_session` keeps a key
 * only for the account that owns it, and `save` writes the whole record back.
 */
#include "auth/keychain.h"

#include "auth/request.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"

namespace auth {

namespace json = platform::json;
using platform::uuid::Uuid;

namespace {

// A session's `expires_in` must lie from 1 to 600 seconds.
constexpr std::uint64_t kMaxSessionLifetime = 600;
// The upper bound for `renew_expires_in`. When the field is absent, `renew_until` becomes now,
// which gives no renewal window.
constexpr std::uint64_t kMaxRenewalPeriod = 2592000;  // 30 days

// A missing required key has already failed the reader. An absent optional key returns nullopt and
// leaves the reader as it was. Text that is present but does not parse fails the reader and
// returns nullopt.
std::optional<Uuid> read_uuid(json::Reader& reader, std::string_view key, bool required) {
  std::optional<std::string> text;
  if (required) {
    text = reader.required_string(key);
    if (reader.failed()) return std::nullopt;
  } else {
    text = reader.optional_string(key);
    if (!text) return std::nullopt;
  }
  auto id = Uuid::parse(*text);
  if (!id) reader.fail(std::string(key) + ": not a UUID");
  return id;
}

// Only A to Z are lowered; other bytes, including non-ASCII ones, stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- Saved ----

std::optional<Saved> Saved::read(std::string_view text) {
  auto reader = json::parse_object(text, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  Saved saved;
  saved.device_id = reader->required_string("device_id");
  if (auto s = reader->optional_object("session", json::Unknown::Ignore)) {
    Session session;
    // The other session fields are still read after a bad `user_id`; the id is copied only when it
    // parsed.
    auto id = read_uuid(*s, "user_id", true);
    session.cookie = s->required_string("cookie");
    session.expires = s->required_u64("expires");
    session.renew_until = s->required_u64("renew_until");
    if (id) session.user_id = *id;
    saved.session = std::move(session);
  }
  if (auto g = reader->optional_object("gateway", json::Unknown::Ignore)) {
    saved.gateway = Gateway::read_from(*g);
  }
  saved.gateway_owner = read_uuid(*reader, "gateway_owner", false);
  // `finish` alone decides whether the text was readable. Until then, fields are filled even after
  // a failure.
  if (!reader->finish()) return std::nullopt;
  return saved;
}

std::string Saved::write() const {
  json::Value out = json::Value::object();
  out["device_id"] = device_id;
  if (session) {
    json::Value s = json::Value::object();
    s["user_id"] = session->user_id.to_string();
    s["cookie"] = session->cookie;
    s["expires"] = session->expires;
    s["renew_until"] = session->renew_until;
    out["session"] = std::move(s);
  } else {
    out["session"] = nullptr;
  }
  out["gateway"] = gateway ? gateway->to_json() : json::Value(nullptr);
  out["gateway_owner"] = gateway_owner ? json::Value(gateway_owner->to_string()) : json::Value(nullptr);
  return json::write_compact(out);
}

void Saved::accept_session(Session new_session) {
  // A key is never carried over to another account.
  if (!gateway_owner || !(*gateway_owner == new_session.user_id)) {
    // An ownerless key is dropped too. With owner A and a new session for B, both are cleared;
    // with owner A and a session for A, the key stays.
    gateway.reset();
    gateway_owner.reset();
  }
  session = std::move(new_session);
}

// ---- NativeReply ----

std::optional<NativeReply> NativeReply::read(std::string_view text) {
  auto reader = json::parse_object(text, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  NativeReply reply;
  reply.ok = reader->required_bool("ok");
  auto id = read_uuid(*reader, "user_id", true);
  reply.expires_in = reader->required_u64("expires_in");
  reply.renew_expires_in = reader->optional_u64("renew_expires_in");
  // `id` is checked only after `finish`, so unreadable text and a bad user id both give nullopt.
  if (!reader->finish() || !id) return std::nullopt;
  reply.user_id = *id;
  return reply;
}

// ---- AuthConfig: the record's names and the session reply ----

std::string_view AuthConfig::cookie_name() const {
  return kind == AuthKind::Lab ? "sv_auth_native_test" : "tbrq_session";
}

std::string_view AuthConfig::cookie_path() const { return kind == AuthKind::Lab ? "/lab/native-api" : "/"; }

// An owner email takes precedence over a profile. The email is lowered so that addresses differing
// only in ASCII case map to one item.
std::string AuthConfig::scope() const {
  if (owner_email) return url.href() + "#" + ascii_lower(*owner_email);
  if (profile) return url.href() + "#" + std::string(provider_name(*profile));
  return url.href();
}

std::string_view AuthConfig::service_name() const {
  return kind == AuthKind::DesktopAuth ? "ru.selvan.desktop.auth" : "ru.selvan.desktop.preview.auth";
}

// The item's account name is a hash of the scope, so the address and email never appear in it.
std::string AuthConfig::account_name() const {
  return platform::crypto::base64url(platform::crypto::sha256(scope()));
}

// The entry keeps a pointer to `credentials`, which must outlive it; this step cannot fail.
Result<KeychainEntry> AuthConfig::store(platform::secret::Store& credentials) const {
  return KeychainEntry{&credentials, std::string(service_name()), account_name()};
}

Result<Session> AuthConfig::read_session(platform::http::Response reply) const {
  // The cookie is checked before the body is read.
  auto cookie = session_cookie(reply.headers.all("Set-Cookie"), cookie_name(), cookie_path());
  if (!cookie) return platform::err(std::move(cookie).error());
  auto body = NativeReply::read(reply.body);
  if (!body) return fail(text::unexpected_reply);
  // Example: `expires_in` 0 or 601 is refused, and so is a renewal period of 2592001.
  if (!body->ok || body->expires_in < 1 || body->expires_in > kMaxSessionLifetime ||
      (body->renew_expires_in && *body->renew_expires_in > kMaxRenewalPeriod)) {
    return fail(text::unexpected_reply);
  }
  const std::uint64_t now = now_seconds();
  // Example: with now 1000, `expires_in` 300 and no renewal, the result is expires 1300 and
  // `renew_until` 1000.
  return Session{body->user_id, std::move(cookie).value(), now + body->expires_in,
                 now + body->renew_expires_in.value_or(0)};
}

// ---- load and save ----

Result<Saved> load(KeychainEntry& entry, const std::optional<std::string>& legacy_device_id) {
  auto stored = entry.store->read(entry.service, entry.account);
  // A failed read of the store is distinct from an absent item, which is the empty optional
  // checked next.
  if (!stored) return fail(text::store_unavailable);
  if (!stored.value()) {
    // A fresh record lives only in memory until the flow saves it.
    Saved fresh;
    fresh.device_id = legacy_device_id ? *legacy_device_id : Uuid::v4().to_string();
    return fresh;
  }
  const std::string& value = *stored.value();
  // Bytes that are not UTF-8 count as an unavailable store; nothing is parsed or reset.
  if (!valid_utf8(value)) return fail(text::store_unavailable);
  auto saved = Saved::read(value);
  // A device id outside 1 to 128 token-alphabet bytes makes the whole record unavailable rather
  // than replacing it.
  if (!saved || !opaque(saved->device_id, 1, 128)) return fail(text::store_unavailable);
  // A key stored without an owner gets the session's user as its owner. With no session there is
  // no one to attribute it to, so it is dropped. The change stays in memory until the next `save`.
  if (saved->gateway && !saved->gateway_owner) {
    if (saved->session) {
      saved->gateway_owner = saved->session->user_id;
    } else {
      saved->gateway.reset();
    }
  }
  return std::move(*saved);
}

Result<void> save(KeychainEntry& entry, const Saved& saved) {
  if (!entry.store->write(entry.service, entry.account, saved.write())) return fail(text::store_unavailable);
  return {};
}

}  // namespace auth
