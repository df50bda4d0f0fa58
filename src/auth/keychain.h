// The keychain record: what the client remembers between starts about the signed-in user (the
// device id, the service session, the gateway key and its owner), one credential-store item per
// sign-in configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/config.h"
#include "auth/error.h"
#include "auth/gateway.h"
#include "platform/secret/secret_store.h"
#include "platform/uuid/uuid.h"

namespace auth {

struct Session {
  platform::uuid::Uuid user_id;
  std::string cookie;        // 43 characters of the token alphabet
  std::uint64_t expires = 0;      // Unix seconds
  std::uint64_t renew_until = 0;  // Unix seconds
  bool operator==(const Session&) const = default;
};

struct Saved {
  std::string device_id;
  std::optional<Session> session;
  std::optional<Gateway> gateway;
  std::optional<platform::uuid::Uuid> gateway_owner;

  // The stored JSON: device_id required, the other keys optional (null or absent is none),
  // unknown keys ignored. nullopt when unreadable; the device-id rule is checked by `load`.
  static std::optional<Saved> read(std::string_view text);
  // Compact JSON with the four keys always present, in declaration order.
  std::string write() const;

  // Puts a new session into the record; a key owned by another account is dropped with it.
  void accept_session(Session session);
};

// The body of an authorization-center reply that carries a session.
struct NativeReply {
  bool ok = false;
  platform::uuid::Uuid user_id;
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> renew_expires_in;
  static std::optional<NativeReply> read(std::string_view text);
};

// One configuration's item in the credential store.
struct KeychainEntry {
  platform::secret::Store* store = nullptr;
  std::string service;
  std::string account;
};

// The stored record, or a fresh one (the legacy device id, else a new UUID) that is not written.
Result<Saved> load(KeychainEntry& entry, const std::optional<std::string>& legacy_device_id);
// Writes the whole record; on failure the item keeps what it held.
Result<void> save(KeychainEntry& entry, const Saved& saved);

}  // namespace auth
