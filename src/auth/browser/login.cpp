#include "auth/browser/login.h"

#include <utility>

#include "auth/browser/browser.h"
#include "auth/keychain.h"
#include "auth/request.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace auth {

namespace http = platform::http;
namespace json = platform::json;
using platform::url::Url;

namespace {

// The start call's reply: {"authorization_url": ...} (other keys ignored) or its array form.
std::optional<std::string> read_start_reply(std::string_view text) {
  auto reader = json::parse_record(text, {"authorization_url"}, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  std::string url = reader->required_string("authorization_url");
  if (!reader->finish()) return std::nullopt;
  return url;
}

http::Request json_post(std::string url, std::string body) {
  http::Request req;
  req.method = http::Method::Post;
  req.url = std::move(url);
  req.body = http::JsonBody{std::move(body)};
  req.body_cap = kSessionReplyCap;
  return req;
}

bool cancelled(const LoginOptions& options, CancelPoint point, const platform::channel::ClosingFlag& closing) {
  if (options.before_cancel_check) options.before_cancel_check(point);
  return closing.is_set();
}

}  // namespace

std::string code_challenge(const std::string& verifier) {
  return platform::crypto::base64url(platform::crypto::sha256(verifier));
}

std::string start_body(const std::optional<Provider>& provider,
                       const std::string& challenge, const std::string& state,
                       const std::optional<LinkProof>& proof) {
  json::Value body = json::Value::object();
  // The peer identifies the desktop client by this fixed value.
  body["client"] = "macos";
  body["code_challenge"] = challenge;
  if (proof) body["csrf_token"] = proof->csrf_token;
  if (provider) {
    body["mode"] = proof ? "link" : "login";
    body["provider"] = provider_to_json(*provider);
  }
  body["state"] = state;
  return json::write_sorted(body);
}

bool same_endpoint(const Url& address, const Url& expected) {
  return address.scheme() == expected.scheme() && address.host() == expected.host() &&
         address.port_or_default() == expected.port_or_default() &&
         address.pathname() == expected.pathname() && address.username().empty() &&
         address.password().empty() && !address.fragment().has_value();
}

Result<Authenticated> login(const AuthConfig& config, platform::secret::Store& credentials,
                            const SignInRequest& choice, const platform::channel::ClosingFlag& closing,
                            const LoginOptions& options) {
  // The test server asks which provider; the web host chooses itself.
  if (choice.provider.has_value() != (config.kind == AuthKind::Lab)) return fail(text::unexpected_reply);

  // The client of this flow and the keychain record.
  auto client = service_client();
  if (!client) return platform::err(std::move(client).error());
  auto entry = config.store(credentials);
  if (!entry) return platform::err(std::move(entry).error());
  auto saved = load(*entry, config.legacy_device_id);
  if (!saved) return platform::err(std::move(saved).error());

  // The link is verified before the port is bound and before any token is drawn.
  std::optional<LinkProof> proof;
  if (choice.link) {
    auto verified = verify_link(*client, config, *choice.link);
    if (!verified) return platform::err(std::move(verified).error());
    proof = std::move(verified).value();
  }

  // Bound before the start call, so a busy port ends the attempt before the service hears of it.
  auto listener = BrowserReturn::bind(options.port);
  if (!listener) return platform::err(std::move(listener).error());

  // RFC 7636 §4.1, §4.2: a fresh state and verifier per attempt, the S256 challenge.
  auto state = random();
  if (!state) return platform::err(std::move(state).error());
  auto verifier = random();
  if (!verifier) return platform::err(std::move(verifier).error());
  const std::string challenge = code_challenge(*verifier);

  // The start call names the authorization page.
  trace("starting browser sign-in");
  auto started = auth::request(
      *client, with_link_proof(json_post(config.native_url("start").href(),
                                         start_body(choice.provider, challenge, *state, proof)),
                               config, proof));
  if (!started) return platform::err(std::move(started).error());
  const auto authorization = read_start_reply(started->body);
  if (!authorization) return fail(text::unexpected_reply);

  // Only the service's own authorize page is opened in the browser.
  const auto address = Url::parse(*authorization);
  if (!address) return fail(text::unexpected_reply);
  const Url expected =
      config.resolve(config.kind == AuthKind::Lab ? "auth/center/native/authorize" : "authorize");
  if (!same_endpoint(*address, expected)) return fail(text::unexpected_reply);

  if (cancelled(options, CancelPoint::BeforeBrowser, closing)) return sign_in_required();
  if (auto opened = open_browser(address->href(), config.yandex_browser); !opened)
    return platform::err(std::move(opened).error());

  // The listener closes with the wait.
  auto callback = std::move(*listener).wait(*state, closing);
  if (!callback) return platform::err(std::move(callback).error());
  // From here every early return answers the browser with the failure page (the callback's
  // destructor) before the result leaves this function.
  trace("browser callback accepted");

  if (cancelled(options, CancelPoint::AfterReturn, closing)) return sign_in_required();
  json::Value exchange = json::Value::object();
  exchange["code"] = callback->code();
  exchange["code_verifier"] = *verifier;
  auto exchanged = auth::request(
      *client, with_link_proof(json_post(config.native_url("exchange").href(), json::write_compact(exchange)),
                               config, proof));
  if (!exchanged) return platform::err(std::move(exchanged).error());
  auto session = config.read_session(std::move(exchanged).value());
  if (!session) return platform::err(std::move(session).error());

  // A link binds the sign-in to the linked account.
  if (proof && !(session->user_id == proof->session.user_id)) return fail(text::unexpected_reply);
  trace("native session received");

  // Nothing reaches the keychain before the account is accepted.
  if (auto account = config.account(*client, *session); !account) return platform::err(std::move(account).error());
  if (cancelled(options, CancelPoint::BeforeSave, closing)) return sign_in_required();
  saved->accept_session(std::move(session).value());
  if (auto stored = save(*entry, *saved); !stored) return platform::err(std::move(stored).error());

  // The browser learns of the success once the session is stored; the key step below
  // cannot change what it shows.
  callback->complete();

  // The preview-owner kind always asks for a fresh key.
  return config.authenticated(*client, *entry, *saved, config.kind == AuthKind::PreviewOwner);
}

}  // namespace auth
