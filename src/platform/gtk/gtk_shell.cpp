/*
 * The GTK and WebKitGTK backend of the shell. GtkApp owns the GtkApplication, the one
 * WebKitWebContext, the menu model and the windows, keyed by label. Each GtkWindowImpl wraps an
 * application window whose vertical box holds an optional menu bar above an overlay: the window's
 * own web view fills the overlay, and pane views float on it at their stored bounds. Callers'
 * requests are packed into closures that MainLoop runs on the main thread; once a widget is gone,
 * these report "no longer exists" because GObject has cleared the weak pointers. Each widget holds
 * a heap shared_ptr to its impl, which keeps the raw `this` given to signal handlers valid. Page
 * calls arrive as "invoke" user messages and pass the permission check; they then run as window
 * operations or go to the builder's commands, while run() drives the loop until finish().
 */
#include "platform/gtk/gtk_shell.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/gtk/main_loop.h"
#include "platform/gtk/rendering.h"
#include "platform/gtk/webext_dir.h"

namespace platform::gtk {
namespace {

using namespace platform::shell;

// The object-data key under which each web view widget and each window widget holds a heap
// std::shared_ptr to its impl. The pointee's type depends on the widget kind, so a reader must
// cast it to the matching impl: on_child_position and serve read it back as a web view holder.
constexpr char kImplKey[] = "selvan-impl";

// For example, gone("the window main") gives "the window main no longer exists"; every operation
// whose widget was destroyed reports this.
ShellError gone(const std::string& what) { return ShellError{what + " no longer exists"}; }

class GtkApp;
class GtkWindowImpl;

// ---- web views --------------------------------------------------------------------------------

class GtkWebViewImpl : public WebView, public std::enable_shared_from_this<GtkWebViewImpl> {
 public:
  // Only stores its arguments: the widget is made later by create(), which calls shared_from_this,
  // so the object must already be owned by a shared_ptr (make_shared) when create runs. `own`
  // marks the window's own page as opposed to a pane.
  GtkWebViewImpl(GtkApp* app, WebViewSpec spec, std::string window_label, bool own)
      : app_(app), spec_(std::move(spec)), window_label_(std::move(window_label)), own_(own), bounds_(spec_.bounds) {}

  const std::string& label() const override { return spec_.label; }
  const std::string& window_label() const { return window_label_; }
  bool own() const { return own_; }
  WebKitWebView* view() const { return view_; }
  const LogicalRect& bounds() const { return bounds_; }
  const WebViewSpec& spec() const { return spec_; }

  // Main thread: makes the widget and ties this object's life to it.
  void create(WebKitWebContext* context, bool automation, bool developer_extras, Compositing compositing);

  // Reads the address on the main thread. It is an empty string while WebKit reports none, and an
  // error once the widget is gone.
  ShellResult<std::string> url() override {
    return MainLoop::instance().call<std::string>([self = shared_from_this()]() -> ShellResult<std::string> {
      if (self->view_ == nullptr) return platform::err(gone("the web view " + self->label()));
      const char* uri = webkit_web_view_get_uri(self->view_);
      return std::string(uri != nullptr ? uri : "");
    });
  }

