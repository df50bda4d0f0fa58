// The test-cabinet link: on the test server, with the link switched on, a test cabinet is linked
// to the account of the authorization center during the browser sign-in. The user asks for a
// six-digit code by e-mail (`request_link_code`); the sign-in verifies it (`verify_link`) before
// it binds its port and carries the resulting proof in its start and exchange calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/config.h"
#include "auth/error.h"
#include "auth/keychain.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/uuid/uuid.h"

namespace auth {

namespace text {
inline constexpr std::string_view link_email_refused = "Укажите почту тестового кабинета.";
inline constexpr std::string_view link_code_refused = "Введите шестизначный код тестового кабинета.";
inline constexpr std::string_view link_code_not_confirmed = "Код тестового кабинета не подтверждён.";
inline constexpr std::string_view link_already_linked = "У тестового кабинета уже есть привязка в центре.";
// The code request's page command.
inline constexpr std::string_view link_unconfigured = "Не настроен тестовый кабинет.";
inline constexpr std::string_view link_code_not_allowed = "Тестовый кабинет не разрешил отправку кода.";
inline constexpr std::string_view link_code_not_requested = "Не удалось запросить код.";
}  // namespace text

// The e-mail and the code the user entered: the `link` argument of the sign-in command.
struct LinkCredentials {
  std::string email;
  std::string code;

  // An object with the string keys "email" and "code" (other keys ignored), or an array of the
  // two strings in that order. nullopt for any other shape.
  static std::optional<LinkCredentials> from_json(const platform::json::Value& value);
};

// The link status call's reply.
struct LinkStatus {
  std::string csrf_token;
  platform::uuid::Uuid user_id;
  bool linked = false;

  // An object with the three keys (others ignored) or an array of them in this order.
  static std::optional<LinkStatus> read(std::string_view text);
};

// A verified link, held by one sign-in attempt: the test account's session (the test cookie's
// value, the status's user id, times 0) and the cabinet's CSRF token.
struct LinkProof {
  Session session;
  std::string csrf_token;
};

// The test cabinet's session cookie, set by the code verification.
inline constexpr std::string_view kLinkCookieName = "sv_auth_native_test";
inline constexpr std::string_view kLinkCookiePath = "/lab/native-api";

// Asks the test cabinet to e-mail a code. Blocking (its own service client). 303 and 401 give
// sign-in required, which the page command turns into its own sentence.
Result<void> request_link_code(const AuthConfig& config, std::string_view email);

// What the code request's page command answers once the request has run: nullopt for success
// (JSON null), else the sentence it rejects with. Sign-in required means the cabinet refused to
// send a code. A request that ended without an outcome is text::link_code_not_requested.
std::optional<std::string> link_code_rejection(const Result<void>& outcome);

// Verifies the code, reads the link status and checks the linked test account.
Result<LinkProof> verify_link(platform::http::Client& client, const AuthConfig& config,
                              const LinkCredentials& link);

// Adds the proof's Cookie and the base address's Origin; without a proof the request is unchanged.
platform::http::Request with_link_proof(platform::http::Request request, const AuthConfig& config,
                                        const std::optional<LinkProof>& proof);

}  // namespace auth
