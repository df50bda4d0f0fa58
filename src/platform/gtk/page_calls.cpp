// Calls of the page interface (window.selvanShell): the permission check, the window operations
// and the commands, answered on the main thread.
#include <string>
#include <string_view>
#include <utility>

#include "platform/gtk/application.h"

namespace platform::gtk {

namespace {

void send_reply(WebKitUserMessage* message, bool ok, const std::string& payload) {
  gchar* valid = g_utf8_make_valid(payload.c_str(), static_cast<gssize>(payload.size()));
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new("reply", g_variant_new("(bs)", ok ? TRUE : FALSE, valid)));
  g_free(valid);
}

}  // namespace

void GtkApp::on_page_call(GtkWebViewImpl& view, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sssb)"))) {
    send_reply(message, false, "Malformed page call");
    return;
  }
  // The call is decided on the message's own bytes: a page's call of any size is copied here
  // only once it passed the check, and the check passes only names of the table.
  const char* name = nullptr;
  const char* args = nullptr;
  const char* frame = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&s&sb)", &name, &args, &frame, &main_frame);
  const std::string_view command = name;
  const PermissionRequest request{command, view.label(), view.window_label(), frame, main_frame != FALSE};
  if (!permitted(request)) {
    send_reply(message, false, refusal_text(command));
    return;
  }
  g_object_ref(message);
  // Answers go back on the main thread, whichever thread gives them.
  Responder responder(std::string(command), [message](bool ok, std::string payload) {
    MainLoop::instance().post([message, ok, payload = std::move(payload)] {
      send_reply(message, ok, payload);
      g_object_unref(message);
    });
  });
  auto window = find_window(view.window_label());
  const std::pair<std::string_view, ShellResult<void> (Window::*)()> operations[] = {
      {kWindowMinimize, &Window::minimize},
      {kWindowToggleMaximize, &Window::toggle_maximize},
      {kWindowClose, &Window::close},
      {kWindowStartDragging, &Window::start_dragging},
  };
  for (const auto& [op, fn] : operations) {
    if (command == op) {
      if (window == nullptr) {
        responder.reject("The window of this page no longer exists");
        return;
      }
      auto done = ((*window).*fn)();
      if (done) {
        responder.resolve("null");
      } else {
        responder.reject(done.error().message);
      }
      return;
    }
  }
  Invocation call{std::string(command),
                  args,
                  Caller{view.label(), view.window_label(), frame, main_frame != FALSE},
                  view.shared_from_this(),
                  window,
                  std::move(responder)};
  const bool taken = builder_.commands && builder_.commands(call);
  if (!taken) {
    call.responder.reject(not_found_text(call.command));
  }
}

}  // namespace platform::gtk
