#include "platform/gtk/sandbox.h"

#include <cstdio>
#include <string>

namespace platform::gtk {
namespace {

// WebKitGTK starts these by their absolute paths, whatever PATH says: bubblewrap for each web
// process, and inside it the D-Bus proxy that gives the process the accessibility bus.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// Whether bubblewrap makes the namespaces a web process gets and runs the D-Bus proxy in them.
// Empty when it does; else what stands in the way, as bubblewrap or GLib says it.
std::string sandbox_fault() {
  const char* argv[] = {kBubblewrap, "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--ro-bind", "/", "/",
                        "--dev", "/dev", "--proc", "/proc", "--", kDbusProxy, "--version", nullptr};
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
