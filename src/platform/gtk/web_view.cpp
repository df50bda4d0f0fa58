#include "platform/gtk/web_view.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/gtk/application.h"
#include "platform/gtk/downloads.h"
#include "platform/gtk/input.h"
#include "platform/gtk/main_frame.h"
#include "platform/gtk/script_dialogs.h"
#include "platform/gtk/web_process.h"
#include "platform/gtk/window.h"
#include "platform/text/ascii.h"
#include "platform/url/url.h"

namespace platform::gtk {

namespace {

// Which frame a navigation is for: WebKitGTK 2.50 does not say when it asks about a navigation
// action; its response decision does. What it asks for each kind of address, as measured:
// - http:, https:, data:, blob:: a navigation decision, then a response decision that tells the
//   main frame's document from a sub-frame's. A redirect comes back as a navigation decision of
//   its own, and the response decision is the final address's.
// - about:blank, about:srcdoc: a navigation decision only, alike in a sub-frame and in the main
//   frame, where either commits an empty document of an opaque origin.
// - javascript:: no decision at all.
// By the response the request has gone out, so the main frame's documents are held before that by
// the view's gate, a content rule list the engine applies to every top-frame document request,
// redirects included (main_frame.h). These addresses therefore go on for every frame at the
// navigation decision: a sub-frame loads whatever it asks, and the hook is asked about the main
// frame's document once, at its response, or after the gate stopped it; an about: address the
// main frame commits is undone when it commits. A history step that the page cache serves asks the
// navigation decision only, but it brings the main frame back to a document that was let through
// when it was loaded.
constexpr std::string_view kDecidedLater[] = {"http", "https", "data", "blob", "about"};

bool decided_later(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = address.substr(0, colon);
  return std::any_of(std::begin(kDecidedLater), std::end(kDecidedLater),
                     [scheme](std::string_view known) { return platform::text::equal_ignoring_ascii_case(scheme, known); });
}

// A navigation of any frame of the view: true lets it go on. Addresses answered without a
// response (file:, a custom scheme) are put to the hook here, and its refusal holds for every frame.
bool decide_frame_navigation(GtkWebViewImpl& impl, const std::string& address) {
  return decided_later(address) || impl.decide_navigation(address);
}

// A response: false refuses it. Only the main frame's document is put to the hook.
bool decide_response(GtkWebViewImpl& impl, WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return true;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  return impl.decide_navigation(uri != nullptr ? uri : "");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<GtkWebViewImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (decide_response(*impl, WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;  // WebKit's own handling
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri != nullptr ? uri : "";
  bool allow = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && announced_outside_gate(*impl, address)) {
    // The main frame said it is going there: refused here, the page's running loads go on, and
    // the hook hears of it once, as it would have after the gate stopped the request.
    allow = impl->decide_navigation(address);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    allow = decide_frame_navigation(*impl, address);
    const auto& gate = impl->spec().main_frame_gate;
    if (allow && gate && webkit_navigation_action_is_redirect(action) && !gate->passes(address)) {
      impl->main_frame.redirect_outside = address;
    }
  } else {
    allow = impl->decide_new_window(address);
    impl->new_window_decided = allow;
  }
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

bool of_page_origin(WebKitWebView* view, const char* address) {
  const char* page_address = webkit_web_view_get_uri(view);
  if (page_address == nullptr || address == nullptr) return false;
  const auto page = platform::url::Url::parse(page_address);
  const auto other = platform::url::Url::parse(address);
  return page && other && !page->origin().is_opaque() && page->origin().is_same_origin(other->origin());
}

double page_zoom_of(WebKitWebView* view) {
  // WebKitGTK draws every page at its zoom level times the screen's font resolution over 96 dpi
  // (the desktop's Xft/DPI, which its text scaling sets, and GDK_DPI_SCALE), and reports only the
  // zoom level: at 144 dpi a page at zoom level 1 is drawn 1.5 times as large. The window scale
  // (GDK_SCALE) is not part of it: it maps logical pixels to the screen's.
  const double resolution = gdk_screen_get_resolution(gtk_widget_get_screen(GTK_WIDGET(view)));
  const double zoom = webkit_web_view_get_zoom_level(view) * (resolution > 0 ? resolution / 96.0 : 1.0);
  return zoom > 0 && std::isfinite(zoom) ? zoom : 1.0;
}

void GtkWebViewImpl::create(WebKitWebContext* context, bool automation, bool developer_extras,
                            Compositing compositing) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  hold_main_frame(content);
  for (const std::string& source : spec_.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, developer_extras ? TRUE : FALSE);
  // Every request for a new window, scripted ones included, is put to the new-window hook instead
  // of WebKit's own pop-up rule; the hook refuses unless the view's owner said otherwise, and no
  // window is ever created ("create" answers none).
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (spec_.main_frame_gate) announce_navigations(settings);
  switch (compositing) {
    case Compositing::WebKitDefault:
      break;
    case Compositing::Off:
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      break;
  }
  // No related view: each view gets a web process of its own, so the shell page, the only page
  // whose commands are obeyed, never shares a process with a pane's page.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  view_ = view;
  gtk_widget_set_name(GTK_WIDGET(view), spec_.label.c_str());
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view_));
  watch_input(view);
  // The widget keeps this object alive for as long as it exists, so signal handlers can use it.
  g_object_set_data_full(G_OBJECT(view), kImplKey, new std::shared_ptr<GtkWebViewImpl>(shared_from_this()),
                         [](gpointer p) { delete static_cast<std::shared_ptr<GtkWebViewImpl>*>(p); });
  // Before the policy handler: it looks at every response decision, whatever that one answers.
  note_download_frames(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  if (spec_.main_frame_gate) watch_main_frame(view, *this);
  show_script_dialogs(view);
  ask_sign_in_for_own_origin_only(view);
  // window.open() comes here without a policy decision; a link with a new-window target comes here
  // after one. Either way no second window is made: the shell has one window.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                     auto* impl = static_cast<GtkWebViewImpl*>(data);
                     if (impl->new_window_decided) {
                       impl->new_window_decided = false;
                       return nullptr;
                     }
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     impl->decide_new_window(uri != nullptr ? uri : "");
                     return nullptr;
                   }),
                   this);
  g_signal_connect(view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                     auto* impl = static_cast<GtkWebViewImpl*>(data);
                     const char* name = webkit_user_message_get_name(message);
                     if (g_strcmp0(name, "main-frame-navigates") == 0) {
                       GVariant* params = webkit_user_message_get_parameters(message);
                       if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(st)"))) {
                         const char* start = nullptr;
                         guint64 length = 0;
                         g_variant_get(params, "(&st)", &start, &length);
                         note_announced(*impl, start, length);
                       }
                       return TRUE;
                     }
                     if (g_strcmp0(name, "invoke") != 0) return FALSE;
                     impl->app_->on_page_call(*impl, message);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer data) {
                     // window.close() of the shell page (or WebDriver ending its session) closes the
                     // window; a pane's page cannot close the pane. It is the window operation
                     // "close" asked by the page now loaded, so it passes the same check first.
                     auto* impl = static_cast<GtkWebViewImpl*>(data);
                     if (!impl->own()) return;
                     const char* uri = webkit_web_view_get_uri(v);
                     PermissionRequest request;
                     request.command = kWindowClose;
                     request.webview_label = impl->label();
                     request.window_label = impl->window_label();
                     request.frame_url = uri != nullptr ? uri : "";
                     if (!impl->app_->permitted(request)) return;
                     if (auto window = impl->app_->find_window(impl->window_label())) {
                       gtk_window_close(window->gtk_window());
                     }
                   }),
                   this);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<GtkWebViewImpl*>(data);
                     if (auto window = impl->app_->find_window(impl->window_label())) {
                       window->forget_webview(impl->label());
                     }
                   }),
                   this);
  asked_url_ = spec_.url;
  // The widget keeps this object alive, so the view's own signal may read it.
  load_again_when_web_process_ends(view, spec_.label, [this] { return asked_url_; });
}

