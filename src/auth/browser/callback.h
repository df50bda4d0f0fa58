// The loopback return of the browser sign-in: a minimal HTTP/1 listener on 127.0.0.1 that the
// authorization center sends the browser back to with a one-time code and the state. Every
// request that is not that return is answered at once with the failure page and waiting goes
// on; the accepted one is held open until the sign-in answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/error.h"
#include "platform/channel/closing_flag.h"

namespace auth {

namespace text {
inline constexpr std::string_view return_port_busy =
    "Порт возврата занят. Закройте другое окно «Сельван», в котором уже идёт вход.";
inline constexpr std::string_view return_not_prepared = "Не удалось подготовить возврат из браузера.";
inline constexpr std::string_view return_not_completed = "Вход не завершён. Начните его снова.";
inline constexpr std::string_view return_not_accepted = "Не удалось принять возврат из браузера.";
}  // namespace text

// The port the authorization center sends the browser back to. Tests bind another one (0 lets
// the system choose) so that parallel runs do not collide; the product always uses this one.
inline constexpr std::uint16_t kReturnPort = 18183;
// The request head, the blank line that ends it included, must fit in this many bytes.
inline constexpr std::size_t kHeadLimit = 8192;

// The accepted return: the code and the browser's connection, still unanswered. Answers the
// browser exactly once: `complete` with the success page, or the destructor with the failure page.
class BrowserCallback {
 public:
  BrowserCallback(std::string code, int connection);
  BrowserCallback(BrowserCallback&& other) noexcept;
  BrowserCallback& operator=(BrowserCallback&& other) noexcept;
  BrowserCallback(const BrowserCallback&) = delete;
  BrowserCallback& operator=(const BrowserCallback&) = delete;
  ~BrowserCallback();

  const std::string& code() const { return code_; }
  // Writes the success page and closes the connection; the destructor then does nothing.
  void complete();

 private:
  std::string code_;
  int connection_ = -1;
};

// The bound listener. Closed when `wait` returns or when it is dropped unwaited.
class BrowserReturn {
 public:
  // 127.0.0.1 with address reuse, a backlog of 128, non-blocking.
  static Result<BrowserReturn> bind(std::uint16_t port = kReturnPort);

  BrowserReturn(BrowserReturn&& other) noexcept;
  BrowserReturn& operator=(BrowserReturn&& other) noexcept;
  BrowserReturn(const BrowserReturn&) = delete;
  BrowserReturn& operator=(const BrowserReturn&) = delete;
  ~BrowserReturn();

  // The bound port (the one given, or the system's choice for 0).
  std::uint16_t port() const { return port_; }

  // Serves connections one at a time until one is the return with `state`, for at most 300 s or
  // until the closing flag is set. The listener is closed however it ends.
  Result<BrowserCallback> wait(std::string_view state, const platform::channel::ClosingFlag& closing) &&;

 private:
  BrowserReturn(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  void close_listener();
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The code of a valid return, or nullopt. `host` is the value of the request's one Host line.
std::optional<std::string> code_from_target(std::string_view target, std::string_view host,
                                            std::string_view state, std::uint16_t port = kReturnPort);

// The whole check of a request head (the bytes before the blank line): the request line, the
// one Host line and the target. The code of a valid return, or nullopt.
std::optional<std::string> code_from_head(std::string_view head, std::string_view state,
                                          std::uint16_t port = kReturnPort);

// The complete HTTP responses of the two pages.
std::string success_response();
std::string failure_response();

}  // namespace auth
