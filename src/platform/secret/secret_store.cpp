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

// The objects of a call (items, or the collections of hiding_collections), released with it.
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

// A call the service has not answered by then fails. A store that waits for a dialog of its own
// before it answers a search (a password manager asking to open its database) would otherwise
// hold the start for D-Bus's 25 seconds, its dialog perhaps never seen. The desktop's unlock
// prompt is waited for without a bound: it is on the screen, and the user may take their time.
constexpr int kAnswerBound = 5000;  // milliseconds

void bound_answers(gpointer proxy) { g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), kAnswerBound); }

// A connection to the service of its own for each call, not libsecret's shared one: that one
// keeps the session it opened and the daemon it found, so after the daemon is restarted (it
// crashed, or the user's login started a new one) every later call of the process would fail.
// The transfer session is opened by the first call that carries a secret, under the bound.
std::unique_ptr<SecretService, Unref> open_service(GError** error) {
  std::unique_ptr<SecretService, Unref> service(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, error));
  if (service) bound_answers(service.get());
  return service;
}

Error from_gerror(const char* what, GError* error) {
  // GLib's message names the D-Bus failure, never the secret.
  std::string detail = what;
  if (error && error->message) detail += std::string(": ") + error->message;
  if (error) g_error_free(error);
  return Error{std::move(detail)};
}

// The collections that are locked and list no items: a store that shows nothing of a locked
// collection (a password manager's, while its database is closed) answers a search with no items
// even where ours is inside. gnome-keyring lists the items of a locked collection and finds them
// in a search, so where it lists some, an empty answer is the truth.
Result<Items, Error> hiding_collections(SecretService* secrets) {
  GError* error = nullptr;
  if (!secret_service_load_collections_sync(secrets, nullptr, &error) || error) {
    return err(from_gerror("cannot list the collections", error));
  }
  Items hiding(secret_service_get_collections(secrets));
  for (GList* at = hiding.list; at;) {
    GList* next = at->next;
    SecretCollection* collection = SECRET_COLLECTION(at->data);
    GVariant* items = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(collection), "Items");
    const bool lists_items = items && g_variant_n_children(items) > 0;
    if (items) g_variant_unref(items);
    if (!secret_collection_get_locked(collection) || lists_items) {
      g_object_unref(at->data);
      hiding.list = g_list_delete_link(hiding.list, at);
    }
    at = next;
  }
  return hiding;
}

// Asks the service to unlock `objects` (items or collections); this may bring the desktop's unlock
// prompt. One that stays locked (the prompt dismissed, or no prompter to ask) is a failure.
Result<void, Error> unlock(SecretService* secrets, GList* objects) {
  GError* error = nullptr;
  Items unlocked(nullptr);
  secret_service_unlock_sync(secrets, objects, nullptr, &unlocked.list, &error);
  if (error) return err(from_gerror("cannot unlock the credentials", error));
  if (g_list_length(unlocked.list) < g_list_length(objects)) {
    return err(Error{"the credentials are locked and were not unlocked"});
  }
  return {};
}

// The item of ours that reads and writes both take, among the unlocked ones a search found: the
// one in the default collection where there is one there, else the first the service listed.
// Items of an earlier run may lie in several collections (the default moved to another keyring
// or wallet since); the others are left as they are.
Result<SecretItem*, Error> choose(SecretService* secrets, const Items& items) {
  SecretItem* first = items.first_unlocked();
  if (!first) return static_cast<SecretItem*>(nullptr);
  int unlocked = 0;
  for (GList* at = items.list; at; at = at->next) unlocked += !secret_item_get_locked(SECRET_ITEM(at->data));
  if (unlocked == 1) return first;
  GError* error = nullptr;
  std::unique_ptr<SecretCollection, Unref> preferred(secret_collection_for_alias_sync(
      secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) return err(from_gerror("cannot find the default collection", error));
  if (!preferred) return first;
  const std::string inside = std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(preferred.get()))) + "/";
  for (GList* at = items.list; at; at = at->next) {
    SecretItem* item = SECRET_ITEM(at->data);
    if (!secret_item_get_locked(item) &&
        g_str_has_prefix(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), inside.c_str())) {
      return item;
    }
  }
  return first;
}

