// The HTTP client against a real loopback server (server.mjs beside this file), over plain HTTP
// and over TLS with a test CA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/testing.h"

// Declared so that posix_spawnp can pass this process's own environment on to the Node server.
extern char** environ;

namespace {

using platform::http::Client;
using platform::http::ErrorKind;
using platform::http::FormBody;
using platform::http::JsonBody;
using platform::http::Method;
using platform::http::Request;
using platform::http::Response;
namespace testing_route = platform::http::testing;

// The cert script writes here; both the server and tls_route read the CA and the certificate from
// this directory.
const std::string kCertDir = std::string(SELVAN_BINARY_DIR) + "/tests/integration/http/certs";

// The Node server, started once for the whole suite; it exits when its stdin closes.
struct Server {
  // -1 until the server is spawned; stop waits only for a positive pid.
  pid_t pid = -1;
  // Write end of the child's stdin; closing it in stop is what makes the server exit.
  int stdin_fd = -1;
  // The ports the server reports on its first line of stdout: http serves plain requests and the
  // proxy test, https serves tls_route, and h2 serves the HTTP/2 route.
  int http_port = 0;
  int https_port = 0;
  int h2_port = 0;

  // Makes the certificates, spawns node with its stdin and stdout on pipes, and reads one JSON
  // line naming the ports. An assert failing here returns early and leaves the ports at 0.
  void start() {
    const std::string make = std::string(SELVAN_SOURCE_DIR) + "/tests/support/tls/make-test-certs.sh";
    // The script must exit 0; it takes the output directory and the host name the certificate is
    // made for.
    ASSERT_EQ(std::system((make + " '" + kCertDir + "' service.test").c_str()), 0);

    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions still give the
    // child fd 0 and 1, because dup2 clears that flag on the new descriptor.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads from the in pipe and writes to the out pipe.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(SELVAN_SOURCE_DIR) + "/tests/integration/http/server.mjs";
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(kCertDir.c_str()), nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the child's ends: the server can then see end-of-file once
    // stdin_fd closes, and the read below sees end-of-file if the child dies before writing.
    close(in[0]);
    close(out[1]);
    stdin_fd = in[1];

    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    // Parses without exceptions: a malformed line yields a discarded value, which the next assert
    // reports together with the raw text.
    auto ports = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(ports.is_discarded()) << "server said: " << line;
    // Each key must be present and hold a number, or the conversion to int throws.
    http_port = ports["http"];
    https_port = ports["https"];
    h2_port = ports["h2"];
  }

  // Closing stdin asks the server to exit, and waitpid then reaps it so it does not outlive the
  // suite.
  void stop() {
    if (stdin_fd >= 0) close(stdin_fd);
    if (pid > 0) {
      int status;
      waitpid(pid, &status, 0);
    }
  }

  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + path;
  }
};

// One server shared by every HttpClient test; HttpProfiles does not touch it.
Server server;

class HttpClient : public ::testing::Test {
 protected:
  // Started once before the first HttpClient test and stopped after the last one.
  static void SetUpTestSuite() { server.start(); }
  static void TearDownTestSuite() { server.stop(); }
  // A test may install a route with a time-out or TLS settings; clearing it after every test keeps
  // those out of the next test.
  void TearDown() override { testing_route::clear_route(); }

  // Sends service.test and other.test on port 443 to the loopback HTTPS port without DNS. With
  // with_ca false, only the system roots are left to trust the server.
  static testing_route::Route tls_route(bool with_ca = true) {
    testing_route::Route route;
    if (with_ca) route.ca_file = kCertDir + "/ca.pem";
    // Each entry is the host, the port, the address used instead and the port used instead.
    route.connect_to.push_back({"service.test", 443, "127.0.0.1", server.https_port});
    route.connect_to.push_back({"other.test", 443, "127.0.0.1", server.https_port});
    return route;
  }
};

