// The main window: a GtkApplicationWindow with the menu bar above an overlay that holds the shell
// view and places the panes, behind the seam's Window.
#pragma once

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/input.h"
#include "platform/gtk/internal.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/web_view.h"

namespace platform::gtk {

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkApp* app, std::string label) : app_(app), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  GtkWidget* overlay() const { return overlay_; }

  void create(GtkApplication* gapp, const MainWindowSpec& spec, const std::string& title);
  void set_menubar(GMenuModel* model);
  void adopt_own_webview(std::shared_ptr<GtkWebViewImpl> view);
  void forget_webview(const std::string& label) { views_.erase(label); }

  ShellResult<PhysicalSize> inner_size() override {
    return query<PhysicalSize>([](GtkWindowImpl& w) -> ShellResult<PhysicalSize> { return w.inner_size_now(); });
  }
  ShellResult<PhysicalSize> outer_size() override {
    return query<PhysicalSize>([](GtkWindowImpl& w) -> ShellResult<PhysicalSize> {
      const GdkRectangle r = w.frame_now();
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window_));
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, r.width * s)),
                          static_cast<std::uint32_t>(std::max(0, r.height * s))};
    });
  }
  ShellResult<std::optional<PhysicalPosition>> inner_position() override {
    return query<std::optional<PhysicalPosition>>([](GtkWindowImpl& w) -> ShellResult<std::optional<PhysicalPosition>> {
      if (!w.position_reported()) return std::optional<PhysicalPosition>();
      int x = 0;
      int y = 0;
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window_));
      if (gdk != nullptr && gtk_widget_get_realized(GTK_WIDGET(w.window_))) {
        gdk_window_get_origin(gdk, &x, &y);
      } else {
        gtk_window_get_position(w.window_, &x, &y);
      }
      x += w.content_offset_x();
      y += w.content_offset_y();
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window_));
      return std::optional(PhysicalPosition{x * s, y * s});
    });
  }
  ShellResult<std::optional<PhysicalPosition>> outer_position() override {
    return query<std::optional<PhysicalPosition>>([](GtkWindowImpl& w) -> ShellResult<std::optional<PhysicalPosition>> {
      if (!w.position_reported()) return std::optional<PhysicalPosition>();
      const GdkRectangle r = w.frame_now();
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window_));
      return std::optional(PhysicalPosition{r.x * s, r.y * s});
    });
  }
  ShellResult<double> scale_factor() override {
    return query<double>([](GtkWindowImpl& w) -> ShellResult<double> {
      return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w.window_)));
    });
  }
  ShellResult<std::vector<Monitor>> monitors() override {
    return query<std::vector<Monitor>>([](GtkWindowImpl& w) -> ShellResult<std::vector<Monitor>> {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window_));
      std::vector<Monitor> list;
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        list.push_back(describe(gdk_display_get_monitor(display, i)));
      }
      return list;
    });
  }
  ShellResult<std::optional<Monitor>> primary_monitor() override {
    return query<std::optional<Monitor>>([](GtkWindowImpl& w) -> ShellResult<std::optional<Monitor>> {
      GdkMonitor* m = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w.window_)));
      if (m == nullptr) return std::optional<Monitor>();
      return std::optional<Monitor>(describe(m));
    });
  }
  ShellResult<bool> is_minimized() override { return state_flag(GDK_WINDOW_STATE_ICONIFIED); }
  ShellResult<bool> is_maximized() override {
    return query<bool>([](GtkWindowImpl& w) -> ShellResult<bool> { return gtk_window_is_maximized(w.window_) != 0; });
  }
  ShellResult<bool> is_fullscreen() override { return state_flag(GDK_WINDOW_STATE_FULLSCREEN); }

  ShellResult<void> set_position(LogicalPosition p) override {
    return act([p](GtkWindowImpl& w) {
      // With the window's default north-west gravity the window manager puts the top-left corner
      // of its frame at this point (ICCCM 4.1.2.3), which is what outer_position() reads.
      gtk_window_move(w.window_, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    });
  }
  ShellResult<void> set_size(LogicalSize size) override {
    return act([size](GtkWindowImpl& w) {
      // The size is the content's: the menu bar comes on top of it.
      const auto [extra_width, extra_height] = w.around_content();
      gtk_window_resize(w.window_, std::max(1, static_cast<int>(std::lround(size.width)) + extra_width),
                        std::max(1, static_cast<int>(std::lround(size.height)) + extra_height));
    });
  }
  ShellResult<void> set_title(const std::string& title) override {
    return act([title](GtkWindowImpl& w) { gtk_window_set_title(w.window_, title.c_str()); });
  }
  ShellResult<void> set_theme(Theme theme) override;
  void post(std::function<void(Window&)> task) override {
    MainLoop::instance().post([self = shared_from_this(), task = std::move(task)] {
      if (self->window_ != nullptr) task(*self);
    });
  }
  ShellResult<void> show() override {
    // The children were shown when they were made; a pane hidden since stays hidden.
    return act([](GtkWindowImpl& w) { gtk_widget_show(GTK_WIDGET(w.window_)); });
  }
  ShellResult<void> hide() override {
    return act([](GtkWindowImpl& w) { gtk_widget_hide(GTK_WIDGET(w.window_)); });
  }
  ShellResult<void> set_focus() override {
    return act([](GtkWindowImpl& w) { gtk_window_present(w.window_); });
  }
  ShellResult<void> minimize() override {
    return act([](GtkWindowImpl& w) { gtk_window_iconify(w.window_); });
  }
  ShellResult<void> maximize() override {
    return act([](GtkWindowImpl& w) { gtk_window_maximize(w.window_); });
  }
  ShellResult<void> unmaximize() override {
    return act([](GtkWindowImpl& w) { gtk_window_unmaximize(w.window_); });
  }
  ShellResult<void> toggle_maximize() override {
    return act([](GtkWindowImpl& w) {
      if (gtk_window_is_maximized(w.window_)) {
        gtk_window_unmaximize(w.window_);
      } else {
        gtk_window_maximize(w.window_);
      }
    });
  }
  ShellResult<void> set_fullscreen(bool on) override {
    return act([on](GtkWindowImpl& w) {
      if (on) {
        gtk_window_fullscreen(w.window_);
      } else {
        gtk_window_unfullscreen(w.window_);
      }
    });
  }
  ShellResult<void> start_dragging() override {
    // The page asks after its press has gone to its web process and back. The drag begins from
    // that press and only while its button is still down: begun after the release, the window
    // manager would move the window with the pointer until the next click.
    return act([](GtkWindowImpl& w) {
      if (auto press = held_primary_press(w.window_)) {
        gtk_window_begin_move_drag(w.window_, static_cast<gint>(press->button), press->x_root, press->y_root,
                                   press->time);
      }
    });
  }
  ShellResult<void> close() override {
    return act([](GtkWindowImpl& w) { gtk_window_close(w.window_); });
  }

  std::shared_ptr<WebView> webview(const std::string& label) override;
  ShellResult<std::shared_ptr<WebView>> add_child_webview(WebViewSpec spec) override;

  // Main thread only.
  std::shared_ptr<GtkWebViewImpl> find_view(const std::string& label) {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.lock();
  }
  void on_configure();
  void on_allocate();
  void on_scale_changed();
  void on_page_zoom_changed();
  void on_destroyed();
  int content_offset_x() const;
  int content_offset_y() const;

 private:
  template <typename R>
  ShellResult<R> query(std::function<ShellResult<R>(GtkWindowImpl&)> fn) {
    return MainLoop::instance().call<R>([self = shared_from_this(), fn = std::move(fn)]() -> ShellResult<R> {
      if (self->window_ == nullptr) return platform::err(gone("the window " + self->label_));
      return fn(*self);
    });
  }
  ShellResult<void> act(std::function<void(GtkWindowImpl&)> fn) {
    return query<void>([fn = std::move(fn)](GtkWindowImpl& w) -> ShellResult<void> {
      fn(w);
      return {};
    });
  }
  ShellResult<bool> state_flag(GdkWindowState flag) {
    return query<bool>([flag](GtkWindowImpl& w) -> ShellResult<bool> {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window_));
      return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
    });
  }
  // A Wayland compositor tells no client where its windows are and places them itself: GDK reads
  // every window at 0,0 there and gtk_window_move does nothing.
  bool position_reported() const {
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)))) return false;
#endif
    return true;
  }
  // The content area: the window's own size (without the window manager's frame, and without the
  // title bar and shadow where GTK draws them itself) less what stands around the content (the
  // menu bar). A shown window's size is the one of its last configure event, so a size the window
  // manager has just given counts at once, before GTK lays the content out again: a close right
  // after a resize keeps the new size.
  ShellResult<PhysicalSize> inner_size_now() const {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    const auto [extra_width, extra_height] = around_content();
    width -= extra_width;
    height -= extra_height;
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * s)),
                        static_cast<std::uint32_t>(std::max(0, height * s))};
  }
  // How much wider and taller the window's size is than its content area: the menu bar. Once laid
  // out that is the difference of the allocations of the window's child and the overlay, which a
  // resize changes for both alike. The window's own allocation will not do: where GTK draws the
  // title bar (Wayland, GTK_CSD=1) it also holds that bar and the shadow around the window, which
  // gtk_window_get_size and gtk_window_resize leave out.
  std::pair<int, int> around_content() const {
    if (gtk_widget_get_realized(overlay_)) {
      return {gtk_widget_get_allocated_width(box_) - gtk_widget_get_allocated_width(overlay_),
              gtk_widget_get_allocated_height(box_) - gtk_widget_get_allocated_height(overlay_)};
    }
    return {content_offset_x(), content_offset_y()};
  }
  GdkRectangle frame_now() const {
    GdkRectangle r{0, 0, 0, 0};
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk != nullptr && gtk_widget_get_realized(GTK_WIDGET(window_))) {
      gdk_window_get_frame_extents(gdk, &r);
    } else {
      gtk_window_get_position(window_, &r.x, &r.y);
      gtk_window_get_size(window_, &r.width, &r.height);
    }
    return r;
  }
  static Monitor describe(GdkMonitor* m) {
    GdkRectangle g;
    GdkRectangle wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return Monitor{model != nullptr ? model : "",
                   {g.x * s, g.y * s},
                   {static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s)},
                   {wa.x * s, wa.y * s},
                   {static_cast<std::uint32_t>(wa.width * s), static_cast<std::uint32_t>(wa.height * s)},
                   static_cast<double>(s)};
  }

  GtkApp* app_;
  std::string label_;
  GtkWindow* window_ = nullptr;  // weak
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::map<std::string, std::weak_ptr<GtkWebViewImpl>> views_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  int last_scale_ = 0;
  std::weak_ptr<GtkWebViewImpl> own_view_;
  double last_page_zoom_ = 1.0;  // the own view's
};

}  // namespace platform::gtk
