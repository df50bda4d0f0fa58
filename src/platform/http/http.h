// Blocking HTTP client over libcurl.
//
// Two profiles:
//  - Client::service(): for every call to the service. Redirects are never followed (a 3xx is
//    returned as it is), 15 s for the whole request from connecting to the end of the body, no
//    proxy whatever the environment or the system says, TLS verified against the system roots,
//    and a body of more than 256 KiB is an error; each call may set a smaller bound of its own.
//  - Client::update(): for the release manifest. 8 s, redirects not followed, the default proxy
//    handling (http_proxy, https_proxy, no_proxy ... from the environment), and a body of more
//    than 4096 bytes is an error.
//
// Every reply is bounded while it is read, so a broken or hostile peer cannot make the process
// hold more than the bound: a body that announces a longer length is refused once its head has
// arrived, before any of it is read; one without a length is cut at the first byte past the
// bound; a reply head (interim replies included) longer than 64 KiB is refused as it arrives.
//
// One client is built per flow and handed to every call of it; it keeps its connections between
// calls. A client may be used from any thread; calls on one client are serialised.
//
// Errors carry a kind and a fixed description of libcurl's failure; they never contain the
// address, a header, a token, a cookie or a body.
//
// Tests reach HTTPS stand-ins through platform/http/testing.h (trust a test CA, connect a host
// to a loopback port); that setting exists only in memory and is never read from the
// environment or a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace platform::http {

enum class Method { Get, Post, Put, Patch, Delete };

struct Header {
  std::string name;
  std::string value;
};

// Header fields of a reply in the order received. Names compare case-insensitively
// (RFC 9110 §5.1); a repeated field such as Set-Cookie keeps each of its values, in order.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Every value of the field, in order; empty when absent.
  std::vector<std::string> all(std::string_view name) const;
  // The first value of the field.
  std::optional<std::string> first(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }
  const std::vector<Header>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Header> entries_;
};

// A JSON request body: sent as it is with Content-Type application/json.
struct JsonBody {
  std::string text;
};

// A form request body: name/value pairs encoded as application/x-www-form-urlencoded
// (WHATWG URL: https://url.spec.whatwg.org/#concept-urlencoded-serializer).
struct FormBody {
  std::vector<std::pair<std::string, std::string>> fields;
};

using Body = std::variant<std::monostate, JsonBody, FormBody>;

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent as given, after the client's own fields. A Content-Type given here replaces the one the
  // body would set; a request without a body carries none. Names must be RFC 9110 tokens and
  // values free of CR, LF and NUL.
  std::vector<Header> headers;
  // Sent as "Authorization: Bearer <token>" (RFC 6750 §2.1).
  std::optional<std::string> bearer;
  Body body;
  // Fields the transport would add by itself that this request goes without (libcurl sends
  // "Accept: */*" unless told otherwise). A field given in `headers` is still sent. Names must be
  // RFC 9110 tokens.
  std::vector<std::string> omit;
  // The longest reply body this call accepts; the profile's cap still holds when it is smaller.
  std::optional<std::size_t> body_cap;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

enum class ErrorKind {
  CouldNotConnect,  // name resolution, connection refused, TLS handshake or certificate failure
  TimedOut,         // the whole request did not finish within the profile's time
  TooLarge,         // the body passed its cap, or the head passed kHeadCap
  Other,            // a malformed request, a broken reply, anything else
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  // The final reply's status code when its whole head (status line, fields and the blank line
  // after them) had arrived before the failure, else 0 (an interim 1xx reply does not count): a
  // failure with a status means the reply was cut short while its body was being read. A reply
  // cut inside its head has no status: the request went unanswered.
  int status = 0;
  // A fixed description of the failure (libcurl's text for its code); never carries secrets.
  std::string detail;
};

const char* to_string(ErrorKind kind);

struct Profile {
  std::chrono::milliseconds timeout;
  bool use_proxy;                       // false: no proxy whatever the environment says
  std::optional<std::size_t> body_cap;  // a longer body is ErrorKind::TooLarge
};

class Client {
 public:
  static constexpr std::chrono::milliseconds kServiceTimeout{15000};
  static constexpr std::chrono::milliseconds kUpdateTimeout{8000};
  static constexpr std::size_t kServiceBodyCap = 256 * 1024;
  static constexpr std::size_t kUpdateBodyCap = 4096;
  // Status lines and fields of one exchange, interim replies included, in bytes.
  static constexpr std::size_t kHeadCap = 64 * 1024;

  // The service profile and the update profile above. Fails only when libcurl cannot make a
  // handle.
  static Result<Client, Error> service();
  static Result<Client, Error> update();

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends one request and reads its whole reply. Any status is a Response; only a failure to
  // send or to receive is an Error, and a reply whose head did not arrive whole is one.
  Result<Response, Error> send(const Request& request);

  const Profile& profile() const;

 private:
  struct Impl;
  static Result<Client, Error> make(Profile profile);
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// WHATWG URL: https://url.spec.whatwg.org/#concept-urlencoded-serializer
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace platform::http