// The item a search found, unlocked, with the search that owns it; `item` is null when the store
// holds none (which it can tell only with nothing of it locked).
struct Found {
  Items items{nullptr};
  SecretItem* item = nullptr;
};

// libsecret's one-call lookup unlocks on the way and answers "no item", without an error, when
// the only matching item stays locked (the unlock prompt dismissed, or no prompter to ask): a
// locked keyring would read as a user who never signed in, and the next sign-in would store a new
// record over the one it could not read. So the search looks without unlocking, where locked
// items are listed too, and only then asks for the unlock: an item that stays locked is a failure.
//
// gnome-keyring does not match the schema name ("xdg:schema") of the items of a collection it
// loaded from disk while that is locked, as after a restart of the daemon: those items are found
// by their attributes alone. Which of them is ours shows once they are unlocked. A store that
// hides a locked collection's items altogether has that collection unlocked before "no item" is
// believed.
Result<Found, Error> find(SecretService* secrets, Attributes& attributes) {
  GError* error = nullptr;
  auto search = [&](bool by_attributes) {
    Items found(secret_service_search_sync(secrets, schema(by_attributes), attributes.table,
                                           SECRET_SEARCH_ALL, nullptr, &error));
    for (GList* at = found.list; at; at = at->next) bound_answers(at->data);
    return found;
  };

  Items items = search(false);
  if (error) return err(from_gerror("cannot search the credentials", error));
  if (!items.first_unlocked()) {
    Items locked = items.list ? std::move(items) : search(true);
    if (error) return err(from_gerror("cannot search the credentials", error));
    locked.drop_unlocked();  // unlocked items found by their attributes alone are another program's
    if (!locked.list) {
      auto hiding = hiding_collections(secrets);
      if (!hiding) return err(std::move(hiding).error());
      if (!hiding->list) return Found{};
      locked = std::move(hiding).value();
    }
    if (auto opened = unlock(secrets, locked.list); !opened) return err(std::move(opened).error());
    // Searched again: the proxies of the first search still describe the items as they were.
    items = search(false);
    if (error) return err(from_gerror("cannot search the credentials", error));
  }
  auto chosen = choose(secrets, items);
  if (!chosen) return err(std::move(chosen).error());
  return Found{std::move(items), *chosen};
}

// A connection of its own and what `find` found through it.
struct Located {
  std::unique_ptr<SecretService, Unref> secrets;
  Found found;
};

Result<Located, Error> locate(Attributes& attributes) {
  GError* error = nullptr;
  auto secrets = open_service(&error);
  if (!secrets) return err(from_gerror("cannot reach the Secret Service", error));
  auto found = find(secrets.get(), attributes);
  if (!found) return err(std::move(found).error());
  return Located{std::move(secrets), std::move(found).value()};
}

}  // namespace

Result<std::optional<std::string>, Error> SecretServiceStore::read(std::string_view service,
                                                                   std::string_view account) {
  if (has_nul(service) || has_nul(account)) return err(Error{"invalid item name"});
  Attributes attributes(service, account);
  auto located = locate(attributes);
  if (!located) return err(std::move(located).error());
  SecretItem* item = located->found.item;
  if (!item) return std::optional<std::string>{};
  GError* error = nullptr;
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

// The value goes where a read finds it, whichever collection that is: a write into the default
// collection alone would start a second item beside one in another collection (the default moved
// since), which reads would never see. A store that cannot be read is not written either, so a
// record that could not be seen is never replaced.
Result<void, Error> SecretServiceStore::write(std::string_view service, std::string_view account,
                                              std::string_view value) {
  if (has_nul(service) || has_nul(account)) return err(Error{"invalid item name"});
  Attributes attributes(service, account);
  auto located = locate(attributes);
  if (!located) return err(std::move(located).error());
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean ok = FALSE;
  if (SecretItem* item = located->found.item) {
    ok = secret_item_set_secret_sync(item, secret, nullptr, &error);
  } else {
    const std::string label = attributes.service + " (" + attributes.account + ")";
    ok = secret_service_store_sync(located->secrets.get(), schema(), attributes.table,
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error);
  }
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