// Records a failure when the profile cannot be built, so tests can use the client directly.
Client service() {
  auto c = Client::service();
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

Client update() {
  auto c = Client::update();
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// On a failed send, the error detail goes into the failure message and a default Response comes
// back, so the caller's checks fail instead of aborting.
Response send_ok(Client& client, const Request& request) {
  auto r = client.send(request);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail);
  return r.ok() ? std::move(r).value() : Response{};
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// The request as the server saw it.
nlohmann::json echo(Client& client, Request request) {
  // Expects a 200 whose body is JSON; a non-JSON body is printed in full and yields a discarded
  // value.
  auto r = send_ok(client, request);
  EXPECT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// Every value of a request header as the server received it, in order.
std::vector<std::string> received(const nlohmann::json& echo, std::string name) {
  std::vector<std::string> out;
  const auto& raw = echo["rawHeaders"];
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string n = raw[i];
    // Only the received name is lowercased before comparing, so callers must pass the name in
    // lowercase.
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n == name) out.push_back(raw[i + 1]);
  }
  return out;
}

// Encodes every three bytes as four characters and pads a short tail with "=". It then
// percent-encodes +, / and = so the text fits in a query; for example "ab" gives "YWI=", which
// becomes "YWI%3D".
std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Handles full three-byte groups only; afterwards 0, 1 or 2 bytes are left from i.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One leftover byte gives two characters and two pads; two leftover bytes, in the next branch,
  // give three characters and one pad.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  std::string url_safe;
  for (char c : out) url_safe += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  return url_safe;
}

// A loopback port that nothing listens on.
int closed_port() {
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads that port back.
  // The socket is closed without listening, so a connect to that port is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // Saves the current value before changing it; a null value unsets the variable instead of
  // setting it.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // A name set twice gets two entries, and the destructor walks them in reverse, so the value
    // from before the scope is restored last and stays.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  // Each entry holds the name and its earlier value, or nullopt when the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Checks the profiles without a server: service has 15 s, no proxy and a 256 KiB cap, while update
// has 8 s, follows the proxy and has a 4096-byte cap.
TEST(HttpProfiles, ServiceAndUpdateSettings) {
  struct Case {
    const char* name;
    platform::Result<Client, platform::http::Error> client;
    std::chrono::milliseconds timeout;
    bool proxy;
    std::optional<std::size_t> cap;
  };
  Case cases[] = {
      {"service", Client::service(), std::chrono::seconds(15), false, 256 * 1024},
      {"update", Client::update(), std::chrono::seconds(8), true, 4096},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.client.ok());
    EXPECT_EQ(c.client->profile().timeout, c.timeout);
    EXPECT_EQ(c.client->profile().use_proxy, c.proxy);
    EXPECT_EQ(c.client->profile().body_cap, c.cap);
  }
}

// Both profiles must return each 3xx as it came, with its Location and body, instead of following
// it to /echo.
TEST_F(HttpClient, RedirectsAreReturnedNotFollowed) {
  auto client = service();
  auto upd = update();
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // The same loop runs the service and update clients, so both profiles are held to the same
    // rule.
    for (Client* c : {&client, &upd}) {
      auto r = send_ok(*c, get(server.http("/redirect/" + std::to_string(status))));
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.headers.first("location"), "/echo");
      EXPECT_EQ(r.body, "moved");
    }
  }
}

// Every status, errors and 599 included, comes back as an ok reply carrying that status rather
// than as an error.
TEST_F(HttpClient, EveryStatusIsAReply) {
  auto client = service();
  for (int status : {200, 201, 204, 400, 401, 404, 429, 500, 503, 599}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(send_ok(client, get(server.http("/status/" + std::to_string(status)))).status, status);
  }
}