  ShellResult<void> navigate(const std::string& url) override {
    return run([url](WebKitWebView* v) { webkit_web_view_load_uri(v, url.c_str()); });
  }
  ShellResult<void> show() override {
    return run([](WebKitWebView* v) { gtk_widget_show(GTK_WIDGET(v)); });
  }
  ShellResult<void> hide() override {
    return run([](WebKitWebView* v) { gtk_widget_hide(GTK_WIDGET(v)); });
  }
  ShellResult<void> set_bounds(const LogicalRect& bounds) override;
  // The negated comparison also catches NaN, because NaN > 0 is false. Zero, negative and infinite
  // factors fail as well, and all of them fail before any work reaches the main thread.
  ShellResult<void> set_zoom(double factor) override {
    if (!(factor > 0) || !std::isfinite(factor)) {
      return platform::err(ShellError{"zoom factor must be positive"});
    }
    return run([factor](WebKitWebView* v) { webkit_web_view_set_zoom_level(v, factor); });
  }
  ShellResult<void> set_cookie(const Cookie& cookie) override;
  // Fire and forget: it returns success at once. The script's result and errors are dropped, and a
  // view destroyed before the posted task runs drops the script without an error.
  ShellResult<void> evaluate(const std::string& script) override {
    MainLoop::instance().post([self = shared_from_this(), script] {
      if (self->view_ != nullptr) {
        webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
    return {};
  }
  ShellResult<void> close() override;

  // Without a navigation hook, every navigation is allowed.
  bool decide_navigation(const std::string& uri) const {
    return spec_.on_navigation ? spec_.on_navigation(uri) : true;
  }
  // Without a new-window hook, every new-window request is refused.
  bool decide_new_window(const std::string& uri) const {
    return spec_.on_new_window ? spec_.on_new_window(uri) : false;
  }
  // Set by on_decide_policy for a new-window action and reset by the "create" handler, so that a
  // request already put to the hook is not put to it again there.
  bool new_window_decided = false;  // main thread: the hook already allowed the pending request

 private:
  // The helper behind navigate, show and hide. The closure holds self by shared_ptr until it runs,
  // and it calls fn only while the widget still exists.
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
  // Registered with g_object_add_weak_pointer in create, so GObject sets it to null when the
  // widget is finalized. Every main-thread body checks it first.
  WebKitWebView* view_ = nullptr;  // weak: cleared when the widget goes
};

// ---- windows ----------------------------------------------------------------------------------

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

  // The content area in physical pixels: see inner_size_now.
  ShellResult<PhysicalSize> inner_size() override {
    return query<PhysicalSize>([](GtkWindowImpl& w) -> ShellResult<PhysicalSize> { return w.inner_size_now(); });
  }
  // The frame extents, window-manager decorations included, multiplied by the integer scale
  // factor. Negative products clamp to 0.
  ShellResult<PhysicalSize> outer_size() override {
    return query<PhysicalSize>([](GtkWindowImpl& w) -> ShellResult<PhysicalSize> {
      const GdkRectangle r = w.frame_now();
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window_));
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, r.width * s)),
                          static_cast<std::uint32_t>(std::max(0, r.height * s))};
    });
  }
  // Uses the screen origin of the realized GdkWindow, or else GTK's remembered position, moves it
  // down past the menu bar to the content's top-left and then scales it. Example: origin (100,
  // 50), menu bar 24 high, scale 2 gives (200, 148).
  ShellResult<PhysicalPosition> inner_position() override {
    return query<PhysicalPosition>([](GtkWindowImpl& w) -> ShellResult<PhysicalPosition> {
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
      return PhysicalPosition{x * s, y * s};
    });
  }
  // The frame's top-left, the same point that set_position places.
  ShellResult<PhysicalPosition> outer_position() override {
    return query<PhysicalPosition>([](GtkWindowImpl& w) -> ShellResult<PhysicalPosition> {
      const GdkRectangle r = w.frame_now();
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window_));
      return PhysicalPosition{r.x * s, r.y * s};
    });
  }
  // In GTK 3 the scale factor is an integer, so this is always a whole number.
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
  // A display with no primary monitor gives an empty optional, not an error.
  ShellResult<std::optional<Monitor>> primary_monitor() override {
    return query<std::optional<Monitor>>([](GtkWindowImpl& w) -> ShellResult<std::optional<Monitor>> {
      GdkMonitor* m = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w.window_)));
      if (m == nullptr) return std::optional<Monitor>();
      return std::optional<Monitor>(describe(m));
    });
  }
  // Reads the GDK state flags. A window that is not realized yet has no GdkWindow and reports
  // false.
  ShellResult<bool> is_minimized() override { return state_flag(GDK_WINDOW_STATE_ICONIFIED); }
  ShellResult<bool> is_maximized() override {
    return query<bool>([](GtkWindowImpl& w) -> ShellResult<bool> { return gtk_window_is_maximized(w.window_) != 0; });
  }
  ShellResult<bool> is_fullscreen() override { return state_flag(GDK_WINDOW_STATE_FULLSCREEN); }

  // Logical coordinates are only rounded, never scaled: GTK 3 positions are logical already.
  ShellResult<void> set_position(LogicalPosition p) override {
    return act([p](GtkWindowImpl& w) {
      // With the window's default north-west gravity the window manager puts the top-left corner
      // of its frame at this point (ICCCM 4.1.2.3), which is what outer_position() reads.
      gtk_window_move(w.window_, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    });
  }
  // Example: 800×600 requested with a 24-pixel menu bar gives a window of 800×624. Each side is at
  // least 1.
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
  ShellResult<void> show() override {
    // The children were shown when they were made; a pane hidden since stays hidden.
    return act([](GtkWindowImpl& w) { gtk_widget_show(GTK_WIDGET(w.window_)); });
  }
  ShellResult<void> hide() override {
    return act([](GtkWindowImpl& w) { gtk_widget_hide(GTK_WIDGET(w.window_)); });
  }
  // gtk_window_present raises the window and gives it focus, and it also shows a hidden window.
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
  // Starts a window-manager move from wherever the default seat's pointer is now. With no seat or
  // pointer nothing happens, yet the call still reports success.
  ShellResult<void> start_dragging() override {
    return act([](GtkWindowImpl& w) {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.window_)));
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w.window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    });
  }
  // gtk_window_close acts like the user's close: delete-event reports CloseRequested, then the
  // widget is destroyed and on_destroyed runs.
  ShellResult<void> close() override {
    return act([](GtkWindowImpl& w) { gtk_window_close(w.window_); });
  }

  std::shared_ptr<WebView> webview(const std::string& label) override;
  ShellResult<std::shared_ptr<WebView>> add_child_webview(WebViewSpec spec) override;

  // Main thread only.
  std::shared_ptr<GtkWebViewImpl> find_view(const std::string& label) {
    // An unknown label and a label whose view has expired both give null.
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.lock();
  }
  void on_configure();
  void on_allocate();
  void on_scale_changed();
  void on_destroyed();
  int content_offset_x() const;
  int content_offset_y() const;

 private:
  // Every window operation funnels through here. fn never runs after window_ has been cleared, so
  // the bodies may use window_ without checking it.
  template <typename R>
  ShellResult<R> query(std::function<ShellResult<R>(GtkWindowImpl&)> fn) {
    return MainLoop::instance().call<R>([self = shared_from_this(), fn = std::move(fn)]() -> ShellResult<R> {
      if (self->window_ == nullptr) return platform::err(gone("the window " + self->label_));
      return fn(*self);
    });
  }
  // Like query, but for operations with nothing to return.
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
  // The content area: the window's own size (without the window manager's frame) less what
  // stands around the content (the menu bar). A shown window's size is the one of its last
  // configure event, so a size the window manager has just given counts at once, before GTK lays
  // the content out again: a close right after a resize keeps the new size.
  ShellResult<PhysicalSize> inner_size_now() const {
    // Example: a window of 800×624 with a 24-pixel menu bar at scale 2 gives 1600×1200.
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
  // How much wider and taller the window is than its content area: the menu bar. Once laid out
  // that is the difference of the two allocations, which a resize changes for both alike.
  std::pair<int, int> around_content() const {
    // The overlay is realized only after the first layout. Before that, the width difference is
    // taken as 0 and the height difference as the menu bar's expected height.
    if (gtk_widget_get_realized(overlay_)) {
      return {gtk_widget_get_allocated_width(GTK_WIDGET(window_)) - gtk_widget_get_allocated_width(overlay_),
              gtk_widget_get_allocated_height(GTK_WIDGET(window_)) - gtk_widget_get_allocated_height(overlay_)};
    }
    return {content_offset_x(), content_offset_y()};
  }
  // When realized, the rectangle includes the window manager's frame. Before that, GTK's own
  // position and size are all there is, without a frame.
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
  // Geometry and work area are scaled by the monitor's own scale factor, not the window's. A
  // monitor with no model string gets "".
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
  // Weak, like view_: cleared when the widget is finalized, and set to null at once in
  // on_destroyed.
  GtkWindow* window_ = nullptr;  // weak
  GtkWidget* box_ = nullptr;
  // Null until a menu is set. It is replaced whenever set_menubar runs again.
  GtkWidget* menubar_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  // Weak references: the widgets own the impls. An entry is erased when its view widget is
  // destroyed, so a lookup may still meet an expired entry only in between.
  std::map<std::string, std::weak_ptr<GtkWebViewImpl>> views_;
  // The last reported position, size and scale. Moved, Resized and ScaleFactorChanged are sent
  // only when a value differs from these.
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  int last_scale_ = 0;
};

// ---- the application --------------------------------------------------------------------------

class GtkApp : public Application {
 public:
  GtkApp(ShellConfig config, Builder builder) : config_(std::move(config)), builder_(std::move(builder)) {}
  // Drops the reference that gtk_application_new gave in init.
  ~GtkApp() override {
    if (gapp_ != nullptr) g_object_unref(gapp_);
  }

