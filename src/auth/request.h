// How every sign-in flow talks to the service: one client per flow, the same headers, one
// mapping from status to success or error, one diagnostic trace and one session-cookie check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/config.h"
#include "auth/error.h"
#include "platform/http/http.h"

namespace auth {

// The longest reply body each call reads, in bytes: well above what the service sends, and
// small enough that a broken gateway or a hostile network path cannot swell the process. A longer
// reply is refused while it arrives and reads like a cut one: a 200 is "Кабинет прислал
// неподходящий ответ.".
// The authorization center's start, exchange and renewal, and the test-cabinet link calls: an
// address, a session or a flag.
inline constexpr std::size_t kSessionReplyCap = 16 * 1024;
// The account: a few fields the client reads among others it skips.
inline constexpr std::size_t kAccountReplyCap = 64 * 1024;
// A gateway key: at most 16 models of 100-byte names, about 14 KiB with every name escaped.
inline constexpr std::size_t kKeyReplyCap = 64 * 1024;

// The service client of one flow: redirects not followed, 15 s per request, no proxy, TLS
// against the system roots. Failure: "Не удалось связаться с кабинетом.".
Result<platform::http::Client> service_client();

// Adds Accept: application/json, sends and passes the reply through `check`. A request that
// cannot be sent or answered gives "Не удалось связаться с кабинетом.".
Result<platform::http::Response> request(platform::http::Client& client,
                                         platform::http::Request req);
// Sends the request as it is (no Accept added); only a send failure is an error. For the calls
// that look at a status themselves before `check`. A reply whose body broke off after its whole
// head comes back with its status and an empty body, which every reply reader refuses; one cut
// inside its head is no reply: "Не удалось связаться с кабинетом.".
Result<platform::http::Response> send(platform::http::Client& client,
                                      const platform::http::Request& req);

// Writes the reply's trace line (path and status), then maps its status: 200 passes, 303 and
// 401 are sign-in required, the rest their fixed sentences. `path` is the request's path.
Result<platform::http::Response> check(std::string_view path, platform::http::Response reply);

// The trace switch: SELVAN_DESKTOP_PREVIEW_AUTH_TRACE present, whatever its value. Looked up
// afresh for every line.
bool trace_enabled();
// Writes "[desktop-auth] " + text + "\n" to standard error in one write, when the switch is on.
// Callers never pass a token, a cookie, a key or a user id.
void trace(std::string_view text);

// The value of the one session cookie `name` that the reply's Set-Cookie values set with exactly
// the path `path`, Secure, HttpOnly and no Domain; 43 characters of the token alphabet.
// Anything else: "Кабинет прислал неподходящий ответ.".
Result<std::string> session_cookie(const std::vector<std::string>& set_cookie_values,
                                   std::string_view name, std::string_view path);

// 43 characters of the token alphabet from 32 bytes of system entropy.
Result<std::string> random();

// Length in bytes between min and max (both included) and every byte in the token alphabet.
bool opaque(std::string_view text, std::size_t min, std::size_t max);

// Headers built from the configuration.
// "Cookie: <kind's cookie name>=<value>".
platform::http::Header cookie_header(const AuthConfig& config, std::string_view value);
// "Origin: <scheme>://<host>[:<port>]" of the base address (WHATWG URL ASCII serialisation).
platform::http::Header origin_header(const AuthConfig& config);
platform::http::Header accept_json();

// The path of an absolute address ("/lab/native-api/..."); empty when it does not parse.
std::string path_of(std::string_view url);

}  // namespace auth