// Field lookup ignores the case of the name and keeps repeated fields in arrival order; first
// gives nullopt for an absent field.
TEST_F(HttpClient, RepeatedFieldsKeepEveryValueInOrder) {
  auto client = service();
  auto r = send_ok(client, get(server.http("/cookies")));
  const std::vector<std::string> cookies = {"first=1; Path=/; Secure; HttpOnly",
                                            "tbrq_session=abc; Path=/; Secure; HttpOnly",
                                            "last=3; Domain=example.test"};
  EXPECT_EQ(r.headers.all("Set-Cookie"), cookies);
  EXPECT_EQ(r.headers.all("set-cookie"), cookies);
  EXPECT_EQ(r.headers.all("SET-COOKIE"), cookies);
  EXPECT_EQ(r.headers.all("x-many"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.headers.first("X-MANY"), "one");
  EXPECT_TRUE(r.headers.all("x-absent").empty());
  EXPECT_EQ(r.headers.first("x-absent"), std::nullopt);
}

// Each case sends its raw reply through the server's /raw route, base64-encoded in the query. The
// parsed status and every value of one field are then compared with the expected ones.
TEST_F(HttpClient, ReplyHeadsAreReadAsSent) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string field;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      // A value with bytes above 126 arrives unchanged: the cookie check must see it to skip it.
      {"non-ascii cookie", "HTTP/1.1 200 OK\r\nSet-Cookie: a=\xd0\xb6; Path=/\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n",
       200, "set-cookie", {"a=\xd0\xb6; Path=/", "b=2"}},
      {"interim reply before the final one",
       "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\nHTTP/1.1 201 Created\r\nX-Final: yes\r\nContent-Length: 0\r\n\r\n",
       201, "x-interim", {}},
      {"folded line joins its field", "HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\nContent-Length: 0\r\n\r\n", 200,
       "x-folded", {"one two"}},
      {"white space around a value", "HTTP/1.1 200 OK\r\nX-Space:  \t padded \t \r\nContent-Length: 0\r\n\r\n", 200,
       "x-space", {"padded"}},
      {"empty value", "HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n", 200, "x-empty", {""}},
      {"status without reason", "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n", 299, "x-none", {}},
      // RFC 9110 §6.5.1: fields sent after a chunked body are no part of the head, so a trailer
      // cannot add a cookie to the reply.
      {"trailer after a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Set-Cookie\r\nSet-Cookie: a=1\r\n\r\n"
       "2\r\n{}\r\n0\r\nSet-Cookie: b=2\r\n\r\n",
       200, "set-cookie", {"a=1"}},
  };
  auto client = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send_ok(client, get(server.http("/raw?b64=" + base64(c.raw))));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.all(c.field), c.values);
  }
}

// Each broken reply fails as Other. The status is 0 when no head had been completed and the head's
// status once it had, for example 200 when a body announced as 100 bytes stops after 5.
TEST_F(HttpClient, BrokenRepliesAreErrors) {
  struct Case {
    const char* name;
    std::string raw;
    int status;  // what had arrived before the reply broke off
  };
  const Case cases[] = {
      {"closed without a reply", "", 0},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0},
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n12345", 200},
      {"chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n", 200},
      // RFC 9110 §15.2: an interim reply is no answer to the request yet.
      {"only an interim reply", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", 0},
  };
  auto client = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(get(server.http("/raw?b64=" + base64(c.raw))));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().status, c.status);
  }
}