  bool init();
  const ShellConfig& config() const override { return config_; }
  // Dereferences builder_.state without a check, so the builder must supply it.
  StateRegistry& state() override { return *builder_.state; }
  ShellResult<std::shared_ptr<Window>> build_main_window(const MainWindowSpec& spec, const std::string& title,
                                                         bool visible) override;
  std::shared_ptr<Window> window(const std::string& label) override;
  ShellResult<std::unique_ptr<Menu>> default_menu() override {
    return std::unique_ptr<Menu>(std::make_unique<MenuModel>(default_menu_nodes(config_.product_name)));
  }
  ShellResult<void> set_menu(std::unique_ptr<Menu> menu) override;
  ShellResult<std::filesystem::path> data_dir() override;
  ShellResult<std::filesystem::path> resource_dir() override;
  ShellResult<std::filesystem::path> home_dir() override;
  // Posted, so the exit runs on the main thread. It goes through request_exit, where the run
  // handler may still hold it.
  void exit(int status) override {
    MainLoop::instance().post([this, status] { request_exit(status); });
  }
  void post(std::function<void()> task) override { MainLoop::instance().post(std::move(task)); }
  int run(RunEventHandler on_run_event) override;

  // Main thread.
  void activate();
  void request_exit(std::optional<int> code);
  void window_event(GtkWindowImpl& window, const WindowEvent& event) {
    // Every registered handler is called in order, on the main thread, with the same event.
    for (auto& handler : builder_.window_events) handler(window, event);
  }
  void window_gone(const std::string& label);
  void on_page_call(GtkWebViewImpl& view, WebKitUserMessage* message);
  void serve(WebKitURISchemeRequest* request);
  // The permission check every page call and window operation passes before anything runs.
  bool permitted(const PermissionRequest& request) const {
    // When no permissions callback is configured, every request is refused.
    return config_.permissions && config_.permissions(request);
  }
  WebKitWebContext* web_context() const { return context_; }
  bool automation() const { return automation_; }
  Compositing compositing() const { return compositing_; }
  // Developer extras are off only for the production identifier compared here, and on for every
  // other identifier.
  bool developer_extras() const { return config_.identifier != "ru.selvan.desktop"; }
  std::shared_ptr<GtkWindowImpl> find_window(const std::string& label) {
    auto it = windows_.find(label);
    // The strong reference in windows_ is what keeps a window's impl alive apart from its widget's
    // holder.
    return it == windows_.end() ? nullptr : it->second;
  }
  GMenuModel* menubar_model() const { return menu_model_; }
  void apply_theme(Theme theme);

 private:
  void install_actions();
  void finish(int status);

  ShellConfig config_;
  Builder builder_;
  RunEventHandler run_handler_;
  GtkApplication* gapp_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GMenuModel* menu_model_ = nullptr;
  std::unique_ptr<Menu> menu_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  bool automation_ = false;
  Compositing compositing_ = Compositing::WebKitDefault;  // decided once at activation, before any view
  // Once set, request_exit and finish return at once, and window_gone no longer asks to exit.
  bool finishing_ = false;
  // The status given to finish. run() returns it in place of g_application_run's code.
  int status_ = 0;
  // The GTK dark preference as it was at the first apply_theme call, so that a theme other than
  // Dark or Light can go back to it after a forced choice.
  std::optional<gboolean> system_prefers_dark_;
};

// ---- web view implementation ----------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // `data` is the raw impl pointer; it stays valid because the widget holds a shared_ptr to the
  // impl under kImplKey.
  auto* impl = static_cast<GtkWebViewImpl*>(data);
  // Response decisions and any other types return FALSE, which leaves them to other handlers and
  // to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  // Sub-frame navigations arrive here too (API 4.1 carries no main-frame flag), so the hook sees
  // every address a frame of the view would load.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request with no URI is put to the hook as an empty address.
  const std::string address = uri != nullptr ? uri : "";
  bool allow = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    allow = impl->decide_navigation(address);
  } else {
    allow = impl->decide_new_window(address);
    // Remembered for the "create" handler that follows an allowed new-window action.
    impl->new_window_decided = allow;
  }
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE marks the decision as handled: no later handler decides it.
  return TRUE;
}

// The order matters: scripts and settings must exist before the widget is constructed with them;
// the weak pointer and the impl holder must be set before any handler can run.
void GtkWebViewImpl::create(WebKitWebContext* context, bool automation, bool developer_extras,
                            Compositing compositing) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& source : spec_.init_scripts) {
    // Top frame only: sub-frames never get the init scripts. Injecting at document start runs them
    // before the page's own scripts.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference to the script, so ours is dropped.
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, developer_extras ? TRUE : FALSE);
  // Every request for a new window, scripted ones included, is put to the new-window hook instead
  // of WebKit's own pop-up rule; the hook refuses unless the view's owner said otherwise, and no
  // window is ever created ("create" answers none).
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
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
  // The view keeps its own references to the content manager and the settings, so the local
  // references are dropped here.
  g_object_unref(content);
  g_object_unref(settings);
  view_ = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view_));
  // The widget keeps this object alive for as long as it exists, so signal handlers can use it.
  g_object_set_data_full(G_OBJECT(view), kImplKey, new std::shared_ptr<GtkWebViewImpl>(shared_from_this()),
                         [](gpointer p) { delete static_cast<std::shared_ptr<GtkWebViewImpl>*>(p); });
  // Passing the raw `this` works for every handler below because the holder set above keeps the
  // impl alive as long as the widget.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // window.open() comes here without a policy decision; a link with a new-window target comes here
  // after one. Either way no second window is made: the shell has one window.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                     // Reached after a policy decision that allowed the request: the flag is
                     // consumed and, as always here, no widget is returned.
                     auto* impl = static_cast<GtkWebViewImpl*>(data);
                     if (impl->new_window_decided) {
                       impl->new_window_decided = false;
                       return nullptr;
                     }
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     // For window.open(), which had no policy decision, the hook is still told of
                     // the address. Its answer is ignored, since returning nullptr means no window
                     // either way.
                     impl->decide_new_window(uri != nullptr ? uri : "");
                     return nullptr;
                   }),
                   this);
  g_signal_connect(view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                     auto* impl = static_cast<GtkWebViewImpl*>(data);
                     // Only messages named "invoke" are taken. FALSE leaves every other message to
                     // other handlers.
                     if (g_strcmp0(webkit_user_message_get_name(message), "invoke") != 0) return FALSE;
                     impl->app_->on_page_call(*impl, message);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer data) {
                     // window.close() of the shell page (or WebDriver ending its session) closes the
                     // window; a pane's page cannot close the pane. It is the window operation
                     // "close" asked by the page now loaded, so it passes the same check first.
                     auto* impl = static_cast<GtkWebViewImpl*>(data);
                     // Only the window's own page may close the window; a pane's close request is
                     // ignored.
                     if (!impl->own()) return;
                     const char* uri = webkit_web_view_get_uri(v);
                     PermissionRequest request;
                     request.command = kWindowClose;
                     request.webview_label = impl->label();
                     request.window_label = impl->window_label();
                     request.frame_url = uri != nullptr ? uri : "";
                     // The same permission check a page call of kWindowClose passes, made with the
                     // page's current address as the frame.
                     if (!impl->app_->permitted(request)) return;
                     if (auto window = impl->app_->find_window(impl->window_label())) {
                       gtk_window_close(window->gtk_window());
                     }
                   }),
                   this);
  // A pane destroyed by close() leaves its window's map here. If the window is already gone,
  // find_window gives null and nothing is left to clean up.
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<GtkWebViewImpl*>(data);
                     if (auto window = impl->app_->find_window(impl->window_label())) {
                       window->forget_webview(impl->label());
                     }
                   }),
                   this);
}

