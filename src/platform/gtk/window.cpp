/*
 * GtkWindowImpl builds a GTK window from a box that holds an optional menu bar on top and an
 * overlay below it. The window's own web view is the overlay's main child, and child web views are
 * overlay children placed from their logical bounds. GTK signals are turned into WindowEvents for
 * the app. Position, size, scale and zoom events are sent only when the value differs from the
 * last one sent, and some are posted to run later on the main loop. create() must run first; the
 * lambdas that capture shared_from_this() keep the impl alive while queued work runs, and each
 * checks window_ for null, since on_destroyed() clears it.
 */
#include "platform/gtk/window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "platform/gtk/application.h"

namespace platform::gtk {
namespace {

gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  // Only web views made by GtkWebViewImpl carry this key; for any other child FALSE lets the
  // overlay use its default placement.
  auto* holder = static_cast<std::shared_ptr<GtkWebViewImpl>*>(g_object_get_data(G_OBJECT(child), kImplKey));
  if (holder == nullptr) return FALSE;
  const LogicalRect& r = (*holder)->bounds();
  // Widget coordinates in GTK 3 are logical already (GDK_SCALE multiplies them on screen).
  allocation->x = static_cast<int>(std::lround(r.x));
  allocation->y = static_cast<int>(std::lround(r.y));
  // Rounded, and at least 1 pixel: bounds {10.4, 20.6, 0.3, 50} give x 10, y 21, width 1, height
  // 50.
  allocation->width = std::max(1, static_cast<int>(std::lround(r.width)));
  allocation->height = std::max(1, static_cast<int>(std::lround(r.height)));
  (void)overlay;
  return TRUE;
}

// A notification after which the window's own page may be drawn at another zoom; `window` is the
// GtkWindow.
void page_zoom_may_change(GObject*, GParamSpec*, gpointer window) {
  // The holder was attached in create(); a window without it gets no zoom update.
  auto* holder = static_cast<std::shared_ptr<GtkWindowImpl>*>(g_object_get_data(G_OBJECT(window), kImplKey));
  if (holder != nullptr) (*holder)->on_page_zoom_changed();
}

}  // namespace

void GtkWindowImpl::create(GtkApplication* gapp, const MainWindowSpec& spec, const std::string& title) {
  GtkWidget* widget = gtk_application_window_new(gapp);
  window_ = GTK_WINDOW(widget);
  // GLib sets window_ to null once the widget is finalized.
  g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&window_));
  // The widget owns a strong reference to this impl, dropped with the widget's data.
  // shared_from_this() requires the impl to be held by a shared_ptr already.
  g_object_set_data_full(G_OBJECT(widget), kImplKey, new std::shared_ptr<GtkWindowImpl>(shared_from_this()),
                         [](gpointer p) { delete static_cast<std::shared_ptr<GtkWindowImpl>*>(p); });
  // The menu bar is ours (packed above the content), so the content size excludes it.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), FALSE);
  gtk_window_set_title(window_, title.c_str());
  gtk_window_set_decorated(window_, spec.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(window_, spec.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(window_, spec.closable ? TRUE : FALSE);
  gtk_window_set_accept_focus(window_, spec.focus ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window_, spec.focus ? TRUE : FALSE);
  // The default size is the content size; set_menubar() adds the menu bar's height to it.
  gtk_window_set_default_size(window_, static_cast<int>(spec.inner_size.width),
                              static_cast<int>(spec.inner_size.height));
  if (spec.center) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  overlay_ = gtk_overlay_new();
  if (spec.min_inner_size) {
    gtk_widget_set_size_request(overlay_, static_cast<int>(spec.min_inner_size->width),
                                static_cast<int>(spec.min_inner_size->height));
  }
  if (spec.max_inner_size) {
    GdkGeometry geometry{};
    geometry.max_width = static_cast<int>(spec.max_inner_size->width);
    geometry.max_height = static_cast<int>(spec.max_inner_size->height);
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MAX_SIZE);
  }
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  // The overlay expands to take all space below the menu bar.
  gtk_box_pack_end(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(widget), box_);

  g_signal_connect(widget, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkWindowImpl*>(self)->on_configure();
                     return FALSE;
                   }),
                   this);
  // Recorded so on_scale_changed() reports only a real change.
  last_scale_ = gtk_widget_get_scale_factor(widget);
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkWindowImpl*>(self)->on_scale_changed();
                   }),
                   this);
  // The desktop's text scaling changes the zoom of every page (page_zoom_of); the handler goes
  // with the window.
  g_signal_connect_object(gtk_widget_get_screen(widget), "notify::resolution", G_CALLBACK(page_zoom_may_change),
                          widget, G_CONNECT_DEFAULT);
  g_signal_connect(overlay_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                     static_cast<GtkWindowImpl*>(self)->on_allocate();
                   }),
                   this);
  g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     w->app_->window_event(*w, WindowEvent{WindowEvent::CloseRequested{}});
                     // The app only hears of the request; returning FALSE means the window is
                     // destroyed whatever the app does.
                     return FALSE;  // the close goes on
                   }),
                   this);
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkWindowImpl*>(self)->on_destroyed();
                   }),
                   this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     w->app_->window_event(*w, WindowEvent{WindowEvent::Focused{true}});
                     return FALSE;
                   }),
                   this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     w->app_->window_event(*w, WindowEvent{WindowEvent::Focused{false}});
                     return FALSE;
                   }),
                   this);
  if (app_->menubar_model() != nullptr) {
    set_menubar(app_->menubar_model());
  }
}

