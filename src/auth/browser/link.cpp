/*
 * Carries out the test-cabinet link through blocking form and GET calls. request_link_code asks
 * for an e-mailed code. verify_link posts the code, takes the test cookie from the reply, reads
 * the link status with that cookie and checks the account. with_link_proof attaches the resulting
 * cookie and Origin to later calls. Each step stops at its first failure, and every reply body is
 * capped at kSessionReplyCap.
 */
#include "auth/browser/link.h"

#include <utility>

#include "auth/request.h"

namespace auth {

namespace http = platform::http;
namespace json = platform::json;

std::optional<LinkCredentials> LinkCredentials::from_json(const json::Value& value) {
  // Unknown keys are skipped; finish fails when either string is missing or is not a string, so a
  // partial record gives nullopt.
  auto reader = json::Reader::record(value, {"email", "code"}, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  LinkCredentials link;
  link.email = reader->required_string("email");
  link.code = reader->required_string("code");
  if (!reader->finish()) return std::nullopt;
  return link;
}

std::optional<LinkStatus> LinkStatus::read(std::string_view text) {
  auto reader = json::parse_record(text, {"csrf_token", "user_id", "linked"}, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  LinkStatus status;
  status.csrf_token = reader->required_string("csrf_token");
  const std::string user_id = reader->required_string("user_id");
  status.linked = reader->required_bool("linked");
  if (!reader->finish()) return std::nullopt;
  // The user id is parsed as a UUID only after the record itself is accepted; an unparseable id
  // rejects the whole reply.
  auto uuid = platform::uuid::Uuid::parse(user_id);
  if (!uuid) return std::nullopt;
  status.user_id = *uuid;
  return status;
}

namespace {

// The body's "ok" is the JSON boolean true. nullopt when the body is not JSON at all.
std::optional<bool> ok_true(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  const auto& v = *value;
  // Valid JSON that is not an object counts as false rather than nullopt, so a body of [] makes
  // verify_link report the code as not confirmed instead of an unexpected reply.
  if (!v.is_object()) return false;
  auto ok = v.find("ok");
  return ok != v.end() && ok->is_boolean() && ok->get<bool>();
}

bool six_digits(std::string_view code) {
  // Only ASCII digits count: "012345" passes, while "12345" and "12a456" fail.
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

http::Request form_post(std::string url, http::FormBody form) {
  http::Request req;
  req.method = http::Method::Post;
  req.url = std::move(url);
  req.body = std::move(form);
  req.body_cap = kSessionReplyCap;
  return req;
}

}  // namespace

Result<void> request_link_code(const AuthConfig& config, std::string_view email) {
  if (!config.link_enabled() || !valid_email(email)) return fail(text::link_email_refused);
  auto client = service_client();
  if (!client) return platform::err(std::move(client).error());
  auto reply = request(*client, form_post(config.resolve("auth/code/request").href(),
                                          http::FormBody{{{"email", trim_white_space(email)}}}));
  if (!reply) return platform::err(std::move(reply).error());
  // A non-JSON body (nullopt) and an ok that is false or missing both fail here with the same
  // unexpected-reply text.
  if (ok_true(reply->body) != true) return fail(text::unexpected_reply);
  return {};
}

std::optional<std::string> link_code_rejection(const Result<void>& outcome) {
  if (outcome) return std::nullopt;
  // An error carrying its own sentence is passed through; one without any sentence falls back to
  // the not-allowed text.
  if (auto sentence = outcome.error().text()) return std::string(*sentence);
  return std::string(text::link_code_not_allowed);
}

Result<LinkProof> verify_link(http::Client& client, const AuthConfig& config, const LinkCredentials& link) {
  // link_enabled() holds only for the test-server kind.
  if (!config.link_enabled() || !valid_email(link.email) || !six_digits(link.code))
    return fail(text::link_code_refused);

  auto verified = request(client, form_post(config.resolve("auth/code/verify").href(),
                                            http::FormBody{{{"email", trim_white_space(link.email)},
                                                            {"code", link.code}}}));
  if (!verified) return platform::err(std::move(verified).error());
  // The cookie before the body: a reply without it is refused unread.
  auto cookie = session_cookie(verified->headers.all("Set-Cookie"), kLinkCookieName, kLinkCookiePath);
  if (!cookie) return platform::err(std::move(cookie).error());
  // Here nullopt (no JSON) and false are told apart: the first is an unexpected reply, the second
  // an unconfirmed code.
  const auto ok = ok_true(verified->body);
  if (!ok) return fail(text::unexpected_reply);
  if (!*ok) return fail(text::link_code_not_confirmed);

  http::Request status_request;
  status_request.method = http::Method::Get;
  status_request.url = config.resolve("api/auth/center/status").href();
  status_request.body_cap = kSessionReplyCap;
  // The status call carries only the test cookie that verification just set, sent as name=value.
  status_request.headers = {{"Cookie", std::string(kLinkCookieName) + "=" + *cookie}};
  auto status_reply = request(client, std::move(status_request));
  if (!status_reply) return platform::err(std::move(status_reply).error());
  auto status = LinkStatus::read(status_reply->body);
  if (!status) return fail(text::unexpected_reply);
  // An already linked cabinet stops the attempt before any proof exists.
  if (status->linked) return fail(text::link_already_linked);

  // Both session times are zero; the account check below must accept this session before the proof
  // is returned.
  LinkProof proof{Session{status->user_id, std::move(*cookie), 0, 0}, std::move(status->csrf_token)};
  if (auto account = config.account(client, proof.session); !account)
    return platform::err(std::move(account).error());
  return proof;
}

http::Request with_link_proof(http::Request request, const AuthConfig& config,
                              const std::optional<LinkProof>& proof) {
  if (!proof) return request;
  // Cookie first, then Origin; both are appended after any headers the request already has.
  request.headers.push_back(cookie_header(config, proof->session.cookie));
  request.headers.push_back(origin_header(config));
  return request;
}

}  // namespace auth