// Only stores the bounds and queues a resize of the overlay; on_child_position reads them at the
// next allocation. A view with no parent keeps them for when it gets one.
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
  // await hands `done` to the body, which may call it later: here the async cookie callback calls
  // it.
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
    // The C callback carries only a pointer, so `done` moves to the heap. The callback takes
    // ownership back in a unique_ptr, so it is freed however the call ends.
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

// The own view is refused because its widget is the window's only page. Destroying a pane's widget
// runs the destroy handler, which removes it from the window's map.
ShellResult<void> GtkWebViewImpl::close() {
  return MainLoop::instance().call<void>([self = shared_from_this()]() -> ShellResult<void> {
    if (self->view_ == nullptr) return platform::err(gone("the web view " + self->label()));
    if (self->own_) return platform::err(ShellError{"the window's own web view closes with the window"});
    gtk_widget_destroy(GTK_WIDGET(self->view_));
    return {};
  });
}

// ---- window implementation ------------------------------------------------------------------

gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  // The overlay asks this for each overlay child, that is for each pane. A child with no holder
  // returns FALSE and gets GTK's default placement.
  auto* holder = static_cast<std::shared_ptr<GtkWebViewImpl>*>(g_object_get_data(G_OBJECT(child), kImplKey));
  if (holder == nullptr) return FALSE;
  const LogicalRect& r = (*holder)->bounds();
  // Widget coordinates in GTK 3 are logical already (GDK_SCALE multiplies them on screen).
  allocation->x = static_cast<int>(std::lround(r.x));
  allocation->y = static_cast<int>(std::lround(r.y));
  // Width and height are at least 1, so bounds of zero still give a valid allocation.
  allocation->width = std::max(1, static_cast<int>(std::lround(r.width)));
  allocation->height = std::max(1, static_cast<int>(std::lround(r.height)));
  (void)overlay;
  return TRUE;
}

void GtkWindowImpl::create(GtkApplication* gapp, const MainWindowSpec& spec, const std::string& title) {
  // The widget starts with a floating-free toplevel reference held by GTK; this object does not
  // own it.
  GtkWidget* widget = gtk_application_window_new(gapp);
  window_ = GTK_WINDOW(widget);
  g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&window_));
  // Same pattern as the web views: the widget keeps the impl alive, and the raw `this` given to
  // the handlers below relies on that.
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
  // The default size is the content size; for a window not yet shown, set_menubar adds the menu
  // bar's height to it.
  gtk_window_set_default_size(window_, static_cast<int>(spec.inner_size.width),
                              static_cast<int>(spec.inner_size.height));
  if (spec.center) {
    // Centring takes effect when the window is first shown.
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  overlay_ = gtk_overlay_new();
  // The minimum goes on the overlay, so it bounds the content and the menu bar comes on top of it.
  if (spec.min_inner_size) {
    gtk_widget_set_size_request(overlay_, static_cast<int>(spec.min_inner_size->width),
                                static_cast<int>(spec.min_inner_size->height));
  }
  if (spec.max_inner_size) {
    // The maximum is a geometry hint on the whole window.
    GdkGeometry geometry{};
    geometry.max_width = static_cast<int>(spec.max_inner_size->width);
    geometry.max_height = static_cast<int>(spec.max_inner_size->height);
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MAX_SIZE);
  }
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  // pack_end, so a menu bar packed later with pack_start and moved to index 0 sits above the
  // overlay.
  gtk_box_pack_end(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(widget), box_);

  // Each configure event may report a move; FALSE lets GTK go on handling the event.
  g_signal_connect(widget, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkWindowImpl*>(self)->on_configure();
                     return FALSE;
                   }),
                   this);
  // Read before the notify handler is connected, so that the first change is measured against the
  // starting scale.
  last_scale_ = gtk_widget_get_scale_factor(widget);
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkWindowImpl*>(self)->on_scale_changed();
                   }),
                   this);
  // The overlay's allocation is the content area, so its size-allocate drives Resized.
  g_signal_connect(overlay_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                     static_cast<GtkWindowImpl*>(self)->on_allocate();
                   }),
                   this);
  g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     w->app_->window_event(*w, WindowEvent{WindowEvent::CloseRequested{}});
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
  // A menu set before this window existed is applied now.
  if (app_->menubar_model() != nullptr) {
    set_menubar(app_->menubar_model());
  }
}

// Replaces any earlier bar with one built from the model.
void GtkWindowImpl::set_menubar(GMenuModel* model) {
  if (menubar_ != nullptr) {
    gtk_widget_destroy(menubar_);
    menubar_ = nullptr;
  }
  menubar_ = gtk_menu_bar_new_from_model(model);
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  // Moved to index 0 so that the bar is always on top, even after replacements.
  gtk_box_reorder_child(GTK_BOX(box_), menubar_, 0);
  // A shown window just shows the bar: its size stays, so the content area shrinks by the bar's
  // height.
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
    // Example: default 800×600 and a bar that prefers 24 pixels gives 800×624, so the content
    // still opens at 800×600.
    gtk_window_set_default_size(window_, width, height + menu_height);
  }
}

// Nothing stands beside the content, so the horizontal offset is always 0.
int GtkWindowImpl::content_offset_x() const { return 0; }

