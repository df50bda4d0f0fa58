// A web view of the window: the shell page or a pane, a WebKitWebView behind the seam's WebView.
#pragma once

#include <webkit2/webkit2.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/internal.h"
#include "platform/gtk/main_frame.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/rendering.h"

namespace platform::gtk {

// Whether `address` is of the origin of the page the view shows, an origin that is not opaque.
bool of_page_origin(WebKitWebView* view, const char* address);

// Main thread: how many logical pixels one CSS pixel of the view's page takes on screen.
double page_zoom_of(WebKitWebView* view);

class GtkWebViewImpl : public WebView, public std::enable_shared_from_this<GtkWebViewImpl> {
 public:
  GtkWebViewImpl(GtkApp* app, WebViewSpec spec, std::string window_label, bool own)
      : app_(app), spec_(std::move(spec)), window_label_(std::move(window_label)), own_(own), bounds_(spec_.bounds) {}
  ~GtkWebViewImpl() override {
    // The script belongs to the main thread; a last owner elsewhere hands it over.
    if (start_script_ == nullptr) return;
    if (MainLoop::instance().on_main_thread()) {
      webkit_user_script_unref(start_script_);
    } else {
      MainLoop::instance().post([script = start_script_] { webkit_user_script_unref(script); });
    }
  }

  const std::string& label() const override { return spec_.label; }
  const std::string& window_label() const { return window_label_; }
  bool own() const { return own_; }
  WebKitWebView* view() const { return view_; }
  const LogicalRect& bounds() const { return bounds_; }
  const WebViewSpec& spec() const { return spec_; }

  // Main thread: makes the widget and ties this object's life to it.
  void create(WebKitWebContext* context, bool automation, bool developer_extras, Compositing compositing);

  ShellResult<std::string> url() override {
    return MainLoop::instance().call<std::string>([self = shared_from_this()]() -> ShellResult<std::string> {
      if (self->view_ == nullptr) return platform::err(gone("the web view " + self->label()));
      const char* uri = webkit_web_view_get_uri(self->view_);
      return std::string(uri != nullptr ? uri : "");
    });
  }

  ShellResult<void> navigate(const std::string& url) override {
    return run([self = shared_from_this(), url](WebKitWebView*) {
      self->asked_url_ = url;
      self->load(url);
    });
  }
  ShellResult<void> show() override {
    return run([self = shared_from_this()](WebKitWebView* v) {
      gtk_widget_show(GTK_WIDGET(v));
      if (!self->main_frame.failed.empty()) self->load(self->main_frame.failed);
    });
  }
  ShellResult<void> hide() override {
    return run([](WebKitWebView* v) { gtk_widget_hide(GTK_WIDGET(v)); });
  }
  ShellResult<void> set_bounds(const LogicalRect& bounds) override;
  ShellResult<void> set_zoom(double factor) override {
    if (!(factor > 0) || !std::isfinite(factor)) {
      return platform::err(ShellError{"zoom factor must be positive"});
    }
    return run([factor](WebKitWebView* v) { webkit_web_view_set_zoom_level(v, factor); });
  }
  ShellResult<double> page_zoom() override {
    return MainLoop::instance().call<double>([self = shared_from_this()]() -> ShellResult<double> {
      if (self->view_ == nullptr) return platform::err(gone("the web view " + self->label()));
      return page_zoom_of(self->view_);
    });
  }
  ShellResult<void> set_cookie(const Cookie& cookie) override;
  ShellResult<void> evaluate(const std::string& script) override {
    MainLoop::instance().post([self = shared_from_this(), script] {
      if (self->view_ != nullptr) {
        webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
    return {};
  }
  ShellResult<void> set_start_script(const std::string& script) override {
    MainLoop::instance().post([self = shared_from_this(), script] {
      if (self->view_ == nullptr) return;
      // The view's content manager runs its scripts at every load, a new web process's first
      // included; one that is there already is taken out first.
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(self->view_);
      if (self->start_script_ != nullptr) {
        webkit_user_content_manager_remove_script(content, self->start_script_);
        webkit_user_script_unref(self->start_script_);
      }
      self->start_script_ = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, self->start_script_);
    });
    return {};
  }
  ShellResult<void> close() override;

  bool decide_navigation(const std::string& uri) const {
    return spec_.on_navigation ? spec_.on_navigation(uri) : true;
  }
  bool decide_new_window(const std::string& uri) const {
    return spec_.on_new_window ? spec_.on_new_window(uri) : false;
  }
  // Main thread: loads `url` in the main frame once the view's gate holds.
  void load(const std::string& url);
  bool new_window_decided = false;  // main thread: the hook already allowed the pending request
  MainFrame main_frame;             // main thread

 private:
  // Adds the spec's gate to the view's content, or holds it at once when there is none.
  void hold_main_frame(WebKitUserContentManager* content);
  ShellResult<void> run(std::function<void(WebKitWebView*)> fn) {
    return MainLoop::instance().call<void>([self = shared_from_this(), fn = std::move(fn)]() -> ShellResult<void> {
      if (self->view_ == nullptr) return platform::err(gone("the web view " + self->label()));
      fn(self->view_);
      return {};
    });
  }

  GtkApp* app_;
  WebViewSpec spec_;
  std::string window_label_;
  bool own_;
  LogicalRect bounds_;
  WebKitWebView* view_ = nullptr;  // weak: cleared when the widget goes
  // Main thread: the address the view's owner last asked it to load, its start address until the
  // first navigate(). A view whose web process ended loads it again: a pane created with a cookie
  // starts on about:blank and is then sent to the address it was made for.
  std::string asked_url_;
  WebKitUserScript* start_script_ = nullptr;  // main thread: the one set_start_script gave, owned
};

}  // namespace platform::gtk
