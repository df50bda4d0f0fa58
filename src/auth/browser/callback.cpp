#include "auth/browser/callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "auth/config.h"
#include "platform/crypto/crypto.h"
#include "platform/url/url.h"

namespace auth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLongestWait = std::chrono::seconds(300);
constexpr auto kEmptyPollPause = std::chrono::milliseconds(50);
constexpr auto kHeadTime = std::chrono::seconds(2);
constexpr auto kWriteTime = std::chrono::seconds(1);
constexpr std::string_view kCallbackPath = "/oauth/callback";

// The pages' script takes the code and the state out of the address bar and the history; the
// response's Content-Security-Policy allows only this inline script.
constexpr std::string_view kSuccessBody =
    "<!doctype html><meta charset=\"utf-8\">\n"
    "<title>Вы вошли в «Сельван»</title>\n"
    "<h1>Вы вошли в «Сельван»</h1><p>Можно закрыть эту вкладку.</p>\n"
    "<script>\n"
    "history.replaceState(null, \"\", \"/oauth/callback\");\n"
    "window.close();\n"
    "</script>";

constexpr std::string_view kFailureBody =
    "<!doctype html><meta charset=\"utf-8\">\n"
    "<title>Вход не завершён</title>\n"
    "<h1>Вход не завершён</h1><p>Вернитесь в «Сельван» и попробуйте снова.</p>\n"
    "<script>history.replaceState(null, \"\", \"/oauth/callback\");</script>";

std::string response(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out +=
      "\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; base-uri 'none'; "
      "frame-ancestors 'none'\r\n"
      "Connection: close\r\n"
      "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

timeval to_timeval(std::chrono::microseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
  return tv;
}

// Writes the page (errors ignored: the browser may be gone) and closes the connection. Bytes
// the browser sent beyond the head are drained first, since closing a socket with unread input
// makes the system reset the connection and the browser could lose the page.
void answer(int fd, std::string_view page) {
  std::size_t sent = 0;
  while (sent < page.size()) {
    ssize_t n = ::send(fd, page.data() + sent, page.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::array<char, 4096> sink;
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n <= 0) break;
  }
  ::close(fd);
}

// Reads the request head within the head time from acceptance: the bytes before the first
// CR LF CR LF, or nullopt when it is incomplete (time up, read error, end of stream, or the
// buffer full without the blank line).
std::optional<std::string> read_head(int fd, Clock::time_point accepted) {
  std::array<char, kHeadLimit> buffer;
  std::size_t used = 0;
  const auto deadline = accepted + kHeadTime;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A zero time-out would mean "wait forever" to the system.
    if (left.count() <= 0) return std::nullopt;
    const timeval tv = to_timeval(left);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer.data() + used, buffer.size() - used, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    used += static_cast<std::size_t>(n);
    if (used >= 4) {
      const std::string_view seen(buffer.data(), used);
      const auto end = seen.find("\r\n\r\n");
      if (end != std::string_view::npos) return std::string(seen.substr(0, end));
    }
    if (used == buffer.size()) return std::nullopt;
  }
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

bool is_host_name(std::string_view name) {
  if (name.size() != 4) return false;
  constexpr std::string_view host = "host";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != host[i]) return false;
  }
  return true;
}

std::string expected_host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string success_response() { return response("200 OK", kSuccessBody); }
std::string failure_response() { return response("400 Bad Request", kFailureBody); }

std::optional<std::string> code_from_target(std::string_view target, std::string_view host,
                                            std::string_view state, std::uint16_t port) {
  if (host != expected_host(port)) return std::nullopt;
  if (target.size() < 16 || target.substr(0, 16) != "/oauth/callback?") return std::nullopt;
  std::string address = "http://";
  address += host;
  address += target;
  const auto url = platform::url::Url::parse(address);
  if (!url || url->pathname() != kCallbackPath || url->fragment()) return std::nullopt;

  std::optional<std::string> code;
  std::optional<std::string> given_state;
  for (auto& [name, value] : platform::url::parse_form_urlencoded(url->query().value_or(""))) {
    std::optional<std::string>* slot = nullptr;
    if (name == "code") slot = &code;
    else if (name == "state") slot = &given_state;
    if (!slot || slot->has_value()) return std::nullopt;
    *slot = std::move(value);
  }
  if (!given_state || *given_state != state) return std::nullopt;
  if (!code || code->size() != 43 || !platform::crypto::is_token_alphabet(*code)) return std::nullopt;
  return code;
}