// A reply answers the request only once its whole head has arrived (RFC 9112 §2.1: the blank
// line ends the field section). A status line without it says nothing: a connection that breaks,
// or a time-out that runs out, anywhere inside the head is a failure to receive, never a status.
TEST_F(HttpClient, RepliesCutInTheirHeadCarryNoStatus) {
  struct Case {
    const char* name;
    std::string raw;
    bool also_held;  // also held open until the time-out instead of closed (a second each)
  };
  const Case cuts[] = {
      {"inside the status line", "HTTP/1.1 401 Unauth", false},
      {"after the status line", "HTTP/1.1 401 Unauthorized\r\n", true},
      {"inside a field", "HTTP/1.1 303 See Other\r\nLocation: /sign", true},
      {"after a field line, no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", true},
      {"after several fields ending in LF only", "HTTP/1.1 401 X\nContent-Length: 0\nX-A: 1\n", false},
      {"final status after an interim reply", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 X\r\n", false},
  };
  // The route only sets a time-out here, which the hold cases need.
  testing_route::Route route;
  // Long enough for a loaded machine to deliver the partial head before time runs out.
  route.timeout = std::chrono::milliseconds(1000);
  testing_route::set_route(route);
  // Every cut runs under both profiles, and under the service profile the cases marked also_held
  // also run with hold=1.
  for (auto make : {&Client::service, &Client::update}) {
    auto client = make();
    ASSERT_TRUE(client.ok());
    for (const auto& c : cuts) {
      for (bool hold : {false, true}) {
        // The head is read alike by both profiles: the service client alone shows the time-outs.
        if (hold && (!c.also_held || make == &Client::update)) continue;
        SCOPED_TRACE(std::string(c.name) + (hold ? ", then time-out" : ", then close"));
        // hold=1 follows the encoded reply in the query and keeps the connection open instead of
        // closing it after the partial head.
        auto r = client->send(get(server.http("/raw?b64=" + base64(c.raw) + (hold ? "&hold=1" : ""))));
        // An ok reply fails the case; continue skips the checks below, which read an error that
        // does not exist.
        if (r.ok()) {
          ADD_FAILURE() << "answered with status " << r->status;
          continue;
        }
        EXPECT_EQ(r.error().status, 0);
        if (hold) {
          // A held connection must end by the route's 1000 ms time-out, not as any other kind of
          // error.
          EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
        }
      }
    }
  }
}

// Over TLS the client speaks HTTP/2 where the server offers it (ALPN). libcurl hands such a
// head over in HTTP/1.1 form, blank line included, so its replies read exactly like HTTP/1.1 ones.
TEST_F(HttpClient, Http2RepliesAreWholeReplies) {
  testing_route::Route route;
  route.ca_file = kCertDir + "/ca.pem";
  // This route leads to the h2 port, whose server offers HTTP/2.
  route.connect_to.push_back({"service.test", 443, "127.0.0.1", server.h2_port});
  testing_route::set_route(route);
  auto client = service();
  // httpVersion is "2.0" only when ALPN chose HTTP/2, which shows that the checks below ran over
  // it.
  EXPECT_EQ(echo(client, get("https://service.test/echo"))["httpVersion"], "2.0");
  for (int status : {200, 303, 401, 503}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(send_ok(client, get("https://service.test/status/" + std::to_string(status))).status, status);
  }
  auto cookies = send_ok(client, get("https://service.test/cookies"));
  EXPECT_EQ(cookies.status, 200);
  // All three Set-Cookie fields survive the HTTP/2 head, and the body arrives unchanged.
  EXPECT_EQ(cookies.headers.all("set-cookie").size(), 3u);
  EXPECT_EQ(cookies.body, "{}");
}

// The bearer token arrives as "Bearer <token>", and caller fields arrive once each. A JSON body
// gets application/json, no Expect is sent, and the body bytes, including the Cyrillic text,
// arrive unchanged.
TEST_F(HttpClient, RequestArrivesAsSent) {
  auto client = service();

  Request json;
  json.method = Method::Post;
  json.url = server.http("/echo");
  json.bearer = "bearer-token-value";
  json.headers = {{"Accept", "application/json"}, {"Origin", "https://selvan.ru"}, {"Cookie", "tbrq_session=xyz"}};
  json.body = JsonBody{R"({"device_id":"Кот","n":1})"};
  auto j = echo(client, json);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["url"], "/echo");
  EXPECT_EQ(received(j, "authorization"), std::vector<std::string>{"Bearer bearer-token-value"});
  EXPECT_EQ(received(j, "accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(received(j, "origin"), std::vector<std::string>{"https://selvan.ru"});
  EXPECT_EQ(received(j, "cookie"), std::vector<std::string>{"tbrq_session=xyz"});
  EXPECT_EQ(received(j, "content-type"), std::vector<std::string>{"application/json"});
  // No Expect field means the POST body goes out without waiting for a 100 Continue.
  EXPECT_TRUE(received(j, "expect").empty());
  EXPECT_EQ(j["body"], R"({"device_id":"Кот","n":1})");

  Request form;
  form.method = Method::Post;
  form.url = server.http("/echo");
  // Spaces become +, and "&", "=", "+", "@" and UTF-8 bytes are percent-encoded. "*", "-", "." and
  // "_" stay as they are, while "~" goes out as %7E, as the expected body shows.
  form.body = FormBody{{{"code", "a b&c=d"}, {"email", "Иван+1@почта.рф"}, {"keep", "*-._~"}}};
  j = echo(client, form);
  EXPECT_EQ(received(j, "content-type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(j["body"],
            "code=a+b%26c%3Dd&email=%D0%98%D0%B2%D0%B0%D0%BD%2B1%40%D0%BF%D0%BE%D1%87%D1%82%D0%B0.%D1%80%D1%84"
            "&keep=*-._%7E");

  // A Content-Type of the caller replaces the body's own, once.
  Request typed = json;
  // Without the bearer, the copy differs from json only in its field list.
  typed.bearer.reset();
  typed.headers = {{"content-type", "application/json; charset=utf-8"}};
  j = echo(client, typed);
  EXPECT_EQ(received(j, "content-type"), std::vector<std::string>{"application/json; charset=utf-8"});

  // POST without a body announces an empty one.
  Request empty;
  empty.method = Method::Post;
  empty.url = server.http("/echo");
  j = echo(client, empty);
  // A POST with no body still sends Content-Length 0.
  EXPECT_EQ(received(j, "content-length"), std::vector<std::string>{"0"});
  EXPECT_EQ(j["body"], "");
}

// omit removes a field the transport would add by default, whatever the case of the name. A field
// the caller sets itself is sent even when its name is omitted.
TEST_F(HttpClient, TransportFieldsCanBeLeftOut) {
  struct Case {
    const char* name;
    Method method;
    std::vector<platform::http::Header> headers;
    std::vector<std::string> omit;
    std::vector<std::string> accept;  // as received
  };
  const Case cases[] = {
      {"transport default", Method::Get, {}, {}, {"*/*"}},
      {"left out", Method::Get, {}, {"Accept"}, {}},
      {"left out, name in another case", Method::Post, {}, {"accept"}, {}},
      {"own field still sent", Method::Post, {{"Accept", "application/json"}}, {"Accept"}, {"application/json"}},
      {"own field replaces the default", Method::Get, {{"Accept", "application/json"}}, {}, {"application/json"}},
  };
  auto client = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(server.http("/echo"));
    r.method = c.method;
    r.headers = c.headers;
    r.omit = c.omit;
    r.headers.push_back({"Origin", "https://selvan.ru"});
    // The POST cases get a JSON body so their content-type and body checks below have something to
    // see.
    if (c.method == Method::Post) r.body = JsonBody{"{}"};
    auto j = echo(client, r);
    EXPECT_EQ(received(j, "accept"), c.accept);
    // Leaving one field out touches nothing else.
    EXPECT_EQ(received(j, "origin"), std::vector<std::string>{"https://selvan.ru"});
    // Exactly one Host field shows that omitting Accept neither dropped nor doubled the other
    // transport fields.
    EXPECT_EQ(received(j, "host").size(), 1u);
    if (c.method == Method::Post) {
      EXPECT_EQ(received(j, "content-type"), std::vector<std::string>{"application/json"});
      EXPECT_EQ(j["body"], "{}");
    }
  }
  // Left out for one request only.
  EXPECT_EQ(received(echo(client, get(server.http("/echo"))), "accept"), std::vector<std::string>{"*/*"});
}

TEST_F(HttpClient, RequestWithoutBodyCarriesNoContentType) {
  // libcurl would label an empty POST a form; only a body has a type to state.
  struct Case {
    const char* name;
    Method method;
    platform::http::Body body;
    std::vector<std::string> content_type;
  };
  const Case cases[] = {
      {"POST without a body", Method::Post, {}, {}},
      {"PUT without a body", Method::Put, {}, {}},
      {"GET", Method::Get, {}, {}},
      {"POST with a form", Method::Post, FormBody{{{"a", "1"}}}, {"application/x-www-form-urlencoded"}},
      {"POST with JSON", Method::Post, JsonBody{"{}"}, {"application/json"}},
  };
  auto client = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(server.http("/echo"));
    r.method = c.method;
    r.body = c.body;
    auto j = echo(client, r);
    // An empty vector means no Content-Type field was received at all, not one with an empty
    // value.
    EXPECT_EQ(received(j, "content-type"), c.content_type);
  }
  // A type the caller states itself still goes out with an empty POST.
  Request typed = get(server.http("/echo"));
  typed.method = Method::Post;
  typed.headers = {{"Content-Type", "text/plain"}};
  // The caller's own Content-Type reaches the server on a POST with no body.
  EXPECT_EQ(received(echo(client, typed), "content-type"), std::vector<std::string>{"text/plain"});
}

// A PUT with a bearer, a custom field and a body is followed by a plain GET on the same client.
// The GET must carry none of them, and the method must reset on each request, DELETE included.
TEST_F(HttpClient, NothingOfOneRequestLeaksIntoTheNext) {
  auto client = service();
  Request first;
  first.method = Method::Put;
  first.url = server.http("/echo");
  first.bearer = "secret-bearer";
  first.headers = {{"X-Custom", "1"}};
  first.body = JsonBody{"{}"};
  EXPECT_EQ(echo(client, first)["method"], "PUT");

  auto j = echo(client, get(server.http("/echo")));
  EXPECT_EQ(j["method"], "GET");
  EXPECT_TRUE(received(j, "authorization").empty());
  EXPECT_TRUE(received(j, "x-custom").empty());
  EXPECT_TRUE(received(j, "content-type").empty());
  EXPECT_EQ(j["body"], "");

  Request del = get(server.http("/echo"));
  del.method = Method::Delete;
  EXPECT_EQ(echo(client, del)["method"], "DELETE");
}

// send must refuse each case with Other: CR or LF in a value or bearer, bad names (colon, space,
// empty) in headers or omit, a NUL in the URL, and the file and ftp schemes.
TEST_F(HttpClient, MalformedRequestsAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    Request request;
  };
  auto with_header = [](std::string name, std::string value) {
    Request r = get(server.http("/echo"));
    r.headers = {{std::move(name), std::move(value)}};
    return r;
  };
  Request bearer = get(server.http("/echo"));
  bearer.bearer = "token\r\nX-Injected: 1";
  // Building the string with an explicit length keeps the embedded NUL, where a plain C string
  // would end.
  Request nul_url = get(server.http("/echo") + std::string("\0/other", 7));
  // Names in the omit list go through the same name checks as header names.
  auto omitting = [](std::string name) {
    Request r = get(server.http("/echo"));
    r.omit = {std::move(name)};
    return r;
  };
  const Case cases[] = {
      {"CR LF in a value", with_header("Cookie", "a=1\r\nX-Injected: 1")},
      {"LF in a value", with_header("Cookie", "a=1\nX-Injected: 1")},
      {"colon in a name", with_header("X-A:B", "1")},
      {"space in a name", with_header("X A", "1")},
      {"empty name", with_header("", "1")},
      {"CR LF in the bearer token", bearer},
      {"NUL in the address", nul_url},
      {"empty name left out", omitting("")},
      {"colon in a name left out", omitting("Accept: text/html")},
      {"CR LF in a name left out", omitting("Accept\r\nX-Injected")},
      {"file scheme", get("file:///etc/passwd")},
      {"ftp scheme", get("ftp://127.0.0.1/")},
  };
  auto client = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
  }
  // The client stays usable after a refusal.
  EXPECT_EQ(send_ok(client, get(server.http("/status/204"))).status, 204);
}

