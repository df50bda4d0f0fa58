/*
 * Checks whether a web server on the loopback address answers as ready, all within one
 * steady-clock deadline, and builds the browser URL for it. probe opens a TCP socket, and
 * connect_by connects without blocking and polls until the deadline, then puts the socket back
 * into blocking mode. probe then sends a plain GET and reads the first 13 bytes of the reply,
 * setting the socket time-outs to the time left before each step. is_ready_status_line judges
 * those bytes. The Socket guard closes the descriptor on every return path.
 */
#include "lib/endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace selvan_runtime {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

// Remaining time to the deadline, never below zero.
Clock::duration remaining(Clock::time_point deadline) {
  return std::max(deadline - Clock::now(), Clock::duration::zero());
}

// A zero timeval means "no time-out" to SO_RCVTIMEO/SO_SNDTIMEO, so a remainder below one
// microsecond counts as used up by the caller.
timeval to_timeval(Clock::duration d) {
  // Example: 1.5 s gives 1500000 µs, split into {1, 500000}.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

bool set_timeout(int fd, int option, Clock::duration d) {
  timeval tv = to_timeval(d);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

platform::Result<void, std::error_code> connect_by(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return platform::err(last_error());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS only means the connection is still pending; any other error ends the attempt at
    // once.
    if (errno != EINPROGRESS) return platform::err(last_error());
    for (;;) {
      // Rounds down to whole milliseconds, so 0.7 ms left becomes 0 and counts as a time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(remaining(deadline));
      if (left.count() <= 0) return platform::err(timed_out());
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      // An interrupted poll loops back and recomputes the time left, so the deadline still holds.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::err(last_error());
      if (n == 0) return platform::err(timed_out());
      break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    // POLLOUT only says the attempt has finished. SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return platform::err(last_error());
    if (error != 0) return platform::err(std::error_code(error, std::generic_category()));
  }
  // Blocking mode is restored so that send and recv wait under SO_SNDTIMEO and SO_RCVTIMEO.
  // Without it they would return EAGAIN at once.
  if (::fcntl(fd, F_SETFL, flags) != 0) return platform::err(last_error());
  return {};
}

}  // namespace

bool is_token_text(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string Endpoint::navigation_url() const {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (token) url += "?token=" + *token;
  return url;
}

platform::Result<bool, std::error_code> Endpoint::probe(Clock::time_point deadline) const {
  // Checked before any socket exists, because a spent deadline would turn into a zero timeval,
  // which means no time-out at all.
  if (remaining(deadline) < std::chrono::microseconds(1)) return platform::err(timed_out());
  Socket socket;
  socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket.fd < 0) return platform::err(last_error());
  if (auto connected = connect_by(socket.fd, port, deadline); !connected) return platform::err(connected.error());

  // The token is never sent: a 401 answer already shows the server is up.
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  // The connect may have used up the remaining time.
  if (remaining(deadline) < std::chrono::microseconds(1)) return platform::err(timed_out());
  if (!set_timeout(socket.fd, SO_SNDTIMEO, remaining(deadline))) return platform::err(last_error());
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // When the send time-out runs out, the error is EAGAIN or EWOULDBLOCK, which is reported as a
    // time-out.
    if (n < 0) return platform::err(errno == EAGAIN || errno == EWOULDBLOCK ? timed_out() : last_error());
    sent += static_cast<std::size_t>(n);
  }

  // 13 bytes is exactly the length of "HTTP/1.1 200 ".
  char head[13];
  std::size_t filled = 0;
  while (filled < sizeof head) {
    auto left = remaining(deadline);
    if (left < std::chrono::microseconds(1)) return platform::err(timed_out());
    // Set again before each read, since earlier reads have used part of the time.
    if (!set_timeout(socket.fd, SO_RCVTIMEO, left)) return platform::err(last_error());
    ssize_t n = ::recv(socket.fd, head + filled, sizeof head - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::err(errno == EAGAIN || errno == EWOULDBLOCK ? timed_out() : last_error());
    // The peer closed before sending 13 bytes: a short answer means not ready, and it is not an
    // error.
    if (n == 0) return false;
    filled += static_cast<std::size_t>(n);
  }

  return is_ready_status_line(std::string_view(head, sizeof head), token.has_value());
}

bool is_ready_status_line(std::string_view head, bool token_required) {
  // "HTTP/1.0 200 " or "HTTP/1.1 401 " (RFC 9112 §4: status-line = HTTP-version SP status-code SP).
  if (head.size() < 13) return false;
  // Example: "HTTP/1.1 401 " passes these checks, and its code counts as ready only when a token
  // is required.
  if (head.substr(0, 7) != "HTTP/1." || (head[7] != '0' && head[7] != '1') || head[8] != ' ' || head[12] != ' ')
    return false;
  const std::string_view code = head.substr(9, 3);
  return code == "200" || (token_required && code == "401");
}

}  // namespace selvan_runtime
