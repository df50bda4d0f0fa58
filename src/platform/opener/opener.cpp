#include "platform/opener/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <pthread.h>
#include <signal.h>

#include "platform/process/session_signals.h"

namespace platform::opener {

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// What the user opens (a browser, a file manager) is the user's program and ends as the session
// ends it: it starts with the signals that end a session unblocked, though the main thread keeps
// them from WebKit's processes (platform::gtk::keep_session_signals_from_webkit_processes). Only
// this thread's mask changes, for the span of the launch.
class SessionSignalsDelivered {
 public:
  SessionSignalsDelivered() {
    const sigset_t set = process::session_ending_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, &previous_);
  }
  ~SessionSignalsDelivered() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SessionSignalsDelivered(const SessionSignalsDelivered&) = delete;
  SessionSignalsDelivered& operator=(const SessionSignalsDelivered&) = delete;

 private:
  sigset_t previous_;
};

Error take(const char* what, GError* error) {
  std::string detail = what;
  if (error && error->message) detail += std::string(": ") + error->message;
  if (error) g_error_free(error);
  return Error{std::move(detail)};
}

}  // namespace

Result<void, Error> open_default(std::string_view address) {
  if (address.empty() || has_nul(address)) return err(Error{"invalid address"});
  const std::string uri(address);
  GError* error = nullptr;
  const SessionSignalsDelivered delivered;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return err(take("no handler started", error));
  return {};
}

Result<void, Error> open_with(std::string_view desktop_id, std::string_view address) {
  if (desktop_id.empty() || has_nul(desktop_id)) return err(Error{"invalid desktop entry"});
  if (address.empty() || has_nul(address)) return err(Error{"invalid address"});
  const std::string id(desktop_id);
  const std::string uri(address);
  GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
  if (!info) return err(Error{"desktop entry not installed"});
  GList uris{};
  uris.data = const_cast<char*>(uri.c_str());
  GError* error = nullptr;
  const SessionSignalsDelivered delivered;
  const gboolean ok = g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error);
  g_object_unref(info);
  if (!ok) return err(take("the application did not start", error));
  return {};
}

}  // namespace platform::opener