// /hang sends nothing, so the status is 0; /stall sends its head and then stalls, so the status is
// 200. The time-out therefore bounds the whole reply, not just the wait for the head.
TEST_F(HttpClient, TimeOutCoversTheWholeReply) {
  // Long enough for a loaded machine to deliver /stall's head, so the status is always seen.
  testing_route::Route route;
  route.timeout = std::chrono::milliseconds(1000);
  testing_route::set_route(route);
  struct Case {
    const char* path;
    int status;  // what had arrived when time ran out
  };
  const Case cases[] = {{"/hang", 0}, {"/stall", 200}};
  for (auto make : {&Client::service, &Client::update}) {
    auto client = make();
    ASSERT_TRUE(client.ok());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto r = client->send(get(server.http(c.path)));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
      EXPECT_EQ(r.error().status, c.status);
    }
  }
}

// The cap includes its limit: 4096 bytes pass and 4097 fail with TooLarge. The chunked cases show
// that it also holds when no length is announced.
TEST_F(HttpClient, UpdateBodyIsCappedAt4096Bytes) {
  struct Case {
    const char* kind;  // announced length or chunked
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {{"bytes", 0, true},      {"bytes", 4096, true},   {"bytes", 4097, false},
                        {"bytes", 1 << 20, false}, {"chunked", 4096, true}, {"chunked", 4097, false},
                        {"chunked", 1 << 20, false}};
  auto client = update();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    // The path is the kind followed by the size, for example "/chunked/4097".
    auto r = client.send(get(server.http("/" + std::string(c.kind) + "/" + std::to_string(c.size))));
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    }
  }
}

