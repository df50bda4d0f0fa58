#include "platform/secret/secret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace platform::secret {

namespace {

// SECRET_SCHEMA_NONE: items are matched by these attributes and the schema name, so an item of
// another program with the same attribute names is never read or replaced. `by_attributes` leaves
// the name out (SECRET_SCHEMA_DONT_MATCH_NAME), for the one search that needs it (see read).
const SecretSchema* schema(bool by_attributes = false) {
  static const SecretSchema kSchema = {
      SecretServiceStore::kSchemaName,
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  static const SecretSchema kAttributesOnly = {
      SecretServiceStore::kSchemaName,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return by_attributes ? &kAttributesOnly : &kSchema;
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

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// The items of a search, released with it.
struct Items {
  GList* list;
  explicit Items(GList* found) : list(found) {}
  ~Items() { g_list_free_full(list, g_object_unref); }
  Items(Items&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  Items& operator=(Items&& other) noexcept {
    std::swap(list, other.list);
    return *this;
  }
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  void drop_unlocked() {
    for (GList* at = list; at;) {
      GList* next = at->next;
      if (!secret_item_get_locked(SECRET_ITEM(at->data))) {
        g_object_unref(at->data);
        list = g_list_delete_link(list, at);
      }
      at = next;
    }
  }
  SecretItem* first_unlocked() const {
    for (GList* at = list; at; at = at->next) {
      if (!secret_item_get_locked(SECRET_ITEM(at->data))) return SECRET_ITEM(at->data);
    }
    return nullptr;
  }
};

// A connection to the service of its own for each call, not libsecret's shared one: that one
// keeps the session it opened and the daemon it found, so after the daemon is restarted (it
// crashed, or the user's login started a new one) every later call of the process would fail.
std::unique_ptr<SecretService, Unref> open_service(GError** error) {
  return std::unique_ptr<SecretService, Unref>(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error));
}

Error from_gerror(const char* what, GError* error) {
  // GLib's message names the D-Bus failure, never the secret.
  std::string detail = what;
  if (error && error->message) detail += std::string(": ") + error->message;
  if (error) g_error_free(error);
  return Error{std::move(detail)};
}

}  // namespace

// libsecret's one-call lookup unlocks on the way and answers "no item", without an error, when
// the only matching item stays locked (the unlock prompt dismissed, or no prompter to ask): a
// locked keyring would read as a user who never signed in, and the next sign-in would store a new
// record over the one it could not read. So the search looks without unlocking, where locked
// items are listed too, and only then asks for the unlock: an item that stays locked is a failure.
//
// gnome-keyring does not match the schema name ("xdg:schema") of the items of a collection it
// loaded from disk while that is locked, as after a restart of the daemon: those items are found
// by their attributes alone. Which of them is ours shows once they are unlocked.
Result<std::optional<std::string>, Error> SecretServiceStore::read(std::string_view service,
                                                                   std::string_view account) {
  if (has_nul(service) || has_nul(account)) return err(Error{"invalid item name"});
  Attributes attributes(service, account);
  GError* error = nullptr;
  auto secrets = open_service(&error);
  if (!secrets) return err(from_gerror("cannot reach the Secret Service", error));
  auto search = [&](bool by_attributes) {
    return Items(secret_service_search_sync(secrets.get(), schema(by_attributes), attributes.table, SECRET_SEARCH_ALL,
                                            nullptr, &error));
  };

  Items items = search(false);
  if (error) return err(from_gerror("cannot search the credentials", error));
  if (!items.first_unlocked()) {
    Items locked = items.list ? std::move(items) : search(true);
    if (error) return err(from_gerror("cannot search the credentials", error));
    locked.drop_unlocked();  // unlocked items found by their attributes alone are another program's
    if (!locked.list) return std::optional<std::string>{};
    // This may bring the desktop's unlock prompt.
    Items unlocked(nullptr);
    secret_service_unlock_sync(secrets.get(), locked.list, nullptr, &unlocked.list, &error);
    if (error) return err(from_gerror("cannot unlock the credential", error));
    if (!unlocked.list) return err(Error{"the credential is locked and was not unlocked"});
    // Searched again: the proxies of the first search still describe the items as they were.
    items = search(false);
    if (error) return err(from_gerror("cannot search the credentials", error));
  }
  SecretItem* item = items.first_unlocked();
  if (!item) return std::optional<std::string>{};
  if (!secret_item_load_secret_sync(item, nullptr, &error) || error) {
    return err(from_gerror("cannot read the credential", error));
  }
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return err(Error{"the credential has no readable value"});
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
  auto secrets = open_service(&error);
  if (!secrets) {
    secret_value_unref(secret);
    return err(from_gerror("cannot reach the Secret Service", error));
  }
  // Replaces the value of an item with the same attributes instead of adding a second one.
  const gboolean ok = secret_service_store_sync(secrets.get(), schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), secret, nullptr, &error);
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