int GtkWindowImpl::content_offset_y() const {
  // A window with no menu bar, or with a hidden one, has its content at the top.
  if (menubar_ == nullptr || !gtk_widget_get_visible(menubar_)) return 0;
  // Once realized, the bar's real height counts; before that, its preferred height is the best
  // guess.
  if (gtk_widget_get_realized(menubar_)) return gtk_widget_get_allocated_height(menubar_);
  int height = 0;
  gtk_widget_get_preferred_height(menubar_, nullptr, &height);
  return height;
}

// Added as the overlay's main child, so it fills the overlay and on_child_position never places
// it. This must run before the window is stored, as build_main_window does.
void GtkWindowImpl::adopt_own_webview(std::shared_ptr<GtkWebViewImpl> view) {
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view->view()));
  views_[view->label()] = view;
}

// Null for an unknown or destroyed view, and also when the main-loop call itself fails.
std::shared_ptr<WebView> GtkWindowImpl::webview(const std::string& label) {
  auto found = MainLoop::instance().call<std::shared_ptr<WebView>>(
      [self = shared_from_this(), label]() -> ShellResult<std::shared_ptr<WebView>> {
        auto view = self->find_view(label);
        if (view == nullptr || view->view() == nullptr) return std::shared_ptr<WebView>();
        return std::shared_ptr<WebView>(view);
      });
  return found ? found.value() : nullptr;
}

ShellResult<std::shared_ptr<WebView>> GtkWindowImpl::add_child_webview(WebViewSpec spec) {
  return MainLoop::instance().call<std::shared_ptr<WebView>>(
      [self = shared_from_this(), spec = std::move(spec)]() mutable -> ShellResult<std::shared_ptr<WebView>> {
        if (self->window_ == nullptr) return platform::err(gone("the window " + self->label_));
        // A label in use by a live view is refused; a destroyed view's label can be taken again.
        // The own view's label is the window's, so a pane cannot take that label.
        if (auto existing = self->find_view(spec.label); existing && existing->view() != nullptr) {
          return platform::err(ShellError{"a web view labelled " + spec.label + " exists"});
        }
        // Copied before spec is moved into the impl.
        const std::string url = spec.url;
        auto view = std::make_shared<GtkWebViewImpl>(self->app_, std::move(spec), self->label_, false);
        view->create(self->app_->web_context(), self->app_->automation(), self->app_->developer_extras(),
                     self->app_->compositing());
        // An overlay child, so on_child_position places it at its bounds.
        gtk_overlay_add_overlay(GTK_OVERLAY(self->overlay_), GTK_WIDGET(view->view()));
        self->views_[view->label()] = view;
        gtk_widget_show(GTK_WIDGET(view->view()));
        webkit_web_view_load_uri(view->view(), url.c_str());
        return std::shared_ptr<WebView>(view);
      });
}

// Moved is reported only when the frame position differs from the last one reported, since
// configure events also come for resizes.
void GtkWindowImpl::on_configure() {
  auto position = outer_position();
  if (position && (!last_position_ || *last_position_ != position.value())) {
    last_position_ = position.value();
    app_->window_event(*this, WindowEvent{WindowEvent::Moved{position.value()}});
  }
}

// notify::scale-factor may fire with an unchanged value; only a real change is reported, together
// with the new physical content size.
void GtkWindowImpl::on_scale_changed() {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  if (scale == last_scale_) return;
  last_scale_ = scale;
  auto size = inner_size_now();
  app_->window_event(*this, WindowEvent{WindowEvent::ScaleFactorChanged{static_cast<double>(scale), size.value()}});
}

// Repeated allocations at the same size report nothing.
void GtkWindowImpl::on_allocate() {
  auto size = inner_size_now();
  if (!size || (last_size_ && *last_size_ == size.value())) return;
  last_size_ = size.value();
  // Laying the panes out again queues a resize of the overlay; do it after this allocation.
  MainLoop::instance().post([self = shared_from_this(), size = size.value()] {
    if (self->window_ != nullptr) {
      self->app_->window_event(*self, WindowEvent{WindowEvent::Resized{size}});
    }
  });
}

// `self` keeps the object alive through window_gone, which erases the app's strong reference while
// the widget's holder may also be going. window_ is cleared first, so operations queued behind
// this report "no longer exists".
void GtkWindowImpl::on_destroyed() {
  auto self = shared_from_this();
  window_ = nullptr;
  app_->window_event(*this, WindowEvent{WindowEvent::Destroyed{}});
  // This may end the application when it was the last window.
  app_->window_gone(label_);
}

// The dark preference is a GtkSettings value for the whole process, so it changes every window,
// not only this one.
ShellResult<void> GtkWindowImpl::set_theme(Theme theme) {
  return act([theme](GtkWindowImpl& w) { w.app_->apply_theme(theme); });
}

// ---- application implementation -------------------------------------------------------------

bool GtkApp::init() {
  // An invalid id returns false, and build_application turns that into an error; gapp_ then stays
  // null.
  if (!g_application_id_is_valid(config_.identifier.c_str())) {
    return false;
  }
  // Test builds only: WebDriver may drive the window. A production build ignores the switch.
  automation_ = config_.automation && config_.identifier != "ru.selvan.desktop";
  // NON_UNIQUE: each launch runs its own instance, with no hand-over to one already running.
  gapp_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(gapp_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     static_cast<GtkApp*>(self)->activate();
                   }),
                   this);
  return true;
}

