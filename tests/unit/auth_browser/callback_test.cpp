// The loopback return against real TCP clients on a port the system chooses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "auth/browser/callback.h"
#include "platform/channel/closing_flag.h"

namespace {

using auth::BrowserCallback;
using auth::BrowserReturn;

// Both values have exactly the length the listener accepts. The cases below shorten, lengthen or
// alter them by one character.
const std::string kState = "st4te-Of_the-attempt0123456789abcdefghijklm";  // 43
const std::string kCode = "c0de-FROM_the-center0123456789abcdefghijklm";    // 43

// On failure this returns -1 with connect's errno restored after close, because the port-closed
// tests read errno. TCP_NODELAY sends small writes out as their own segments instead of holding
// them back to merge.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Sending stops at the first error. MSG_NOSIGNAL keeps a peer that closed early from raising
// SIGPIPE in the test process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the listener writes until it closes the connection.
std::string read_all(int fd) {
  // Reading runs until end of stream or an error, and then the socket is closed, so a descriptor
  // passed here must not be used again.
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One request as a browser would make it: the bytes, then the answer.
std::string roundtrip(std::uint16_t port, std::string_view request) {
  // A connect failure returns a string that matches neither page, so the page checks fail instead
  // of blocking.
  const int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  send_all(fd, request);
  return read_all(fd);
}

std::string head(std::string_view target, std::uint16_t port) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: test\r\n\r\n";
}

std::string valid_target() { return "/oauth/callback?code=" + kCode + "&state=" + kState; }

// The pages are told apart by their status line alone; rfind at offset 0 checks that the answer
// starts with it.
bool is_failure_page(const std::string& answer) { return answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0; }
bool is_success_page(const std::string& answer) { return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }

// A bound return waiting on its own thread.
class Waiting {
 public:
  // Port 0 lets the system choose a free port. The listener moves into an async task that waits
  // for kState. The copied closing flag shares state with closing_, which is how the closing test
  // ends the wait from outside.
  Waiting() {
    auto bound = BrowserReturn::bind(0);
    EXPECT_TRUE(bound);
    port_ = bound->port();
    result_ = std::async(std::launch::async, [listener = std::move(*bound), closing = closing_]() mutable {
      return std::move(listener).wait(kState, closing);
    });
  }
  std::uint16_t port() const { return port_; }
  platform::channel::ClosingFlag& closing() { return closing_; }
  // This blocks until the wait ends. A future's get consumes it, so result may be called only once
  // per Waiting.
  auth::Result<BrowserCallback> result() { return result_.get(); }

