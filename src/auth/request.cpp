#include "auth/request.h"

#include <cstdio>
#include <cstdlib>

#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"
#include "platform/url/url.h"

namespace auth {

using platform::text::equal_ignoring_ascii_case;

namespace http = platform::http;

Result<http::Client> service_client() {
  auto client = http::Client::service();
  if (!client) return fail(text::unreachable);
  return std::move(client).value();
}

http::Header accept_json() { return {"Accept", "application/json"}; }

std::string path_of(std::string_view url) {
  auto parsed = platform::url::Url::parse(url);
  return parsed ? parsed->pathname() : std::string();
}

Result<http::Response> send(http::Client& client, const http::Request& req) {
  auto reply = client.send(req);
  if (reply) return std::move(reply).value();
  if (const int status = reply.error().status; status != 0) {
    // The whole head arrived, then the body broke off (the time-out ran out, or the peer closed
    // the connection mid-body). The request was answered, so the reply goes on with its status
    // and an empty body, which no reply reader of ours accepts: the caller looks at the status
    // as it always does, and a reply that passes it is unreadable. Mapping the status here
    // instead would turn the key renewal's own 401 into sign-in required. A reply cut inside its
    // head carries no status (the client gives 0 for it): its status line alone must never sign
    // anyone out, so it counts as a service that could not be reached.
    http::Response cut;
    cut.status = status;
    return cut;
  }
  return fail(text::unreachable);
}

Result<http::Response> request(http::Client& client, http::Request req) {
  req.headers.push_back(accept_json());
  auto reply = send(client, req);
  if (!reply) return reply;
  return check(path_of(req.url), std::move(reply).value());
}

bool trace_enabled() { return std::getenv("SELVAN_DESKTOP_PREVIEW_AUTH_TRACE") != nullptr; }

void trace(std::string_view text) {
  if (!trace_enabled()) return;
  std::string line = "[desktop-auth] ";
  line.append(text);
  line.push_back('\n');
  // One fwrite holds the stream's lock for the whole line, so lines of two threads never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<http::Response> check(std::string_view path, http::Response reply) {
  if (trace_enabled()) trace(std::string(path) + " HTTP " + std::to_string(reply.status));
  const int status = reply.status;
  if (status == 200) return reply;
  if (status == 303 || status == 401) return sign_in_required();
  if (status == 400) {
    constexpr std::string_view exchange = "/exchange";
    if (path.size() >= exchange.size() && path.substr(path.size() - exchange.size()) == exchange) {
      return fail(text::exchange_refused);
    }
    return fail(text::unexpected_reply);
  }
  if (status == 402) return fail(text::no_funds);
  if (status == 404) return fail(text::center_unavailable);
  if (status == 409) return fail(text::device_limit);
  if (status == 429) return fail(text::issued_recently);
  if (status >= 500 && status <= 599) return fail(text::unreachable);
  return fail(text::unexpected_reply);
}

// ---- Set-Cookie (RFC 6265 §5.2) ----

namespace {

struct ParsedCookie {
  std::string name;
  std::string value;
  bool has_domain = false;
  std::optional<std::string> path;  // the last Path attribute (RFC 6265 §5.3 step 7)
  bool secure = false;
  bool http_only = false;
};

std::string_view trim_ws(std::string_view s) {
  // RFC 6265 §5.2 removes leading and trailing WSP (space and horizontal tab).
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 6265 §5.2: the set-cookie-string; nullopt when it is ignored.
std::optional<ParsedCookie> parse_set_cookie(std::string_view line) {
  for (char c : line) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
  }
  auto semi = line.find(';');
  std::string_view pair = line.substr(0, semi);
  std::string_view attrs = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  ParsedCookie cookie;
  cookie.name = std::string(trim_ws(pair.substr(0, eq)));
  cookie.value = std::string(trim_ws(pair.substr(eq + 1)));
  if (cookie.name.empty()) return std::nullopt;
  while (!attrs.empty()) {
    auto next = attrs.find(';');
    std::string_view av = attrs.substr(0, next);
    attrs = next == std::string_view::npos ? std::string_view() : attrs.substr(next + 1);
    auto aeq = av.find('=');
    std::string_view name = trim_ws(av.substr(0, aeq));
    std::string_view value = aeq == std::string_view::npos ? std::string_view() : trim_ws(av.substr(aeq + 1));
    if (equal_ignoring_ascii_case(name, "domain")) {
      cookie.has_domain = true;
    } else if (equal_ignoring_ascii_case(name, "path")) {
      cookie.path = std::string(value);
    } else if (equal_ignoring_ascii_case(name, "secure")) {
      cookie.secure = true;
    } else if (equal_ignoring_ascii_case(name, "httponly")) {
      cookie.http_only = true;
    }
  }
  return cookie;
}

}  // namespace

Result<std::string> session_cookie(const std::vector<std::string>& set_cookie_values,
                                   std::string_view name, std::string_view path) {
  std::optional<ParsedCookie> candidate;
  for (const std::string& line : set_cookie_values) {
    auto cookie = parse_set_cookie(line);
    if (!cookie || cookie->name != name) continue;
    // The reply must set the cookie exactly once.
    if (candidate) return fail(text::unexpected_reply);
    candidate = std::move(cookie);
  }
  if (!candidate) return fail(text::unexpected_reply);
  if (candidate->has_domain || candidate->path != path || !candidate->secure || !candidate->http_only) {
    return fail(text::unexpected_reply);
  }
  if (!opaque(candidate->value, 43, 43)) return fail(text::unexpected_reply);
  return std::move(candidate->value);
}

Result<std::string> random() {
  std::optional<std::string> token = platform::crypto::random_token();
  if (!token || !opaque(*token, 43, 43)) return fail(text::no_entropy);
  return std::move(*token);
}

bool opaque(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && platform::crypto::is_token_alphabet(text);
}

http::Header cookie_header(const AuthConfig& config, std::string_view value) {
  return {"Cookie", std::string(config.cookie_name()) + "=" + std::string(value)};
}

http::Header origin_header(const AuthConfig& config) {
  return {"Origin", config.url.origin().serialize()};
}

}  // namespace auth
