/*
 * Resumes a stored sign-in at start. A session that has not expired is checked against the account
 * endpoint. An expired one still inside its renewal window is renewed, checked, saved and then
 * continued. Any other stored session gives sign-in required. The account check accepts a reply
 * only when its user matches the session and its email or fixture flag matches the configuration.
 * Whenever the outcome is sign-in required, only the session is removed from the record and the
 * record is saved.
 */
#include "auth/restore.h"

#include "auth/gateway.h"
#include "auth/keychain.h"
#include "auth/request.h"
#include "platform/http/http.h"
#include "platform/text/ascii.h"

namespace auth {

using platform::text::equal_ignoring_ascii_case;

namespace http = platform::http;
namespace json = platform::json;
using platform::uuid::Uuid;

std::optional<AccountReply> AccountReply::read(std::string_view text) {
  auto reader = json::parse_object(text, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  AccountReply reply;
  // The id is parsed only after `finish`, so an unreadable body and a bad id are refused alike.
  std::string id = reader->required_string("user_id");
  // Absent means false; null is a value of the wrong type, like any other non-boolean.
  reply.fixture = reader->optional_bool("fixture", json::Null::Refuse).value_or(false);
  reply.email = reader->optional_string("email");
  if (!reader->finish()) return std::nullopt;
  auto uuid = Uuid::parse(id);
  if (!uuid) return std::nullopt;
  reply.user_id = *uuid;
  return reply;
}

// Example: for the Lab kind with no owner email, a non-fixture account is refused, and for any
// other kind a fixture account is refused.
bool account_accepted(const AuthConfig& config, const AccountReply& reply, const Uuid& session_user) {
  if (!(reply.user_id == session_user)) return false;
  if (config.owner_email) {
    return !reply.fixture && reply.email && equal_ignoring_ascii_case(*reply.email, *config.owner_email);
  }
  // A fixture account exactly on the test server.
  return reply.fixture == (config.kind == AuthKind::Lab);
}

// An unreadable body gives an unexpected reply. A readable body for the wrong account gives
// sign-in required.
Result<void> AuthConfig::account(http::Client& client, const Session& session) const {
  http::Request req;
  req.method = http::Method::Get;
  req.url = account_url().href();
  req.body_cap = kAccountReplyCap;
  req.headers = {cookie_header(*this, session.cookie)};
  auto reply = request(client, std::move(req));
  if (!reply) return platform::err(std::move(reply).error());
  auto body = AccountReply::read(reply->body);
  if (!body) return fail(text::unexpected_reply);
  if (!account_accepted(*this, *body, session.user_id)) return sign_in_required();
  return {};
}

namespace {

Result<Authenticated> renew_and_continue(const AuthConfig& config, http::Client& client, KeychainEntry& entry,
                                         Saved& saved) {
  // A copy, because `saved.session` is replaced below.
  const Session stored = *saved.session;
  http::Request req;
  req.method = http::Method::Post;
  req.url = config.native_url("renew").href();
  req.body_cap = kSessionReplyCap;
  req.headers = {cookie_header(config, stored.cookie)};
  auto reply = request(client, std::move(req));
  if (!reply) return platform::err(std::move(reply).error());
  auto renewed = config.read_session(std::move(reply).value());
  if (!renewed) return platform::err(std::move(renewed).error());
  // A renewal that hands over another account's session is never stored or used.
  if (!(renewed->user_id == stored.user_id)) return sign_in_required();
  // The renewed session is checked before it is stored, so a rejected one never reaches the
  // keychain.
  if (auto checked = config.account(client, *renewed); !checked) return platform::err(std::move(checked).error());
  saved.session = std::move(renewed).value();
  // The renewed session is written before the key step runs.
  if (auto stored_ok = save(entry, saved); !stored_ok) return platform::err(std::move(stored_ok).error());
  return config.authenticated(client, entry, saved, false);
}

}  // namespace

Result<Authenticated> AuthConfig::restore(platform::secret::Store& credentials) const {
  auto entry = store(credentials);
  if (!entry) return platform::err(std::move(entry).error());
  auto loaded = load(*entry, legacy_device_id);
  if (!loaded) return platform::err(std::move(loaded).error());
  Saved saved = std::move(loaded).value();
  // With no stored session, this returns without any request and without saving.
  if (!saved.session) return sign_in_required();
  auto client = service_client();
  if (!client) return platform::err(std::move(client).error());
  trace("restoring native session");

  // The result when the session has expired and its renewal window has passed.
  Result<Authenticated> result = sign_in_required();
  // Example: with expires 1300 and now 1300, the session is not fresh, so the renewal branch is
  // tried.
  if (saved.session->expires > now_seconds()) {
    auto checked = account(*client, *saved.session);
    if (checked) {
      result = authenticated(*client, *entry, saved, false);
    } else {
      result = platform::err(std::move(checked).error());
    }
  } else if (saved.session->renew_until > now_seconds()) {
    result = renew_and_continue(*this, *client, *entry, saved);
  }

  if (!result && result.error().is_sign_in_required()) {
    // Signing out: only the session goes; the device id and the key with its owner stay.
    saved.session.reset();
    // If clearing fails, the store's error is returned instead of sign-in required.
    if (auto cleared = save(*entry, saved); !cleared) return platform::err(std::move(cleared).error());
  }
  return result;
}

}  // namespace auth