 private:
  platform::channel::ClosingFlag closing_;
  std::uint16_t port_ = 0;
  std::future<auth::Result<BrowserCallback>> result_;
};

// The held connection gets its page once the callback is answered or dropped; the browser's
// side reads it on another thread so that the test cannot block on itself.
struct Held {
  std::future<std::string> answer;
  // callback is declared after answer, so it is destroyed first. Dropping it sends the page, and
  // only then does the std::async future's destructor wait for the reading thread to finish.
  std::optional<auth::Result<BrowserCallback>> callback;
};

// The request is copied into the thread. That thread keeps reading while this one blocks in
// waiting.result(), because the listener holds the connection until the callback is completed or
// dropped.
Held send_valid(Waiting& waiting, std::string request) {
  Held held;
  held.answer = std::async(std::launch::async, [port = waiting.port(), request] { return roundtrip(port, request); });
  held.callback.emplace(waiting.result());
  return held;
}

// Each refused request gets the failure page while the wait continues on the same port. The
// refusals cover a wrong, missing or repeated Host line, a malformed line, the method, the
// version, spacing, and a query that is not exactly code and state. They also cover a fragment,
// lengths one character off, another path, a non-UTF-8 byte, a head that reaches the limit without
// its blank line, and a stream that ends early.
TEST(BrowserReturn, RefusedRequestsGetTheFailurePageWhileTheWaitGoesOn) {
  Waiting waiting;
  const auto port = waiting.port();
  const std::string p = std::to_string(port);
  const std::string q = "/oauth/callback?";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"host localhost", "GET " + valid_target() + " HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n"},
      {"host without port", "GET " + valid_target() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"no host", "GET " + valid_target() + " HTTP/1.1\r\nAccept: */*\r\n\r\n"},
      {"two equal host lines",
       "GET " + valid_target() + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nhost: 127.0.0.1:" + p + "\r\n\r\n"},
      {"header line without colon", "GET " + valid_target() + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nbroken\r\n\r\n"},
      {"post", "POST " + valid_target() + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n"},
      {"http/2", "GET " + valid_target() + " HTTP/2\r\nHost: 127.0.0.1:" + p + "\r\n\r\n"},
      {"two spaces", "GET  " + valid_target() + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n"},
      {"trailing space", "GET " + valid_target() + " HTTP/1.1 \r\nHost: 127.0.0.1:" + p + "\r\n\r\n"},
      {"added key", head(valid_target() + "&scope=x", port)},
      {"repeated key", head(valid_target() + "&state=" + kState, port)},
      {"empty key", head(valid_target() + "&=x", port)},
      {"fragment", head(valid_target() + "#top", port)},
      {"wrong state", head(q + "code=" + kCode + "&state=" + kState.substr(1) + "x", port)},
      {"no state", head(q + "code=" + kCode, port)},
      {"no code", head(q + "state=" + kState, port)},
      {"code of 42", head(q + "code=" + kCode.substr(1) + "&state=" + kState, port)},
      {"code of 44", head(q + "code=" + kCode + "A&state=" + kState, port)},
      {"code with '+' alphabet", head(q + "code=" + kCode.substr(1) + "%2B&state=" + kState, port)},
      {"no query", head("/oauth/callback", port)},
      {"other path", head("/oauth/callbackx?code=" + kCode + "&state=" + kState, port)},
      {"dot segment", head("/oauth/callback?/../x?code=" + kCode + "&state=" + kState, port)},
      {"not utf-8", head(valid_target(), port).insert(5, "\xff")},
      {"head of exactly 8192 bytes without the blank line",
       [&] {
         // The padding brings the head to exactly kHeadLimit bytes with no blank line, so the
         // limit is hit before the head is complete.
         std::string h = "GET " + valid_target() + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX: ";
         h.append(auth::kHeadLimit - h.size(), 'a');
         return h;
       }()},
      {"stream ends before the blank line", "GET " + valid_target() + " HTTP/1.1\r\n"},
  };
  // Shutting the write side tells the listener no more bytes are coming, so an incomplete head is
  // answered at once instead of after the silence limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(is_failure_page(read_all(fd)));
  }
  // The same listener still accepts a valid return afterwards, which shows that none of the
  // refusals ended the wait.
  auto held = send_valid(waiting, head(valid_target(), port));
  ASSERT_TRUE(*held.callback);
  EXPECT_EQ((*held.callback)->code(), kCode);
  (*held.callback)->complete();
  EXPECT_TRUE(is_success_page(held.answer.get()));
}

// The valid forms are either key order, a percent-encoded state, Host in capitals with extra
// spaces, HTTP/1.0, bytes after the head, and a head of exactly kHeadLimit bytes including its
// blank line.
TEST(BrowserReturn, AcceptsTheReturnInEveryValidForm) {
  // Every byte is encoded as %XX, even ones that need no encoding, so the whole state has to be
  // decoded before it can match.
  auto percent_encoded = [](std::string_view text) {
    std::string out;
    char buffer[4];
    for (unsigned char c : text) {
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::function<std::string(std::uint16_t)> request;
  };
  const Case cases[] = {
      {"code then state", [](auto port) { return head(valid_target(), port); }},
      {"state then code",
       [](auto port) { return head("/oauth/callback?state=" + kState + "&code=" + kCode, port); }},
      {"percent-encoded state",
       [&](auto port) {
         return head("/oauth/callback?code=" + kCode + "&state=" + percent_encoded(kState), port);
       }},
      {"host name in capitals and spaces around its value",
       [](auto port) {
         return "GET " + valid_target() + " HTTP/1.0\r\nHOST:   127.0.0.1:" + std::to_string(port) + " \r\n\r\n";
       }},
      {"a body after the head", [](auto port) { return head(valid_target(), port) + "ignored body"; }},
      {"a head of exactly 8192 bytes with its blank line",
       [](auto port) {
         std::string h = "GET " + valid_target() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: ";
         // Four bytes are held back for the final CRLF CRLF, so the complete head is exactly
         // kHeadLimit bytes. This is accepted, while the same size with no blank line is refused.
         h.append(auth::kHeadLimit - h.size() - 4, 'a');
         return h + "\r\n\r\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new listener, because an accepted return closes its port.
    Waiting waiting;
    auto held = send_valid(waiting, c.request(waiting.port()));
    ASSERT_TRUE(*held.callback);
    EXPECT_EQ((*held.callback)->code(), kCode);
    (*held.callback)->complete();
    EXPECT_TRUE(is_success_page(held.answer.get()));
  }
}

// The head goes out 20 bytes at a time with 5 ms pauses, so the listener must keep reading until
// the blank line instead of parsing the first chunk.
TEST(BrowserReturn, ReadsAHeadSplitOverSeveralWrites) {
  Waiting waiting;
  const std::string request = head(valid_target(), waiting.port());
  // waiting is captured by reference. This works because answer.get() is called before waiting
  // leaves scope.
  auto answer = std::async(std::launch::async, [&] {
    const int fd = connect_to(waiting.port());
    // Separate segments, as a slow network would deliver them.
    for (std::size_t at = 0; at < request.size(); at += 20) {
      send_all(fd, std::string_view(request).substr(at, 20));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return read_all(fd);
  });
  auto callback = waiting.result();
  ASSERT_TRUE(callback);
  callback->complete();
  EXPECT_TRUE(is_success_page(answer.get()));
}

// A client that connects and sends nothing gets the failure page, and a valid request behind it
// still succeeds. So a stalled connection delays the wait but does not end it.
TEST(BrowserReturn, SilentConnectionIsAnsweredAndTheNextOneServed) {
  Waiting waiting;
  const int silent = connect_to(waiting.port());
  ASSERT_GE(silent, 0);
  // The listener answers the silent one when its 2 s are up; only then reads the next.
  auto held = send_valid(waiting, head(valid_target(), waiting.port()));
  EXPECT_TRUE(is_failure_page(read_all(silent)));
  ASSERT_TRUE(*held.callback);
  (*held.callback)->complete();
  EXPECT_TRUE(is_success_page(held.answer.get()));
}

// Dropping the callback without calling complete() sends the failure page to the browser that is
// still waiting.
TEST(BrowserReturn, DroppedCallbackAnswersWithTheFailurePage) {
  Waiting waiting;
  auto held = send_valid(waiting, head(valid_target(), waiting.port()));
  ASSERT_TRUE(*held.callback);
  held.callback.reset();
  EXPECT_TRUE(is_failure_page(held.answer.get()));
}

// Setting the shared flag ends the wait with the not-completed sentence and releases the port, so
// a new connect is refused.
TEST(BrowserReturn, ClosingFlagEndsTheWaitAndThePortCloses) {
  Waiting waiting;
  const auto port = waiting.port();
  waiting.closing().set();
  auto result = waiting.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), auth::AuthError::message(auth::text::return_not_completed));
  EXPECT_EQ(connect_to(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

// The port is closed as soon as a valid return is accepted, before complete() is called. The held
// connection is answered when held is destroyed.
TEST(BrowserReturn, PortClosesAfterAnAcceptedReturn) {
  Waiting waiting;
  const auto port = waiting.port();
  auto held = send_valid(waiting, head(valid_target(), port));
  ASSERT_TRUE(*held.callback);
  EXPECT_EQ(connect_to(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

// first stays alive until the end of the test, so the port is still bound when the second bind
// tries it.
TEST(BrowserReturn, SecondBindOfABusyPortIsRefused) {
  auto first = BrowserReturn::bind(0);
  ASSERT_TRUE(first);
  auto second = BrowserReturn::bind(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), auth::AuthError::message(auth::text::return_port_busy));
}

// What a browser is told: the fixed header block, a length that matches, the page's script.
TEST(BrowserReturnPages, ResponsesCarryTheirHeadersAndExactLength) {
  struct Case {
    std::string response;
    std::string status_line;
    std::string title;
    bool closes_window;
  };
  const Case cases[] = {
      {auth::success_response(), "HTTP/1.1 200 OK", "Вы вошли в «Сельван»", true},
      {auth::failure_response(), "HTTP/1.1 400 Bad Request", "Вход не завершён", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    // The head and body are split at the first blank line. Content-Length must equal the body's
    // byte count, which is larger than its character count because the titles are not ASCII.
    const auto split = c.response.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string head_part = c.response.substr(0, split);
    const std::string body = c.response.substr(split + 4);
    EXPECT_EQ(head_part, c.status_line +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                             "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; "
                             "script-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()));
    EXPECT_EQ(body.rfind("<!doctype html><meta charset=\"utf-8\">\n<title>" + c.title + "</title>\n<h1>" +
                             c.title + "</h1><p>",
                         0),
              0u);
    // Both pages replace the current history entry's URL with the bare callback path, so code and
    // state no longer appear in the address bar. Only the success page closes the window.
    EXPECT_NE(body.find("history.replaceState(null, \"\", \"/oauth/callback\");"), std::string::npos);
    EXPECT_EQ(body.find("window.close();") != std::string::npos, c.closes_window);
    EXPECT_NE(body.back(), '\n');
  }
}

}  // namespace