void GtkApp::activate() {
  // A WebDriver session keeps WebKit's compositing: WebKitGTK 2.50 never answers a WebDriver
  // screenshot of a view painted without it (the request waits for a frame that does not come).
  compositing_ = automation_ ? Compositing::WebKitDefault : compositing_for(display_gl_renderer());
  // With a data directory, WebKit's data goes under data_dir()/webkit, cookies persist in an
  // SQLite file there, and the cache goes under the user cache directory plus the identifier;
  // without one, the context's defaults are used.
  auto data = data_dir();
  WebKitWebsiteDataManager* manager = nullptr;
  if (data) {
    const char* cache_home = g_get_user_cache_dir();
    // Example: a cache home of ~/.cache and an identifier "a.b.c" give ~/.cache/a.b.c; /tmp is
    // used when GLib gives no cache home.
    const std::string cache = std::string(cache_home != nullptr ? cache_home : "/tmp") + "/" + config_.identifier;
    const std::string webkit_data = (data.value() / "webkit").string();
    manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                       webkit_data.c_str(), "base-cache-directory", cache.c_str(),
                                                       nullptr));
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 (webkit_data + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
  } else {
    context_ = webkit_web_context_new();
  }
  webkit_web_context_set_web_extensions_directory(context_, webext_directory().string().c_str());
  const std::string scheme(kAppScheme);
  // Every request of the application scheme goes to serve(), from any view of the context.
  webkit_web_context_register_uri_scheme(
      context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure and CORS-enabled, so pages of the scheme count as a secure context and may make
  // cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "selvan");
                       webkit_application_info_set_version(info, 1, 3, 1);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The session gets no new view: it is handed the own view of the first
                       // window in label order, because the own view's label equals its window's
                       // label.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                                          // The session drives the main window's own page.
                                          auto* a = static_cast<GtkApp*>(app);
                                          for (auto& [label, window] : a->windows_) {
                                            if (auto view = window->find_view(label)) return view->view();
                                          }
                                          // With no window or no live own view, the session gets
                                          // none.
                                          return nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
  // Only a buffer of exactly 256×256 RGBA pixels becomes the default icon; any other size leaves
  // the icon unchanged.
  if (!config_.icon_rgba.empty() && config_.icon_rgba.size() == 256u * 256u * 4u) {
    GBytes* bytes = g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size());
    // Rowstride 256 × 4 = 1024 bytes, with alpha and 8 bits per sample, matches the packed buffer.
    // The pixbuf holds its own reference to the bytes.
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 256, 256, 256 * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  g_set_application_name(config_.product_name.c_str());
  // Keep the application alive by our own hold: it ends through request_exit, not when GTK sees
  // its last window go.
  g_application_hold(G_APPLICATION(gapp_));
  install_actions();

  // A failing setup prints its message and finishes with status 101; Ready is then never sent.
  if (builder_.setup) {
    auto done = builder_.setup(*this);
    if (!done) {
      std::fprintf(stderr, "error while running the application: %s\n", done.error().message.c_str());
      finish(101);
      return;
    }
  }
  RunEvent ready{RunEvent::Ready{}};
  // Ready comes only after setup has succeeded.
  if (run_handler_) run_handler_(*this, ready);
}

// Registers the app.* actions that menu items name through action_name, each with its enabled
// state, plus three keyboard accelerators.
void GtkApp::install_actions() {
  struct Entry {
    const char* name;
    void (*fn)(GtkApp&);
    bool enabled;
  };
  auto active = [](GtkApp& app) -> GtkWindow* { return gtk_application_get_active_window(app.gapp_); };
  // Stored in statics because the lambdas in the array below must convert to plain function
  // pointers and so cannot capture; statics are reachable without capture.
  static GtkWindow* (*active_window)(GtkApp&) = active;
  auto focused_view = [](GtkApp& app) -> WebKitWebView* {
    GtkWindow* w = gtk_application_get_active_window(app.gapp_);
    GtkWidget* focus = w != nullptr ? gtk_window_get_focus(w) : nullptr;
    // Walks up from the focused widget to the nearest web view, so an editing command reaches the
    // view holding the focus, pane or own page.
    for (GtkWidget* it = focus; it != nullptr; it = gtk_widget_get_parent(it)) {
      if (WEBKIT_IS_WEB_VIEW(it)) return WEBKIT_WEB_VIEW(it);
    }
    return nullptr;
  };
  static WebKitWebView* (*focused)(GtkApp&) = focused_view;
  static const Entry entries[] = {
      {"about",
       [](GtkApp& app) {
         // The first icon of GTK's default list, or no logo when none was set.
         GdkPixbuf* icon = gtk_window_get_default_icon_list() != nullptr
                               ? GDK_PIXBUF(gtk_window_get_default_icon_list()->data)
                               : nullptr;
         gtk_show_about_dialog(active_window(app), "program-name", app.config_.product_name.c_str(), "version",
                               app.config_.version.c_str(), "logo", icon, nullptr);
       },
       true},
      // No desktop-wide services menu exists here; the item stays, disabled.
      {"services", [](GtkApp&) {}, false},
      {"hide",
       [](GtkApp& app) {
         // Iconifies every window of the application.
         for (GList* it = gtk_application_get_windows(app.gapp_); it != nullptr; it = it->next) {
           gtk_window_iconify(GTK_WINDOW(it->data));
         }
       },
       true},
      {"hide-others", [](GtkApp&) {}, false},
      {"show-all",
       [](GtkApp& app) {
         for (GList* it = gtk_application_get_windows(app.gapp_); it != nullptr; it = it->next) {
           gtk_window_deiconify(GTK_WINDOW(it->data));
           gtk_window_present(GTK_WINDOW(it->data));
         }
       },
       true},
      {"quit", [](GtkApp& app) { app.request_exit(std::nullopt); }, true},
      {"close-window",
       [](GtkApp& app) {
         if (GtkWindow* w = active_window(app)) gtk_window_close(w);
       },
       true},
      {"undo",
       [](GtkApp& app) {
         if (auto* v = focused(app)) webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_UNDO);
       },
       true},
      {"redo",
       [](GtkApp& app) {
         if (auto* v = focused(app)) webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_REDO);
       },
       true},
      {"cut",
       [](GtkApp& app) {
         if (auto* v = focused(app)) webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_CUT);
       },
       true},
      {"copy",
       [](GtkApp& app) {
         if (auto* v = focused(app)) webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_COPY);
       },
       true},
      {"paste",
       [](GtkApp& app) {
         if (auto* v = focused(app)) webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_PASTE);
       },
       true},
      {"select-all",
       [](GtkApp& app) {
         if (auto* v = focused(app)) webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_SELECT_ALL);
       },
       true},
      {"fullscreen",
       [](GtkApp& app) {
         if (GtkWindow* w = active_window(app)) {
           GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
           // Toggles fullscreen by the current GDK state; a window not realized counts as not
           // fullscreen.
           if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
             gtk_window_unfullscreen(w);
           } else {
             gtk_window_fullscreen(w);
           }
         }
       },
       true},
      {"minimize",
       [](GtkApp& app) {
         if (GtkWindow* w = active_window(app)) gtk_window_iconify(w);
       },
       true},
      {"zoom",
       [](GtkApp& app) {
         if (GtkWindow* w = active_window(app)) {
           if (gtk_window_is_maximized(w)) {
             gtk_window_unmaximize(w);
           } else {
             gtk_window_maximize(w);
           }
         }
       },
       true},
  };
  for (const Entry& e : entries) {
    GSimpleAction* action = g_simple_action_new(e.name, nullptr);
    g_simple_action_set_enabled(action, e.enabled ? TRUE : FALSE);
    // The function pointer is kept on the action itself, so the one callback below serves every
    // entry.
    g_object_set_data(G_OBJECT(action), "selvan-fn", reinterpret_cast<gpointer>(e.fn));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                       auto fn = reinterpret_cast<void (*)(GtkApp&)>(g_object_get_data(G_OBJECT(a), "selvan-fn"));
                       fn(*static_cast<GtkApp*>(self));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(action));
    // The action map keeps its own reference.
    g_object_unref(action);
  }
  const char* quit[] = {"<Control>q", nullptr};
  const char* close[] = {"<Control>w", nullptr};
  const char* fullscreen[] = {"F11", nullptr};
  // Ctrl+Q quits, Ctrl+W closes the active window and F11 toggles fullscreen.
  gtk_application_set_accels_for_action(gapp_, "app.quit", quit);
  gtk_application_set_accels_for_action(gapp_, "app.close-window", close);
  gtk_application_set_accels_for_action(gapp_, "app.fullscreen", fullscreen);
}