// Replaces any earlier menu bar. The reorder puts it at position 0, above the overlay.
void GtkWindowImpl::set_menubar(GMenuModel* model) {
  if (menubar_ != nullptr) {
    gtk_widget_destroy(menubar_);
    menubar_ = nullptr;
  }
  menubar_ = gtk_menu_bar_new_from_model(model);
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), menubar_, 0);
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
    gtk_widget_show_all(menubar_);
  } else {
    // A window not shown yet opens at its content size: the menu bar is added on top of it.
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window_, &width, &height);
    int menu_height = 0;
    gtk_widget_show_all(menubar_);
    gtk_widget_get_preferred_height(menubar_, nullptr, &menu_height);
    // Example: an 800x600 default with a 24-pixel menu bar becomes 800x624, so the content stays
    // 800x600.
    gtk_window_set_default_size(window_, width, height + menu_height);
  }
}

int GtkWindowImpl::content_offset_x() const { return 0; }

// Before realization the menu bar has no allocation, so its preferred height stands in.
int GtkWindowImpl::content_offset_y() const {
  if (menubar_ == nullptr || !gtk_widget_get_visible(menubar_)) return 0;
  if (gtk_widget_get_realized(menubar_)) return gtk_widget_get_allocated_height(menubar_);
  int height = 0;
  gtk_widget_get_preferred_height(menubar_, nullptr, &height);
  return height;
}

void GtkWindowImpl::adopt_own_webview(std::shared_ptr<GtkWebViewImpl> view) {
  // The own view is the overlay's main child, so it fills the overlay; on_child_position does not
  // place it.
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view->view()));
  views_[view->label()] = view;
  own_view_ = view;
  // Seeds the zoom baseline, so on_page_zoom_changed() reports only later changes.
  last_page_zoom_ = page_zoom_of(view->view());
  // Connected with window_ as the object: the handler is dropped with the window and receives the
  // GtkWindow that page_zoom_may_change expects.
  g_signal_connect_object(view->view(), "notify::zoom-level", G_CALLBACK(page_zoom_may_change),
                          window_, G_CONNECT_DEFAULT);
}

std::shared_ptr<WebView> GtkWindowImpl::webview(const std::string& label) {
  auto found = MainLoop::instance().call<std::shared_ptr<WebView>>(
      [self = shared_from_this(), label]() -> ShellResult<std::shared_ptr<WebView>> {
        auto view = self->find_view(label);
        // A label whose view has expired or lost its widget counts as absent.
        if (view == nullptr || view->view() == nullptr) return std::shared_ptr<WebView>();
        return std::shared_ptr<WebView>(view);
      });
  // The caller gets nullptr both for an unknown label and for a call that yields no value.
  return found ? found.value() : nullptr;
}

