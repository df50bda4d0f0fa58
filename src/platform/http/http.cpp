#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/http/testing.h"
#include "platform/text/ascii.h"

namespace platform::http {

using platform::text::equal_ignoring_ascii_case;

namespace {

// RFC 9110 §5.6.2: token = 1*tchar
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

// A field value must not be able to end its line and start another (request splitting).
bool is_safe_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex& route_mutex() {
  static std::mutex m;
  return m;
}
std::optional<testing::Route>& route_slot() {
  static std::optional<testing::Route> r;
  return r;
}
std::optional<testing::Route> current_route() {
  std::lock_guard lock(route_mutex());
  return route_slot();
}

Error make_error(ErrorKind kind, std::string detail, int status = 0) {
  Error e;
  e.kind = kind;
  e.status = status;
  e.detail = std::move(detail);
  return e;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::CouldNotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::TimedOut;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::TooLarge;
    default:
      return ErrorKind::Other;
  }
}

struct Exchange {
  CURL* curl = nullptr;
  Response response;
  std::vector<Header> fields;  // of the latest reply head, folded lines joined
  bool head_done = false;      // the blank line ending that head has passed
  std::size_t cap = 0;         // of the body
  std::size_t head_bytes = 0;  // of every head so far, interim replies included
  bool too_large = false;
};

// Returning fewer bytes than given makes libcurl stop the transfer at once: nothing past the
// bound is ever fetched or kept.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (n > ex->cap - ex->response.body.size()) {
    ex->too_large = true;
    return 0;
  }
  ex->response.body.append(data, n);
  return n;
}

// Whether the reply whose head just ended announces a body longer than the cap. A reply without
// a length gives -1 here and is bounded by on_body instead.
bool announces_too_much(const Exchange& ex) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(ex.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return false;
  return length > 0 && static_cast<std::uint64_t>(length) > ex.cap;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Counted over every head of the exchange: endless interim 1xx replies would otherwise be
  // read without end, as would endless fields.
  if (n > Client::kHeadCap - ex->head_bytes) {
    ex->too_large = true;
    return 0;
  }
  ex->head_bytes += n;
  std::string_view line(data, n);
  auto& fields = ex->fields;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply came before; only the final reply's fields count.
    fields.clear();
    ex->head_done = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    ex->head_done = true;
    // Refused before any of the body is read. The head is whole, so the failure keeps its
    // status: the request was answered, with a reply nobody reads.
    if (announces_too_much(*ex)) {
      ex->too_large = true;
      return 0;
    }
    return n;
  }
  // libcurl hands over the trailer of a chunked body here too; RFC 9110 §6.5.1 keeps those
  // fields out of the head, where one could otherwise add a cookie after the fact.
  if (ex->head_done) return n;
  std::string_view trimmed = trim_ows(line);
  if (trimmed.empty()) return n;
  if (line.front() == ' ' || line.front() == '\t') {
    // RFC 9112 §5.2: an obsolete line folding continues the previous field's value.
    if (!fields.empty()) fields.back().value.append(" ").append(trimmed);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  fields.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

void Headers::add(std::string name, std::string value) {
  entries_.push_back(Header{std::move(name), std::move(value)});
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : entries_)
    if (equal_ignoring_ascii_case(h.name, name)) out.push_back(h.value);
  return out;
}

std::optional<std::string> Headers::first(std::string_view name) const {
  for (const auto& h : entries_)
    if (equal_ignoring_ascii_case(h.name, name)) return h.value;
  return std::nullopt;
}