TEST_F(HttpClient, EveryReplyIsBoundedWhileItIsRead) {
  // The service profile's own cap, and a call's smaller one. A reply past its cap fails as it
  // arrives; once its head is whole the failure keeps the status (the request was answered).
  struct Case {
    std::string path;
    std::optional<std::size_t> call_cap;
    bool ok;
    int status;  // of the failure
  };
  // Sizes come from the client's own constant, so the cases stay at exactly cap and cap + 1 bytes.
  const std::size_t cap = Client::kServiceBodyCap;
  // Failures past the body cap report 200 because the head had already arrived. The head-size
  // cases (/fields, /interim) report 0 because the limit trips while heads are still being read.
  const Case cases[] = {
      {"/bytes/" + std::to_string(cap), std::nullopt, true, 0},
      {"/chunked/" + std::to_string(cap), std::nullopt, true, 0},
      {"/bytes/" + std::to_string(cap + 1), std::nullopt, false, 200},
      {"/chunked/" + std::to_string(cap + 1), std::nullopt, false, 200},
      {"/bytes/50000000", std::nullopt, false, 200},
      {"/bytes/1000", 1000, true, 0},
      {"/chunked/1000", 1000, true, 0},
      {"/bytes/1001", 1000, false, 200},
      {"/chunked/1001", 1000, false, 200},
      // A call cannot raise the profile's cap.
      {"/bytes/" + std::to_string(cap + 1), cap * 2, false, 200},
      // Heads: 64 KiB over every head of the exchange, interim replies included.
      {"/fields/600", std::nullopt, true, 0},
      {"/fields/700", std::nullopt, false, 0},
      {"/interim/1000", std::nullopt, true, 0},
      {"/interim/3000", std::nullopt, false, 0},
  };
  auto client = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.call_cap ? " call cap " + std::to_string(*c.call_cap) : ""));
    Request request = get(server.http(c.path));
    // The call's cap is nullopt in most cases, leaving the profile's cap in force.
    request.body_cap = c.call_cap;
    auto r = client.send(request);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().detail);
    if (c.ok) {
      EXPECT_EQ(r->status, 200);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
      EXPECT_EQ(r.error().status, c.status);
    }
  }
  // The connection cut short is not reused wrongly: the next call on the client works.
  EXPECT_EQ(send_ok(client, get(server.http("/bytes/10"))).body, std::string(10, 'a'));
}

