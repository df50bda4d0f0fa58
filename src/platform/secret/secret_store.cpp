#include "platform/secret/secret_store.h"

#include <libsecret/secret.h>

namespace platform::secret {

namespace {

const SecretSchema* schema() {
  // SECRET_SCHEMA_NONE: items are matched by these attributes and the schema name, so an item
  // of another program with the same attribute names is never read or replaced.
  static const SecretSchema kSchema = {
      SecretServiceStore::kSchemaName,
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Owns the attribute table; the strings live as long as it does.
struct Attributes {
  std::string service;
  std::string account;
  GHashTable* table;
  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

Error from_gerror(const char* what, GError* error) {
  // GLib's message names the D-Bus failure, never the secret.
  std::string detail = what;
  if (error && error->message) detail += std::string(": ") + error->message;
  if (error) g_error_free(error);
  return Error{std::move(detail)};
}

}  // namespace

Result<std::optional<std::string>, Error> SecretServiceStore::read(std::string_view service,
                                                                   std::string_view account) {
  if (has_nul(service) || has_nul(account)) return err(Error{"invalid item name"});
  Attributes attributes(service, account);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookupv_binary_sync(schema(), attributes.table, nullptr, &error);
  if (error) return err(from_gerror("cannot read the credential", error));
  if (!value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>{std::move(out)};
}

Result<void, Error> SecretServiceStore::write(std::string_view service, std::string_view account,
                                              std::string_view value) {
  if (has_nul(service) || has_nul(account)) return err(Error{"invalid item name"});
  Attributes attributes(service, account);
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
  const std::string label = attributes.service + " (" + attributes.account + ")";
  GError* error = nullptr;
  // Replaces the value of an item with the same attributes instead of adding a second one.
  const gboolean ok = secret_password_storev_binary_sync(
      schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error);
  secret_value_unref(secret);
  if (!ok || error) return err(from_gerror("cannot store the credential", error));
  return {};
}

Result<std::optional<std::string>, Error> MemoryStore::read(std::string_view service,
                                                            std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return err(Error{"reads fail"});
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Result<void, Error> MemoryStore::write(std::string_view service, std::string_view account,
                                       std::string_view value) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return err(Error{"writes fail"});
  items_[{std::string(service), std::string(account)}] = std::string(value);
  ++writes_;
  return {};
}

void MemoryStore::fail_reads(bool fail) {
  std::lock_guard lock(mutex_);
  fail_reads_ = fail;
}

void MemoryStore::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

void MemoryStore::seed(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  items_[{std::string(service), std::string(account)}] = std::string(value);
}

std::optional<std::string> MemoryStore::peek(std::string_view service,
                                             std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int MemoryStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace platform::secret
