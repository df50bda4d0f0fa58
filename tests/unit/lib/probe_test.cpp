#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/endpoint.h"

using selvan_runtime::Clock;
using selvan_runtime::Endpoint;
using namespace std::chrono_literals;

namespace {

// A loopback server that answers one connection with a canned reply and remembers the request.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one, which getsockname then reads back into
    // port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread and before the port is handed out, so the probe's connect
    // queues even if accept has not been reached yet.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Each server expects exactly one connection. Joining waits for serve to finish it before the
  // listener is closed.
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Joining first ensures serve has finished writing request_ before it is read here.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char buffer[1024];
    // Reading until the header terminator means the reply goes out only after the whole request
    // has arrived. Closing the client afterwards marks the end of the reply.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace

TEST(EndpointProbe, ReadsOnlyTheStatusLineBeginning) {
  struct Case {
    const char* name;
    std::string reply;
    bool with_token;
    bool ready;
  };
  // A 200 with HTTP/1.0 or 1.1 is ready, and a 401 is ready only when the endpoint holds a token.
  // Every other reply is "not ready" but still ok. "HTTP/1.1 200 " is exactly 13 bytes, so both
  // the case with no space after the code and the truncated reply fail the prefix check.
  const Case cases[] = {
      {"1.1 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true},
      {"1.0 200", "HTTP/1.0 200 OK\r\n\r\n", false, true},
      {"200 with token", "HTTP/1.1 200 OK\r\n\r\n", true, true},
      {"401 with token", "HTTP/1.1 401 Unauthorized\r\n\r\n", true, true},
      {"401 without token", "HTTP/1.1 401 Unauthorized\r\n\r\n", false, false},
      {"version 2", "HTTP/2 200 OK\r\n\r\n", false, false},
      {"version 1.2", "HTTP/1.2 200 OK\r\n\r\n", false, false},
      {"302", "HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", false, false},
      {"500", "HTTP/1.1 500 Oops\r\n\r\n", true, false},
      {"no space after the code", "HTTP/1.1 200\r\n\r\n", false, false},
      {"shorter than 13 bytes", "HTTP/1.1 200", false, false},
      {"empty reply", "", false, false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply);
    // The token only switches on the 401 rule; the expected request below shows it is never sent.
    Endpoint endpoint{server.port(), c.with_token ? std::optional<std::string>("secret") : std::nullopt};
    // The ten-second deadline only bounds a hang.
    auto ready = endpoint.probe(Clock::now() + 10s);
    ASSERT_TRUE(ready.ok()) << ready.error().message();
    EXPECT_EQ(*ready, c.ready);
    const std::string expected_request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(server.request(), expected_request);  // the token is never sent
  }
}

TEST(EndpointProbe, RefusedConnectionIsAnError) {
  // Bind a port, then close it, so nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  ::close(fd);
  auto ready = Endpoint{ntohs(address.sin_port), {}}.probe(Clock::now() + 10s);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error(), std::errc::connection_refused);
}

TEST(EndpointProbe, PassedDeadlineTimesOutBeforeConnecting) {
  // Port 1 is never contacted: the deadline check comes before connecting, so the error is
  // timed_out rather than refused.
  auto ready = Endpoint{1, {}}.probe(Clock::now() - 1ms);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error(), std::errc::timed_out);
}

TEST(EndpointProbe, SilentServerTimesOutAtTheDeadline) {
  // A listener that accepts (in the backlog) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes the handshake into the backlog without any accept, so the probe connects
  // and then waits for a reply until the 100 ms deadline passes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  auto ready = Endpoint{ntohs(address.sin_port), {}}.probe(Clock::now() + 100ms);
  ::close(fd);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error(), std::errc::timed_out);
}