// Every proxy variable points at a refused port and no_proxy is cleared, so any use of a proxy
// would fail. A plain request and a TLS request must both still return 204.
TEST_F(HttpClient, ServiceClientIgnoresProxyEnvironment) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.set(name, dead.c_str());
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  // The TLS request reaches the loopback HTTPS port through the route.
  testing_route::set_route(tls_route());

  auto client = service();
  EXPECT_EQ(send_ok(client, get(server.http("/status/204"))).status, 204);
  EXPECT_EQ(send_ok(client, get("https://service.test/status/204")).status, 204);
}

TEST_F(HttpClient, UpdateClientFollowsProxyEnvironment) {
  // The server doubles as the proxy: a request in absolute form is marked as proxied. The host
  // name does not resolve, so only the proxy can answer.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server.http_port);
  ScopedEnv env;
  env.set("http_proxy", proxy.c_str());
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  auto client = update();
  auto j = echo(client, get("http://release.invalid/echo"));
  EXPECT_EQ(j["proxied"], true);
  // The full URL in the request line is the form a proxy receives.
  EXPECT_EQ(j["url"], "http://release.invalid/echo");
}

// Both profiles fail with CouldNotConnect when the test CA is not trusted or when the name is not
// in the certificate. other.test reaches the same server, so only the name check differs.
TEST_F(HttpClient, TlsIsVerified) {
  struct Case {
    const char* name;
    bool with_ca;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"test CA trusted", true, "https://service.test/status/204", true},
      {"system roots only", false, "https://service.test/status/204", false},
      {"name not in the certificate", true, "https://other.test/status/204", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_route::set_route(tls_route(c.with_ca));
    for (auto make : {&Client::service, &Client::update}) {
      auto client = make();
      ASSERT_TRUE(client.ok());
      auto r = client->send(get(c.url));
      ASSERT_EQ(r.ok(), c.ok);
      if (c.ok) {
        EXPECT_EQ(r->status, 204);
      } else {
        EXPECT_EQ(r.error().kind, ErrorKind::CouldNotConnect);
      }
    }
  }
}