const char* to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::CouldNotConnect:
      return "could not connect";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::TooLarge:
      return "reply too large";
    case ErrorKind::Other:
      return "request failed";
  }
  return "request failed";
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view s) {
    for (unsigned char c : s) {
      // The application/x-www-form-urlencoded percent-encode set leaves only these as they are.
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back('&');
    first = false;
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

struct Client::Impl {
  Profile profile;
  std::mutex mutex;  // one request at a time on the handle
  CURL* curl = nullptr;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client, Error> Client::make(Profile profile) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->profile = profile;
  impl->curl = curl_easy_init();
  if (!impl->curl) return err(make_error(ErrorKind::Other, "cannot create an HTTP handle"));
  return Client(std::move(impl));
}

Result<Client, Error> Client::service() { return make(Profile{kServiceTimeout, false, kServiceBodyCap}); }

Result<Client, Error> Client::update() { return make(Profile{kUpdateTimeout, true, kUpdateBodyCap}); }

const Profile& Client::profile() const { return impl_->profile; }

Result<Response, Error> Client::send(const Request& request) {
  if (!impl_) return err(make_error(ErrorKind::Other, "no HTTP handle"));
  if (request.url.find('\0') != std::string::npos)
    return err(make_error(ErrorKind::Other, "malformed address"));

  // Build the header list first: a malformed field refuses the request before anything is sent.
  Slist headers;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_safe_value(h.value))
      return err(make_error(ErrorKind::Other, "malformed request header"));
    if (equal_ignoring_ascii_case(h.name, "Content-Type")) has_content_type = true;
  }
  for (const auto& name : request.omit) {
    if (!is_token(name)) return err(make_error(ErrorKind::Other, "malformed request header"));
  }
  if (request.bearer && (!is_safe_value(*request.bearer) || request.bearer->empty()))
    return err(make_error(ErrorKind::Other, "malformed bearer token"));

  std::string body;
  const char* body_type = nullptr;
  bool has_body = false;
  if (auto* json = std::get_if<JsonBody>(&request.body)) {
    body = json->text;
    body_type = "Content-Type: application/json";
    has_body = true;
  } else if (auto* form = std::get_if<FormBody>(&request.body)) {
    body = form_encode(form->fields);
    body_type = "Content-Type: application/x-www-form-urlencoded";
    has_body = true;
  }

  bool ok = true;
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies and wait for it.
  ok = ok && headers.append("Expect:");
  if (body_type && !has_content_type) ok = ok && headers.append(body_type);
  // libcurl labels every POST as a form, an empty one too; a request without a body has no
  // content to describe (RFC 9110 §8.3).
  if (!body_type && !has_content_type) ok = ok && headers.append("Content-Type:");
  // "Name:" with nothing after the colon is libcurl's way to leave out a field of its own.
  for (const auto& name : request.omit) ok = ok && headers.append(name + ":");
  if (request.bearer) ok = ok && headers.append("Authorization: Bearer " + *request.bearer);
  for (const auto& h : request.headers) {
    // "Name;" is libcurl's way to send a field with an empty value.
    ok = ok && headers.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!ok) return err(make_error(ErrorKind::Other, "out of memory"));

  const auto route = current_route();
  Slist connect_to;
  if (route) {
    for (const auto& c : route->connect_to) {
      if (!connect_to.append(c.host + ":" + std::to_string(c.port) + ":" + c.to_host + ":" +
                             std::to_string(c.to_port)))
        return err(make_error(ErrorKind::Other, "out of memory"));
    }
  }

  std::lock_guard lock(impl_->mutex);
  CURL* curl = impl_->curl;
  // Reset every option, keep the connection cache: nothing of one request leaks into the next.
  curl_easy_reset(curl);

  Exchange ex;
  ex.curl = curl;
  ex.cap = std::min(impl_->profile.body_cap.value_or(SIZE_MAX), request.body_cap.value_or(SIZE_MAX));
  const auto timeout = route && route->timeout ? *route->timeout : impl_->profile.timeout;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (route && !route->ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, route->ca_file.c_str());
  if (connect_to.list) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.list);
  if (!impl_->profile.use_proxy) {
    // Both: an empty proxy switches off the configured one, "*" bypasses the environment's.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  } else {
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);

  switch (request.method) {
    case Method::Get:
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      break;
    case Method::Put:
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Patch:
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    case Method::Delete:
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (has_body || request.method == Method::Post) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // Giving a body turns libcurl's request into a POST; keep the method the caller asked for.
    if (request.method == Method::Get) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The lists above die with this call; the handle must not keep pointers to them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);

  // A reply answers the request only once its whole head has arrived: the blank line that ends
  // the field section (RFC 9112 §2.1) of a final reply (a lone interim 1xx, RFC 9110 §15.2, is
  // none). A connection that breaks inside the head leaves a status line that says nothing, and
  // libcurl even reports some of those as complete transfers.
  const bool answered = ex.head_done && status >= 200;
  if (!answered) status = 0;
  if (code != CURLE_OK) {
    if (ex.too_large) return err(make_error(ErrorKind::TooLarge, "reply body over the limit", static_cast<int>(status)));
    return err(make_error(kind_of(code), curl_easy_strerror(code), static_cast<int>(status)));
  }
  if (!answered) return err(make_error(ErrorKind::Other, "reply ended inside its head"));
  ex.response.status = static_cast<int>(status);
  for (auto& f : ex.fields) ex.response.headers.add(std::move(f.name), std::move(f.value));
  return std::move(ex.response);
}

}  // namespace platform::http

namespace platform::http::testing {

void set_route(Route route) {
  std::lock_guard lock(route_mutex());
  route_slot() = std::move(route);
}

void clear_route() {
  std::lock_guard lock(route_mutex());
  route_slot().reset();
}

}  // namespace platform::http::testing
