// Replies that break off: a loopback server that writes a canned reply head and part of a body,
// then closes the connection. Once the whole head has arrived the request counts as answered: the
// status is mapped as always and a passing reply is unreadable. A reply cut inside its head is no
// answer, whatever its status line said.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/browser/link.h"
#include "auth/config.h"
#include "auth/keychain.h"
#include "auth/request.h"
#include "fixtures/service/standin.h"
#include "integration/auth/support.h"

namespace {

using auth::AuthConfig;
namespace text = auth::text;

// Accepts one connection, reads the request head, writes `reply` and closes. With `repeat`,
// writes `reply` and then `repeat` again and again until the client goes or `stop_after` bytes
// have gone out: a reply of any length without holding it in memory.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, std::string repeat = {}, std::size_t stop_after = 0)
      : reply_(std::move(reply)), repeat_(std::move(repeat)), stop_after_(stop_after) {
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
    std::size_t total = 0;
    auto write_all = [&](const std::string& bytes) {
      for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
        total += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (write_all(reply_) && !repeat_.empty()) {
      while (total < stop_after_ && write_all(repeat_)) {
      }
    }
    close(c);
  }

  std::string reply_;
  std::string repeat_;
  std::size_t stop_after_;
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

// The process's peak resident memory in bytes (VmHWM), after setting the peak back to the
// current size when the system allows it, so each case measures only itself.
std::size_t peak_memory(bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

TEST(ReplyBounds, OversizedRepliesNeverSwellTheProcess) {
  const auto user = *platform::uuid::Uuid::parse("abcdef01-2222-4333-8444-555555555555");
  constexpr std::size_t kFifty = 50u << 20;
  // Far past any bound: a client that reads it all shows at once.
  constexpr std::size_t kEndless = 160u << 20;
  const std::string chunk(64 * 1024, 'x');
  const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string repeat;
    std::size_t stop_after;
    std::string_view result;
  };
  const std::vector<Case> cases = {
      {"50 MB announced", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFifty) + "\r\n\r\n", chunk,
       kFifty, text::unexpected_reply},
      {"50 MB until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", chunk, kFifty,
       text::unexpected_reply},
      {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + chunk + "\r\n", kEndless, text::unexpected_reply},
      {"endless body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", chunk, kEndless, text::unexpected_reply},
      // No whole head, no answer: the service could not be reached.
      {"endless head", "HTTP/1.1 200 OK\r\n", field, kEndless, text::unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.head, c.repeat, c.stop_after);
    auto config = AuthConfig::create("http://127.0.0.1:" + std::to_string(server.port()) + "/lab/native-api",
                                     std::nullopt);
    ASSERT_TRUE(config);
    auto client = auth::service_client();
    ASSERT_TRUE(client);
    const std::size_t before = peak_memory(true);
    auto r = config->account(*client, auth::Session{user, std::string(43, 'c'), 1, 1});
    const std::size_t growth = peak_memory() - before;
    std::fprintf(stderr, "%s: peak memory grew by %zu KiB\n", c.name.c_str(), growth >> 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.result);
    // The account's bound, and room for the buffers of the transport and the allocator.
    EXPECT_LE(growth, auth::kAccountReplyCap + (8u << 20)) << "peak memory grew by " << (growth >> 20) << " MiB";
  }
}

// Each call's own bound: a reply that is valid and exactly at the bound is read, one byte more
// (trailing white space the JSON allows) is refused while it arrives.
TEST(ReplyBounds, EachCallReadsUpToItsOwnBound) {
  auto service = fixtures::StandIn::start();
  auto config = *AuthConfig::create(service.url() + "/lab/native-api", std::nullopt);
  ASSERT_EQ(setenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK", "1", 1), 0);
  const auto account = service.session({{"fixture", true}});
  auto padded = [](const nlohmann::json& body, std::size_t size) {
    std::string text = body.dump();
    text.append(size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    nlohmann::json body;
    std::size_t bound;
    std::function<auth::Result<void>()> call;
  };
  const std::vector<Case> cases = {
      {"account", "GET", "/lab/native-api/api/auth/center/account",
       {{"user_id", account["user_id"]}, {"fixture", true}}, auth::kAccountReplyCap,
       [&] {
         auto client = auth::service_client();
         return config.account(*client, auth_test::session_from(account, 600, 600));
       }},
      {"link code request", "POST", "/lab/native-api/auth/code/request", {{"ok", true}}, auth::kSessionReplyCap,
       [&] { return auth::request_link_code(config, "tester@example.test"); }},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {c.bound, c.bound + 1}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size));
      service.answer({{"method", c.method}, {"path", c.path}, {"text", padded(c.body, size)}});
      auto r = c.call();
      if (size <= c.bound) {
        EXPECT_TRUE(r) << std::string(r.error().text().value_or("sign-in required"));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), text::unexpected_reply);
      }
    }
  }
  unsetenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK");
}

}  // namespace