// The route is read at each send, not when the client is built: the same client succeeds with the
// route and fails after clear_route.
TEST_F(HttpClient, RouteIsReadForEveryRequest) {
  auto client = service();
  testing_route::set_route(tls_route());
  EXPECT_EQ(send_ok(client, get("https://service.test/status/204")).status, 204);
  testing_route::clear_route();
  // Without the route the name does not resolve here (or reaches no loopback stand-in).
  auto r = client.send(get("https://service.test/status/204"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::CouldNotConnect);
}

// A bearer, a cookie, a body and a query each carry a secret, and requests holding them fail in
// three ways. Each error detail must be non-empty and contain none of the secrets.
TEST_F(HttpClient, ErrorsCarryNoSecrets) {
  const std::string secrets[] = {"secret-bearer-7f3a", "cookie-value-91bd", "body-secret-c2e4", "path-secret-55aa"};
  auto request = [&](std::string base) {
    Request r;
    r.method = Method::Post;
    r.url = base + "?code=" + secrets[3];
    r.bearer = secrets[0];
    r.headers = {{"Cookie", "tbrq_session=" + secrets[1]}};
    r.body = JsonBody{std::string("{\"k\":\"") + secrets[2] + "\"}"};
    return r;
  };
  testing_route::Route route;
  // 300 ms keeps the /hang case short.
  route.timeout = std::chrono::milliseconds(300);
  testing_route::set_route(route);

  struct Case {
    const char* name;
    Request request;
    bool update;
    ErrorKind kind;
  };
  Request hang = request(server.http("/hang"));
  // 5000 bytes is past the update profile's 4096-byte cap, which is why that case uses the update
  // client.
  Request big = request(server.http("/bytes/5000"));
  const Case cases[] = {
      {"refused", request("http://127.0.0.1:" + std::to_string(closed_port())), false, ErrorKind::CouldNotConnect},
      {"timed out", hang, false, ErrorKind::TimedOut},
      {"too large", big, true, ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = c.update ? update() : service();
    auto r = client.send(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(r.error().detail.empty());
    for (const auto& s : secrets) EXPECT_EQ(r.error().detail.find(s), std::string::npos) << r.error().detail;
  }
}

// Four threads send ten requests each on one Client. Every reply must echo its own thread's
// X-Thread value, so a total of 40 means no reply or field crossed between threads.
TEST_F(HttpClient, OneClientServesSeveralThreads) {
  auto client = service();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Request r = get(server.http("/echo"));
        r.headers = {{"X-Thread", std::to_string(t)}};
        auto reply = client.send(r);
        // A failed or non-200 reply is simply not counted, so it shows up as a total below 40.
        if (!reply.ok() || reply->status != 200) continue;
        auto j = nlohmann::json::parse(reply->body, nullptr, false);
        if (!j.is_discarded() && received(j, "x-thread") == std::vector<std::string>{std::to_string(t)}) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