std::optional<std::string> code_from_head(std::string_view head, std::string_view state,
                                          std::uint16_t port) {
  if (!valid_utf8(head)) return std::nullopt;
  const auto lines = split(head, "\r\n");
  // Single spaces only: a doubled or trailing space makes an extra part (RFC 9112 §3).
  const auto request_line = split(lines.front(), " ");
  if (request_line.size() != 3 || request_line[0] != "GET") return std::nullopt;
  if (request_line[2] != "HTTP/1.1" && request_line[2] != "HTTP/1.0") return std::nullopt;

  std::optional<std::string> host;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!is_host_name(lines[i].substr(0, colon))) continue;
    // A second Host line, even an equal one, is refused (RFC 9112 §3.2).
    if (host) return std::nullopt;
    host = trim_white_space(lines[i].substr(colon + 1));
  }
  if (!host) return std::nullopt;
  return code_from_target(request_line[1], *host, state, port);
}

// ---- BrowserCallback ----

BrowserCallback::BrowserCallback(std::string code, int connection)
    : code_(std::move(code)), connection_(connection) {}

BrowserCallback::BrowserCallback(BrowserCallback&& other) noexcept
    : code_(std::move(other.code_)), connection_(std::exchange(other.connection_, -1)) {}

BrowserCallback& BrowserCallback::operator=(BrowserCallback&& other) noexcept {
  if (this != &other) {
    if (connection_ >= 0) answer(connection_, failure_response());
    code_ = std::move(other.code_);
    connection_ = std::exchange(other.connection_, -1);
  }
  return *this;
}

BrowserCallback::~BrowserCallback() {
  if (connection_ >= 0) answer(connection_, failure_response());
}

void BrowserCallback::complete() {
  if (connection_ < 0) return;
  answer(std::exchange(connection_, -1), success_response());
}

// ---- BrowserReturn ----

Result<BrowserReturn> BrowserReturn::bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(text::return_port_busy);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Address reuse lets a new attempt bind while connections of the last one linger in
  // TIME_WAIT; on Linux it never lets two listeners share the port.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    return fail(text::return_port_busy);
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ::close(fd);
    return fail(text::return_not_prepared);
  }
  return BrowserReturn(fd, ntohs(bound.sin_port));
}

BrowserReturn::BrowserReturn(BrowserReturn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

BrowserReturn& BrowserReturn::operator=(BrowserReturn&& other) noexcept {
  if (this != &other) {
    close_listener();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

BrowserReturn::~BrowserReturn() { close_listener(); }

void BrowserReturn::close_listener() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<BrowserCallback> BrowserReturn::wait(std::string_view state,
                                            const platform::channel::ClosingFlag& closing) && {
  // Whatever way the wait ends, the listener goes with this object.
  BrowserReturn self = std::move(*this);
  if (self.fd_ < 0) return fail(text::return_not_accepted);
  const auto deadline = Clock::now() + kLongestWait;
  for (;;) {
    if (Clock::now() >= deadline || closing.is_set()) return fail(text::return_not_completed);
    // accept4 without SOCK_NONBLOCK: the connection is read in blocking mode with time-outs.
    const int connection = ::accept4(self.fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::this_thread::sleep_for(kEmptyPollPause);
        continue;
      }
      // A connection the browser gave up before we took it, or a signal: nothing is wrong here.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return fail(text::return_not_accepted);
    }
    const auto accepted = Clock::now();
    const timeval write_time = to_timeval(kWriteTime);
    if (setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &write_time, sizeof write_time) != 0) {
      answer(connection, failure_response());
      continue;
    }
    const auto head = read_head(connection, accepted);
    std::optional<std::string> code;
    if (head) code = code_from_head(*head, state, self.port_);
    if (!code) {
      answer(connection, failure_response());
      continue;
    }
    return BrowserCallback(std::move(*code), connection);
  }
}

}  // namespace auth