ShellResult<std::shared_ptr<WebView>> GtkWindowImpl::add_child_webview(WebViewSpec spec) {
  return MainLoop::instance().call<std::shared_ptr<WebView>>(
      [self = shared_from_this(), spec = std::move(spec)]() mutable -> ShellResult<std::shared_ptr<WebView>> {
        if (self->window_ == nullptr) return platform::err(gone("the window " + self->label_));
        // A label still mapped to a dead view may be reused; the new view overwrites the entry.
        if (auto existing = self->find_view(spec.label); existing && existing->view() != nullptr) {
          return platform::err(ShellError{"a web view labelled " + spec.label + " exists"});
        }
        // Copied because spec is moved into the view on the next line.
        const std::string url = spec.url;
        auto view = std::make_shared<GtkWebViewImpl>(self->app_, std::move(spec), self->label_, false);
        view->create(self->app_->web_context(), self->app_->automation(), self->app_->developer_extras(),
                     self->app_->compositing());
        // Added as an overlay child, so on_child_position places it from its bounds.
        gtk_overlay_add_overlay(GTK_OVERLAY(self->overlay_), GTK_WIDGET(view->view()));
        self->views_[view->label()] = view;
        gtk_widget_show(GTK_WIDGET(view->view()));
        view->load(url);
        return std::shared_ptr<WebView>(view);
      });
}

void GtkWindowImpl::on_configure() {
  auto position = outer_position();
  // Where positions are not reported (Wayland), the optional is empty, so no Moved event is ever
  // sent.
  if (!position || !position.value()) return;
  const PhysicalPosition now = *position.value();
  if (!last_position_ || *last_position_ != now) {
    last_position_ = now;
    app_->window_event(*this, WindowEvent{WindowEvent::Moved{now}});
  }
}

void GtkWindowImpl::on_scale_changed() {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  if (scale == last_scale_) return;
  last_scale_ = scale;
  auto size = inner_size_now();
  // inner_size_now() never returns an error, so value() is safe to read here.
  app_->window_event(*this, WindowEvent{WindowEvent::ScaleFactorChanged{static_cast<double>(scale), size.value()}});
}

void GtkWindowImpl::on_page_zoom_changed() {
  auto own = own_view_.lock();
  if (!own || own->view() == nullptr || window_ == nullptr) return;
  const double zoom = page_zoom_of(own->view());
  // Several notifications (zoom level, screen resolution) can lead here; an unchanged zoom sends
  // nothing.
  if (zoom == last_page_zoom_) return;
  last_page_zoom_ = zoom;
  // After the change has reached every handler of the setting (WebKit's among them).
  MainLoop::instance().post([self = shared_from_this(), zoom] {
    if (self->window_ != nullptr) self->app_->window_event(*self, WindowEvent{WindowEvent::PageZoomChanged{zoom}});
  });
}

void GtkWindowImpl::on_allocate() {
  auto size = inner_size_now();
  // last_size_ is updated now, not in the posted task, so repeated allocations of the same size
  // post only once.
  if (!size || (last_size_ && *last_size_ == size.value())) return;
  last_size_ = size.value();
  // Laying the panes out again queues a resize of the overlay; do it after this allocation.
  MainLoop::instance().post([self = shared_from_this(), size = size.value()] {
    if (self->window_ != nullptr) {
      self->app_->window_event(*self, WindowEvent{WindowEvent::Resized{size}});
    }
  });
}

void GtkWindowImpl::on_destroyed() {
  // Holds this impl alive through the calls below, which may drop the app's references to it.
  auto self = shared_from_this();
  // Cleared first, so queued queries and posted tasks see the window as gone.
  window_ = nullptr;
  app_->window_event(*this, WindowEvent{WindowEvent::Destroyed{}});
  app_->window_gone(label_);
}

// Not awaited: a caller that holds the desktop state would otherwise wait out the restyling of
// every widget (tens of milliseconds) and whatever the loop had queued before it.
ShellResult<void> GtkWindowImpl::set_theme(Theme theme) {
  // On the main thread the theme is applied at once; from another thread it is posted, and skipped
  // if the window has gone by then.
  if (MainLoop::instance().on_main_thread()) {
    app_->apply_theme(theme);
    return {};
  }
  MainLoop::instance().post([self = shared_from_this(), theme] {
    if (self->window_ != nullptr) self->app_->apply_theme(theme);
  });
  return {};
}

}  // namespace platform::gtk
