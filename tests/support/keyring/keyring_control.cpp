// keyring-control lock|unlock|restart|create NAME|default NAME
//
// Puts the private Secret Service of with-keyring.sh into the states a user's keyring meets:
//   lock     locks the login collection (org.freedesktop.Secret.Service.Lock), as a screen lock or
//            the user's "Lock" does;
//   unlock   unlocks it with its password, as the user typing it into the desktop's prompt would;
//   restart  replaces the daemon by a new one that was given no password, as after a crash of the
//            daemon or a login without the keyring's password: the login collection is locked
//            and no prompt comes where there is no display to show it.
//   create   adds a second keyring, unlocked, labelled NAME (at .../collection/NAME), as Seahorse's
//            "New keyring" does, without its password prompt;
//   default  makes the keyring at .../collection/NAME the default one (SetAlias "default"), as
//            Seahorse's "Set as default" or a wallet chosen in KDE's settings does.
// The login collection's password is what with-keyring.sh gave: a lone newline.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kService = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

int fail(const char* what, GError* error) {
  std::fprintf(stderr, "keyring-control: %s: %s\n", what, error ? error->message : "failed");
  if (error) g_error_free(error);
  return 1;
}

GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args, GError** error) {
  return g_dbus_connection_call_sync(bus, kName, kService, interface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

int lock(GDBusConnection* bus) {
  const char* paths[] = {kLogin};
  GError* error = nullptr;
  GVariant* reply = call(bus, "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), &error);
  if (!reply) return fail("lock", error);
  g_variant_unref(reply);
  return 0;
}

// The keyrings' password (a lone newline) as a secret of a "plain" session of this connection.
GVariant* password(GDBusConnection* bus, GError** error) {
  GVariant* opened = call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), error);
  if (!opened) return nullptr;
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "\n", 1, 1), "text/plain");
  g_variant_unref(output);
  g_variant_unref(opened);
  return secret;
}

constexpr const char* kInternal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

int unlock(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* secret = password(bus, &error);
  if (!secret) return fail("open a session", error);
  GVariant* reply =
      call(bus, kInternal, "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, secret), &error);
  if (!reply) return fail("unlock", error);
  g_variant_unref(reply);
  return 0;
}

int create(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* secret = password(bus, &error);
  if (!secret) return fail("open a session", error);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(name));
  GVariant* reply = call(bus, kInternal, "CreateWithMasterPassword",
                         g_variant_new("(a{sv}@(oayays))", &properties, secret), &error);
  if (!reply) return fail("create", error);
  g_variant_unref(reply);
  return 0;
}

int make_default(GDBusConnection* bus, const char* name) {
  const std::string path = std::string(kService) + "/collection/" + name;
  GError* error = nullptr;
  GVariant* reply = call(bus, "org.freedesktop.Secret.Service", "SetAlias",
                         g_variant_new("(so)", "default", path.c_str()), &error);
  if (!reply) return fail("set the default alias", error);
  g_variant_unref(reply);
  return 0;
}

std::string owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kName),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return {};
  const char* name = nullptr;
  g_variant_get(reply, "(&s)", &name);
  std::string out = name;
  g_variant_unref(reply);
  return out;
}

int restart(GDBusConnection* bus) {
  const std::string before = owner(bus);
  // Waits for the name to pass to another owner: the bus's signal, not a poll.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Wait {
    std::string before;
    GMainLoop* loop;
  } wait{before, loop};
  const guint watch = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kName,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        g_variant_get(args, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (*new_owner != '\0' && w->before != new_owner) g_main_loop_quit(w->loop);
      },
      &wait, nullptr);
  const char* argv[] = {"gnome-keyring-daemon", "--replace", "--daemonize", "--components=secrets", nullptr};
  GError* error = nullptr;
  // No password on standard input: the new daemon leaves the login collection locked.
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                    nullptr, nullptr, nullptr, &error)) {
    return fail("start gnome-keyring-daemon", error);
  }
  if (owner(bus) == before) g_main_loop_run(loop);
  g_dbus_connection_signal_unsubscribe(bus, watch);
  g_main_loop_unref(loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: keyring-control lock|unlock|restart|create NAME|default NAME\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail("session bus", error);
  const std::string what = argv[1];
  int status = 2;
  if (what == "lock") status = lock(bus);
  if (what == "unlock") status = unlock(bus);
  if (what == "restart") status = restart(bus);
  if (what == "create" && argc == 3) status = create(bus, argv[2]);
  if (what == "default" && argc == 3) status = make_default(bus, argv[2]);
  g_object_unref(bus);
  return status;
}