void GtkWebViewImpl::hold_main_frame(WebKitUserContentManager* content) {
  if (!spec_.main_frame_gate) {
    main_frame.gate_held = true;
    return;
  }
  // Without a folder WebKit can name, the gate cannot be made (the start-up said why once).
  if (!app_->rules_dir()) return;
  const std::string store = app_->rules_dir()->string();
  // Nothing loads until the gate holds; a gate that cannot be made leaves the view empty.
  std::weak_ptr<GtkWebViewImpl> weak = weak_from_this();
  install_gate(content, store, spec_.label, *spec_.main_frame_gate, [weak](bool held) {
    auto self = weak.lock();
    if (!self || !held || self->view_ == nullptr) return;
    self->main_frame.gate_held = true;
    if (!self->main_frame.pending.empty()) self->load(std::exchange(self->main_frame.pending, std::string()));
  });
}

void GtkWebViewImpl::load(const std::string& url) {
  if (!main_frame.gate_held) {
    main_frame.pending = url;
    return;
  }
  if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
}

ShellResult<void> GtkWebViewImpl::set_bounds(const LogicalRect& bounds) {
  return MainLoop::instance().call<void>([self = shared_from_this(), bounds]() -> ShellResult<void> {
    if (self->view_ == nullptr) return platform::err(gone("the web view " + self->label()));
    self->bounds_ = bounds;
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(self->view_))) {
      gtk_widget_queue_resize(parent);
    }
    return {};
  });
}

ShellResult<void> GtkWebViewImpl::set_cookie(const Cookie& cookie) {
  return MainLoop::instance().await<void>([self = shared_from_this(), cookie](auto done) {
    if (self->view_ == nullptr) {
      done(platform::err(gone("the web view " + self->label())));
      return;
    }
    WebKitWebContext* context = webkit_web_view_get_context(self->view_);
    WebKitCookieManager* manager =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
    // A session cookie: max-age -1 gives no expiry.
    SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                    cookie.path.c_str(), -1);
    soup_cookie_set_secure(c, cookie.secure ? TRUE : FALSE);
    soup_cookie_set_http_only(c, cookie.http_only ? TRUE : FALSE);
    switch (cookie.same_site) {
      case SameSite::None:
        soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_NONE);
        break;
      case SameSite::Lax:
        soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_LAX);
        break;
      case SameSite::Strict:
        soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_STRICT);
        break;
    }
    auto* pending = new std::function<void(ShellResult<void>)>(std::move(done));
    webkit_cookie_manager_add_cookie(
        manager, c, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(ShellResult<void>)>> finish(
              static_cast<std::function<void(ShellResult<void>)>*>(data));
          GError* error = nullptr;
          if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
            (*finish)(ShellResult<void>());
          } else {
            (*finish)(platform::err(ShellError{error != nullptr ? error->message : "the cookie was not stored"}));
          }
          g_clear_error(&error);
        },
        pending);
    soup_cookie_free(c);
  });
}

ShellResult<void> GtkWebViewImpl::close() {
  return MainLoop::instance().call<void>([self = shared_from_this()]() -> ShellResult<void> {
    if (self->view_ == nullptr) return platform::err(gone("the web view " + self->label()));
    if (self->own_) return platform::err(ShellError{"the window's own web view closes with the window"});
    gtk_widget_destroy(GTK_WIDGET(self->view_));
    return {};
  });
}

}  // namespace platform::gtk