// Maps each predefined menu action to the app.* name that install_actions registers.
const char* action_name(PredefinedAction action) {
  switch (action) {
    case PredefinedAction::About:
      return "app.about";
    case PredefinedAction::Services:
      return "app.services";
    case PredefinedAction::Hide:
      return "app.hide";
    case PredefinedAction::HideOthers:
      return "app.hide-others";
    case PredefinedAction::ShowAll:
      return "app.show-all";
    case PredefinedAction::Quit:
      return "app.quit";
    case PredefinedAction::CloseWindow:
      return "app.close-window";
    case PredefinedAction::Undo:
      return "app.undo";
    case PredefinedAction::Redo:
      return "app.redo";
    case PredefinedAction::Cut:
      return "app.cut";
    case PredefinedAction::Copy:
      return "app.copy";
    case PredefinedAction::Paste:
      return "app.paste";
    case PredefinedAction::SelectAll:
      return "app.select-all";
    case PredefinedAction::Fullscreen:
      return "app.fullscreen";
    case PredefinedAction::Minimize:
      return "app.minimize";
    case PredefinedAction::Zoom:
      return "app.zoom";
  }
  // A value outside the enumeration falls back to the about action.
  return "app.about";
}

// Builds the GMenu of the model; separators start a new section, as GMenu draws them.
GMenu* build_menu(const std::vector<MenuNode>& nodes) {
  // Example: Cut, Copy, separator, Select All gives two sections. A leading separator or several
  // in a row add no empty section, since flush appends a section only when it has items.
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    }
    // Our reference is dropped after appending; the menu keeps the section it took.
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const MenuNode& node : nodes) {
    switch (node.kind) {
      case MenuNode::Kind::Separator:
        flush();
        break;
      case MenuNode::Kind::Predefined:
        // A predefined node with no action becomes About.
        g_menu_append(section, node.text.c_str(), action_name(node.action.value_or(PredefinedAction::About)));
        break;
      case MenuNode::Kind::Submenu: {
        // Submenus are built recursively with the same section rules.
        GMenu* sub = build_menu(node.children);
        g_menu_append_submenu(section, node.text.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
        break;
      }
    }
  }
  flush();
  // The last, unused section is freed.
  g_object_unref(section);
  return menu;
}

ShellResult<void> GtkApp::set_menu(std::unique_ptr<Menu> menu) {
  // A null menu is refused before any work reaches the main thread.
  if (menu == nullptr) return platform::err(ShellError{"no menu"});
  // Shared, because the closure must be copyable to live in a std::function and a unique_ptr is
  // not.
  auto shared = std::shared_ptr<Menu>(std::move(menu));
  return MainLoop::instance().call<void>([this, shared]() -> ShellResult<void> {
    // The top level is the menu bar itself: its submenus are its entries.
    GMenu* bar = g_menu_new();
    for (const MenuNode& node : shared->nodes()) {
      // Only top-level submenus become entries of the bar; other top-level nodes are skipped.
      if (node.kind != MenuNode::Kind::Submenu) continue;
      GMenu* sub = build_menu(node.children);
      g_menu_append_submenu(bar, node.text.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    }
    // The old model is released and every window's bar is rebuilt from the new one; windows made
    // later pick it up in create.
    if (menu_model_ != nullptr) g_object_unref(menu_model_);
    menu_model_ = G_MENU_MODEL(bar);
    for (auto& [label, window] : windows_) {
      window->set_menubar(menu_model_);
    }
    return {};
  });
}

// The window's own view takes the window's label and loads the application origin plus "/" plus
// spec.url; for example "index.html" becomes kAppOrigin + "/index.html".
ShellResult<std::shared_ptr<Window>> GtkApp::build_main_window(const MainWindowSpec& spec, const std::string& title,
                                                               bool visible) {
  return MainLoop::instance().call<std::shared_ptr<Window>>(
      [this, spec, title, visible]() -> ShellResult<std::shared_ptr<Window>> {
        // Labels are unique among live windows; a destroyed window's label is free again once
        // window_gone has erased it.
        if (windows_.count(spec.label) != 0) {
          return platform::err(ShellError{"a window labelled " + spec.label + " exists"});
        }
        auto window = std::make_shared<GtkWindowImpl>(this, spec.label);
        window->create(gapp_, spec, title);
        WebViewSpec own;
        own.label = spec.label;
        own.url = std::string(kAppOrigin) + "/" + spec.url;
        auto view = std::make_shared<GtkWebViewImpl>(this, std::move(own), spec.label, true);
        view->create(context_, automation_, developer_extras(), compositing_);
        window->adopt_own_webview(view);
        // Stored before loading, so a request or page call made during the load finds the window.
        windows_[spec.label] = window;
        webkit_web_view_load_uri(view->view(), view->spec().url.c_str());
        // Shows the box and everything in it, not the window, so the window appears only when
        // `visible` is true or show() is called later.
        gtk_widget_show_all(gtk_widget_get_parent(window->overlay()));
        if (visible) {
          gtk_widget_show(GTK_WIDGET(window->gtk_window()));
        }
        return std::shared_ptr<Window>(window);
      });
}

std::shared_ptr<Window> GtkApp::window(const std::string& label) {
  auto found = MainLoop::instance().call<std::shared_ptr<Window>>([this, label]() -> ShellResult<std::shared_ptr<Window>> {
    auto w = find_window(label);
    if (w == nullptr || w->gtk_window() == nullptr) return std::shared_ptr<Window>();
    return std::shared_ptr<Window>(w);
  });
  return found ? found.value() : nullptr;
}

// $XDG_DATA_HOME or ~/.local/share, followed by the identifier; an empty base is an error.
ShellResult<std::filesystem::path> GtkApp::data_dir() {
  const char* base = g_get_user_data_dir();  // $XDG_DATA_HOME or ~/.local/share
  if (base == nullptr || *base == '\0') return platform::err(ShellError{"no user data directory"});
  return std::filesystem::path(base) / config_.identifier;
}

ShellResult<std::filesystem::path> GtkApp::resource_dir() {
  char buf[4096];
  // readlink does not add a terminator, hence the byte reserved for it in the buffer and the one
  // written after the path.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    std::error_code ec;
    auto beside = std::filesystem::path(buf).parent_path() / "resources";
    // A resources folder beside the executable wins; otherwise the install prefix's share/selvan
    // is used.
    if (std::filesystem::is_directory(beside, ec)) return beside;
  }
  return std::filesystem::path(SELVAN_INSTALL_PREFIX) / "share" / "selvan";
}

