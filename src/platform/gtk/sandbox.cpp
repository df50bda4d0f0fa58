#include "platform/gtk/sandbox.h"

#include <sys/un.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace platform::gtk {
namespace {

// WebKitGTK starts these by their absolute paths, whatever PATH says: bubblewrap for each web
// process, and inside it the D-Bus proxy that gives the process the accessibility bus.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";
// The longest socket path WebKit gives the proxy, below the user's runtime folder (the cache
// folder where XDG_RUNTIME_DIR is not set): a longer one does not fit in a Unix socket address,
// and the proxy then fails to start, which ends the program.
constexpr std::string_view kProxySocket = "/webkitgtk/a11y-proxy-XXXXXX";

// Whether bubblewrap can make a namespace here, and the D-Bus proxy is there to run in it. Empty
// when so; else what stands in the way, as GLib or bubblewrap says it. A mount namespace is the
// least bubblewrap makes: without the right to make namespaces (no CAP_SYS_ADMIN, user
// namespaces refused) it fails as the first web process would, for a fraction of its cost.
std::string sandbox_fault() {
  if (!g_file_test(kDbusProxy, G_FILE_TEST_IS_EXECUTABLE)) return std::string(kDbusProxy) + " cannot run";
  const std::string runtime = g_get_user_runtime_dir();
  if (runtime.size() + kProxySocket.size() >= sizeof(sockaddr_un::sun_path)) {
    return "the runtime folder " + runtime + " is too long a path for the sandbox's sockets";
  }
  const char* argv[] = {kBubblewrap, "--ro-bind", "/", "/", "--", "/bin/true", nullptr};
  gchar* err_text = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_CLOEXEC_PIPES), nullptr, nullptr,
                    nullptr, &err_text, &status, &error)) {
    std::string fault = error->message;
    g_error_free(error);
    return fault;
  }
  std::string fault;
  if (!g_spawn_check_wait_status(status, &error)) {
    fault = err_text != nullptr && err_text[0] != '\0' ? err_text : error->message;
    g_error_free(error);
    while (!fault.empty() && (fault.back() == '\n' || fault.back() == ' ')) fault.pop_back();
  }
  g_free(err_text);
  return fault;
}

}  // namespace

void confine_web_processes(WebKitWebContext* context) {
  if (const std::string fault = sandbox_fault(); !fault.empty()) {
    std::fprintf(stderr, "the web pages run without WebKit's sandbox, which cannot run here: %s\n", fault.c_str());
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace platform::gtk
