// AuthError: why a sign-in step failed. Either the service wants an interactive sign-in (no
// text), or one fixed Russian sentence that the shell shows unchanged. No text of the network,
// the platform or the service ever travels in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/result.h"

namespace auth {

// The sentences of the sign-in requests and the keychain record.
namespace text {
inline constexpr std::string_view unreachable = "Не удалось связаться с кабинетом.";
inline constexpr std::string_view unexpected_reply = "Кабинет прислал неподходящий ответ.";
inline constexpr std::string_view exchange_refused = "Вход не завершён. Начните его снова в приложении.";
inline constexpr std::string_view no_funds = "На балансе аккаунта нет средств.";
inline constexpr std::string_view center_unavailable = "Вход через центр авторизации пока недоступен.";
inline constexpr std::string_view device_limit = "Достигнут лимит подключённых компьютеров.";
inline constexpr std::string_view issued_recently = "Ключ уже выдавался недавно. Повторите позже.";
inline constexpr std::string_view no_entropy = "Не удалось подготовить безопасный вход.";
inline constexpr std::string_view store_unavailable = "Не удалось открыть системное хранилище входа.";
inline constexpr std::string_view device_revoked = "Это устройство отключено в кабинете.";
}  // namespace text

class AuthError {
 public:
  struct SignInRequired {
    bool operator==(const SignInRequired&) const = default;
  };
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };

  static AuthError sign_in_required() { return AuthError(SignInRequired{}); }
  static AuthError message(std::string_view text) { return AuthError(Message{std::string(text)}); }

  bool is_sign_in_required() const { return std::holds_alternative<SignInRequired>(value_); }
  // The sentence, or nullopt for sign-in required.
  std::optional<std::string_view> text() const {
    if (auto* m = std::get_if<Message>(&value_)) return std::string_view(m->text);
    return std::nullopt;
  }
  const std::variant<SignInRequired, Message>& value() const { return value_; }

  bool operator==(const AuthError&) const = default;

 private:
  explicit AuthError(std::variant<SignInRequired, Message> v) : value_(std::move(v)) {}
  std::variant<SignInRequired, Message> value_;
};

template <typename T>
using Result = platform::Result<T, AuthError>;

// Shorthands for returning an error.
inline platform::Err<AuthError> fail(std::string_view text) {
  return platform::err(AuthError::message(text));
}
inline platform::Err<AuthError> sign_in_required() {
  return platform::err(AuthError::sign_in_required());
}

}  // namespace auth
