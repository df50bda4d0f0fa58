// The credential store: one secret per (service, account), kept by the desktop's Secret Service.
//
// Items are read and written, never deleted: a write creates the item or replaces its value.
// Values are bytes and round-trip exactly, text or not. Calls block (the sign-in thread makes
// them, never the main thread). Error texts never carry the value.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace platform::secret {

struct Error {
  // What failed, for a developer; never the secret, and never shown to the user.
  std::string detail;
};

class Store {
 public:
  virtual ~Store() = default;
  // The item's value; std::nullopt when no such item exists (which is not a failure).
  virtual Result<std::optional<std::string>, Error> read(std::string_view service,
                                                         std::string_view account) = 0;
  // Creates the item or replaces its value. On failure the item keeps what it held.
  virtual Result<void, Error> write(std::string_view service, std::string_view account,
                                    std::string_view value) = 0;
};

// The Secret Service (libsecret), schema "ru.selvan.desktop.Credential" with the string attributes
// "service" and "account"; the value is stored with the content type "application/octet-stream".
// An item is created in the default collection; an existing one is read and replaced wherever it
// lies. Of several items of one name, both take the one in the default collection, else the first
// the service lists. A store that cannot be searched, or keeps locked what may hold the item (a
// dismissed unlock prompt, no answer within a few seconds), fails both calls: it never reads as
// holding no item, and nothing is written over what could not be read.
class SecretServiceStore final : public Store {
 public:
  static constexpr const char* kSchemaName = "ru.selvan.desktop.Credential";

  Result<std::optional<std::string>, Error> read(std::string_view service,
                                                 std::string_view account) override;
  Result<void, Error> write(std::string_view service, std::string_view account,
                            std::string_view value) override;
};

// An in-memory store for unit tests; can be told to fail reads or writes. Thread-safe.
class MemoryStore final : public Store {
 public:
  Result<std::optional<std::string>, Error> read(std::string_view service,
                                                 std::string_view account) override;
  Result<void, Error> write(std::string_view service, std::string_view account,
                            std::string_view value) override;

  void fail_reads(bool fail);
  void fail_writes(bool fail);
  // Puts a value in place without counting as a write (a fixture of an earlier run).
  void seed(std::string_view service, std::string_view account, std::string_view value);
  // The value as stored, for assertions; std::nullopt when absent.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  int writes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  int writes_ = 0;
};

}  // namespace platform::secret
