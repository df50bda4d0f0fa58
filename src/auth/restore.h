// The silent restore and the account check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/config.h"
#include "platform/uuid/uuid.h"

namespace auth {

// The account call's reply.
struct AccountReply {
  platform::uuid::Uuid user_id;
  bool fixture = false;
  std::optional<std::string> email;
  // user_id required, fixture and email optional (only email may be null), other keys ignored.
  static std::optional<AccountReply> read(std::string_view text);
};

// Whether the account behind `session_user` may use this client under `config`.
bool account_accepted(const AuthConfig& config, const AccountReply& reply,
                      const platform::uuid::Uuid& session_user);

}  // namespace auth
