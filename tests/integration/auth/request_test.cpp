// Replies that break off: a loopback server that writes a canned reply head and part of a body,
// then closes the connection. Once the whole head has arrived the request counts as answered: the
// status is mapped as always and a passing reply is unreadable. A reply cut inside its head is no
// answer, whatever its status line said.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/config.h"
#include "auth/keychain.h"
#include "auth/request.h"

namespace {

using auth::AuthConfig;
namespace text = auth::text;

// Accepts one connection, reads the request head, writes `reply` and closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      ssize_t n = write(c, reply_.data() + sent, reply_.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(c);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(BrokenReplies, CutBodyKeepsItsStatusCutHeadIsNoAnswer) {
  const auto user = *platform::uuid::Uuid::parse("abcdef01-2222-4333-8444-555555555555");
  const std::string account = R"({"user_id":"abcdef01-2222-4333-8444-555555555555","fixture":true})";
  auto head = [](int status, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string_view> result;  // nullopt: accepted; "" sign-in required
  };
  const std::vector<Case> cases = {
      {"whole reply", head(200, account.size()) + account, std::nullopt},
      {"200 closed mid-body", head(200, account.size() + 10) + account, text::unexpected_reply},
      {"503 closed mid-body", head(503, 50) + "{", text::unreachable},
      {"401 closed mid-body", head(401, 50) + "{", ""},
      {"closed before any reply", "", text::unreachable},
      {"401 closed after its status line", "HTTP/1.1 401 X\r\n", text::unreachable},
      {"303 closed inside a field", "HTTP/1.1 303 X\r\nLocation: /log", text::unreachable},
      {"200 closed before the blank line", "HTTP/1.1 200 X\r\nContent-Type: application/json\r\n", text::unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply);
    auto config = AuthConfig::create("http://127.0.0.1:" + std::to_string(server.port()) + "/lab/native-api",
                                     std::nullopt);
    ASSERT_TRUE(config);
    auto client = auth::service_client();
    ASSERT_TRUE(client);
    auto r = config->account(*client, auth::Session{user, std::string(43, 'c'), 1, 1});
    if (!c.result) {
      EXPECT_TRUE(r) << std::string(r.error().text().value_or("sign-in required"));
    } else if (c.result->empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_sign_in_required());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.result);
    }
  }
}

}  // namespace