ShellResult<std::filesystem::path> GtkApp::home_dir() {
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return platform::err(ShellError{"no home directory"});
  return std::filesystem::path(home);
}

// Dark and Light force the preference; any other theme goes back to the value read the first time.
void GtkApp::apply_theme(Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  if (!system_prefers_dark_) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    system_prefers_dark_ = dark;
  }
  gboolean dark = *system_prefers_dark_;
  if (theme == Theme::Dark) dark = TRUE;
  if (theme == Theme::Light) dark = FALSE;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void GtkApp::window_gone(const std::string& label) {
  windows_.erase(label);
  // The last window going asks to exit, which the run handler may still hold.
  if (windows_.empty() && !finishing_) {
    request_exit(std::nullopt);
  }
}

// The run handler sees ExitRequested and may set `held` to keep running; otherwise the exit
// finishes, with status 0 when no code was given.
void GtkApp::request_exit(std::optional<int> code) {
  if (finishing_) return;
  RunEvent event{RunEvent::ExitRequested{code}};
  if (run_handler_) run_handler_(*this, event);
  if (std::get<RunEvent::ExitRequested>(event.kind).held) return;
  finish(code.value_or(0));
}

// The order is: the Exit event, then the end of MainLoop, then the release of the hold taken in
// activate, then the quit of the application.
void GtkApp::finish(int status) {
  if (finishing_) return;
  finishing_ = true;
  status_ = status;
  RunEvent event{RunEvent::Exit{}};
  if (run_handler_) run_handler_(*this, event);
  MainLoop::instance().end();
  g_application_release(G_APPLICATION(gapp_));
  g_application_quit(G_APPLICATION(gapp_));
}

// The parameters are the command name, its arguments, the frame's address and the main-frame flag;
// anything else is answered at once as malformed.
void GtkApp::on_page_call(GtkWebViewImpl& view, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sssb)"))) {
    webkit_user_message_send_reply(message, webkit_user_message_new("reply", g_variant_new("(bs)", FALSE,
                                                                                           "Malformed page call")));
    return;
  }
  const char* name = nullptr;
  const char* args = nullptr;
  const char* frame = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&s&sb)", &name, &args, &frame, &main_frame);
  const std::string command = name;
  // The message stays referenced until the responder's posted reply has been sent.
  g_object_ref(message);
  // Answers go back on the main thread, whichever thread gives them.
  Responder responder(command, [message](bool ok, std::string payload) {
    MainLoop::instance().post([message, ok, payload = std::move(payload)] {
      // A GVariant string must be valid UTF-8, so invalid bytes in the payload are replaced.
      gchar* valid = g_utf8_make_valid(payload.c_str(), static_cast<gssize>(payload.size()));
      webkit_user_message_send_reply(message,
                                     webkit_user_message_new("reply", g_variant_new("(bs)", ok ? TRUE : FALSE, valid)));
      g_free(valid);
      g_object_unref(message);
    });
  });
  const PermissionRequest request{command, view.label(), view.window_label(), frame, main_frame != FALSE};
  // Nothing runs before this check, not even the window operations below.
  if (!permitted(request)) {
    responder.reject(refusal_text(command));
    return;
  }
  auto window = find_window(view.window_label());
  // These four window commands are handled here, on the page's own window, and resolve with "null"
  // on success.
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
  // Every other command goes to the builder's commands; when none takes it, the responder rejects
  // it as not found.
  Invocation call{command,
                  args,
                  Caller{view.label(), view.window_label(), frame, main_frame != FALSE},
                  view.shared_from_this(),
                  window,
                  std::move(responder)};
  const bool taken = builder_.commands && builder_.commands(call);
  if (!taken) {
    call.responder.reject(not_found_text(command));
  }
}

// Serves a file only to the own view labelled "shell", for host localhost, when an assets provider
// exists; every other request fails with NOT_FOUND.
void GtkApp::serve(WebKitURISchemeRequest* request) {
  WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
  auto* holder = requester != nullptr
                     ? static_cast<std::shared_ptr<GtkWebViewImpl>*>(g_object_get_data(G_OBJECT(requester), kImplKey))
                     : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // An address that does not parse gives an empty host and path, and so a NOT_FOUND.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const std::string host = parsed != nullptr && g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
  const std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  std::optional<ServedFile> file;
  // Pages in the panes can request the application scheme too: only the shell's own page is
  // served.
  if (holder != nullptr && (*holder)->own() && (*holder)->label() == "shell" && host == "localhost" &&
      config_.assets) {
    file = config_.assets(path);
  }
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap without a copy; GBytes frees it when its last reference goes.
  auto* body = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With nosniff WebKit reads the type from these headers: without Content-Type here every
  // script and style sheet would be refused silently.
  soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (file->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", file->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response and the stream hold what they need, so the local references are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

int GtkApp::run(RunEventHandler on_run_event) {
  run_handler_ = std::move(on_run_event);
  // Binds MainLoop to this thread: run() must be called on the thread that is to be the main
  // thread.
  MainLoop::instance().bind_to_current_thread();
  char program[] = "selvan";
  // A fixed argv of one element, so the process's real arguments never reach GApplication.
  char* argv[] = {program, nullptr};
  // Our own switches never reach GApplication's parser.
  const int rc = g_application_run(G_APPLICATION(gapp_), 1, argv);
  MainLoop::instance().end();
  // After finish, the status given there; otherwise g_application_run's own code.
  return finishing_ ? status_ : rc;
}

}  // namespace

ShellResult<std::unique_ptr<Application>> build_application(ShellConfig config, Builder builder) {
  auto app = std::make_unique<GtkApp>(std::move(config), std::move(builder));
  // An invalid application id gives an error naming the identifier, and no application is
  // returned.
  if (!app->init()) {
    return platform::err(ShellError{"the identifier " + app->config().identifier + " is not a valid application id"});
  }
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace platform::gtk
