// The window-shell seam: everything the application asks of its windows, web views, menu,
// events and page commands. The GTK/WebKitGTK implementation lives in platform/gtk/; unit tests
// use the recording fake of tests/support/fake_shell/.
//
// Threads: every Window and WebView operation may be called from any thread. Called on the main
// thread it runs at once; called from a worker it is posted to the main loop and awaited, except
// Window::set_theme, which is posted and never awaited. Window::post, WebView::evaluate and
// WebView::set_start_script are posted and never awaited from any thread, the main one included.
// The main thread never waits for a worker.
// Once the event loop has ended, awaited operations fail at once instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/shell/error.h"
#include "platform/shell/menu.h"

namespace platform::shell {

// ---- geometry -------------------------------------------------------------------------------

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A rectangle in logical points relative to the window's inner area (its top-left corner).
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // physical pixels in the virtual screen
  PhysicalSize size;
  PhysicalPosition work_area_position;  // the usable area without panels and docks
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// ---- the main window definition -------------------------------------------------------------

struct MainWindowSpec {
  std::string label = "shell";   // the window and its own web view share it
  std::string url = "index.html";  // relative to the application origin selvan://localhost/
  std::string title;             // the configured title; the start-up puts the product name on top
  LogicalSize inner_size{1040, 720};
  std::optional<LogicalSize> min_inner_size = LogicalSize{340, 420};
  std::optional<LogicalSize> max_inner_size;
  bool center = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

// The application origin of the embedded page files and of the shell page.
inline constexpr std::string_view kAppScheme = "selvan";
inline constexpr std::string_view kAppOrigin = "selvan://localhost";

// ---- native theme, cookies -------------------------------------------------------------------

enum class Theme { Light, Dark, System };

enum class SameSite { None, Lax, Strict };

// A session cookie (no expiry) given to a web view before it loads the page that needs it.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = true;
  bool http_only = true;
  SameSite same_site = SameSite::Lax;
  bool operator==(const Cookie&) const = default;
};

// ---- web views --------------------------------------------------------------------------------

class Window;

// Decides what a child web view's main frame may show: true allows it. Called on the main thread,
// once for each navigation of the main frame that the view's gate (below) lets be requested, when
// its response arrives, and once for each that the gate stopped, after it was stopped; also for a
// navigation of any frame to an address that is answered without a response (file:, a custom
// scheme), where a refusal holds for every frame. Sub-frames otherwise load whatever they ask.
using NavigationHook = std::function<bool(const std::string& url)>;
// Told of every request to open a new window (a link with a new-window target, window.open()) on
// the main thread. The shell has one window and never makes another, so the request opens nothing
// whatever the answer; false also stops a link's navigation before it starts.
using NewWindowHook = std::function<bool(const std::string& url)>;

// Which documents a child view's main frame may request at all, applied before any request
// leaves, redirects included: an address under one of `prefixes` and not among `stopped`, or an
// address of the about: scheme (which has no request). Any other main-frame document request is
// stopped unsent and its address put to the navigation hook, which must refuse it; the page stays
// as it was, though the loads it had running are stopped as any navigation stops them. The hook's
// owner derives the gate from its own rules.
struct MainFrameGate {
  std::vector<std::string> prefixes;
  std::vector<std::string> stopped;

  bool passes(std::string_view address) const;
  bool operator==(const MainFrameGate&) const = default;
};

// The page a child view shows in place of the engine's own error page when its main frame's load
// fails (no answer, a dropped connection, a refused certificate), given the failed address; it
// should offer to load that address again. A refusal by the gate or the hook is not a failure.
using FailurePage = std::function<std::string(const std::string& address)>;

struct WebViewSpec {
  std::string label;
  std::string url;                        // the start address
  std::vector<std::string> init_scripts;  // run at document start, main frame only
  NavigationHook on_navigation;           // empty: everything allowed
  NewWindowHook on_new_window;            // empty: every new window refused
  std::optional<MainFrameGate> main_frame_gate;  // none: every main-frame request is sent
  FailurePage failure_page;               // empty: the engine's error page
  LogicalRect bounds;
};

class WebView {
 public:
  virtual ~WebView() = default;

  virtual const std::string& label() const = 0;
  // The address of the page now loaded in the main frame.
  virtual ShellResult<std::string> url() = 0;
  virtual ShellResult<void> navigate(const std::string& url) = 0;
  // Shows the view; one that shows its failure page (WebViewSpec::failure_page) loads the failed
  // address again.
  virtual ShellResult<void> show() = 0;
  virtual ShellResult<void> hide() = 0;
  virtual ShellResult<void> set_bounds(const LogicalRect& bounds) = 0;
  virtual ShellResult<void> set_zoom(double factor) = 0;
  // How many logical points one CSS pixel of the page takes on screen: the factor given to
  // set_zoom (1 until then) times the desktop's text scaling, which the engine applies to every
  // page. Positive and finite.
  virtual ShellResult<double> page_zoom() = 0;
  virtual ShellResult<void> set_cookie(const Cookie& cookie) = 0;
  // Posted to the main loop and never awaited; the script's result and errors are dropped.
  virtual ShellResult<void> evaluate(const std::string& script) = 0;
  // The script every later load of the page runs in its main frame at document start, before the
  // page's own scripts and its first paint; it replaces the one given before, and the spec's
  // init scripts stay. Posted to the main loop and never awaited, like evaluate.
  virtual ShellResult<void> set_start_script(const std::string& script) = 0;
  // Closes a child web view and frees its label. The window's own web view is not closed here.
  virtual ShellResult<void> close() = 0;
};

// ---- windows ----------------------------------------------------------------------------------

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  // Inner: the content area, without the title bar, the borders and the menu bar. Outer: the
  // whole window with the frame the window manager draws around it. The positions are none where
  // the session does not tell a window where it is (Wayland): there the window cannot be placed
  // either, and set_position does nothing.
  virtual ShellResult<PhysicalSize> inner_size() = 0;
  virtual ShellResult<PhysicalSize> outer_size() = 0;
  virtual ShellResult<std::optional<PhysicalPosition>> inner_position() = 0;
  virtual ShellResult<std::optional<PhysicalPosition>> outer_position() = 0;
  virtual ShellResult<double> scale_factor() = 0;
  virtual ShellResult<std::vector<Monitor>> monitors() = 0;
  virtual ShellResult<std::optional<Monitor>> primary_monitor() = 0;

  virtual ShellResult<bool> is_minimized() = 0;
  virtual ShellResult<bool> is_maximized() = 0;
  virtual ShellResult<bool> is_fullscreen() = 0;

  // Puts the outer frame's top-left corner there: what outer_position() reads afterwards.
  virtual ShellResult<void> set_position(LogicalPosition position) = 0;
  // Gives the content area this size: what inner_size() reads afterwards.
  virtual ShellResult<void> set_size(LogicalSize size) = 0;
  virtual ShellResult<void> set_title(const std::string& title) = 0;
  // Posted to the main loop and never awaited, like WebView::evaluate: the engine restyles every
  // widget for a new theme, which takes the main thread a while.
  virtual ShellResult<void> set_theme(Theme theme) = 0;

  virtual ShellResult<void> show() = 0;
  virtual ShellResult<void> hide() = 0;
  virtual ShellResult<void> set_focus() = 0;
  virtual ShellResult<void> minimize() = 0;
  virtual ShellResult<void> maximize() = 0;
  virtual ShellResult<void> unmaximize() = 0;
  virtual ShellResult<void> toggle_maximize() = 0;
  virtual ShellResult<void> set_fullscreen(bool fullscreen) = 0;
  virtual ShellResult<void> start_dragging() = 0;
  // Asks to close the window: a CloseRequested event follows, then Destroyed.
  virtual ShellResult<void> close() = 0;

  // Runs the task with this window on the main thread once the loop gets to it, in order with the
  // window's and its web views' other posted operations; never waits. A task posted after the
  // window went away, or after the event loop ended, is dropped.
  virtual void post(std::function<void(Window&)> task) = 0;

  // The web view with this label in this window (the window's own one included), or null.
  virtual std::shared_ptr<WebView> webview(const std::string& label) = 0;
  // Adds a child web view over the window's own one at spec.bounds. A label in use is an error.
  virtual ShellResult<std::shared_ptr<WebView>> add_child_webview(WebViewSpec spec) = 0;
};

// ---- events -----------------------------------------------------------------------------------

struct WindowEvent {
  // Only where the session reports the window's position (Window::outer_position).
  struct Moved {
    PhysicalPosition position;
  };
  struct Resized {
    PhysicalSize inner_size;
  };
  struct ScaleFactorChanged {
    double scale_factor;
    PhysicalSize inner_size;
  };
  // The window's own page is drawn at another zoom (WebView::page_zoom): the desktop's text
  // scaling changed, or the page's zoom was set.
  struct PageZoomChanged {
    double page_zoom;
  };
  struct CloseRequested {};
  struct Destroyed {};
  struct Focused {
    bool focused;
  };
  struct ThemeChanged {
    Theme theme;
  };
  using Kind = std::variant<Moved, Resized, ScaleFactorChanged, PageZoomChanged, CloseRequested, Destroyed, Focused,
                            ThemeChanged>;
  Kind kind;
};

struct RunEvent {
  // The event loop is running; the start-up hook has run.
  struct Ready {};
  // The last window went away, Quit was chosen, or exit() was called (then with its status).
  // A handler that calls hold() keeps the application running.
  struct ExitRequested {
    std::optional<int> code;
    bool held = false;
    void hold() { held = true; }
  };
  // The event loop ends now.
  struct Exit {};
  using Kind = std::variant<Ready, ExitRequested, Exit>;
  Kind kind;
};

// ---- page commands --------------------------------------------------------------------------

// The built-in window operations a page can call through window.selvanShell.window; they pass the
// permission check under these names.
inline constexpr std::string_view kWindowMinimize = "window:minimize";
inline constexpr std::string_view kWindowToggleMaximize = "window:toggle_maximize";
inline constexpr std::string_view kWindowClose = "window:close";
inline constexpr std::string_view kWindowStartDragging = "window:start_dragging";

// Who calls: the web view's label, the window that holds it, and the calling frame.
struct Caller {
  std::string webview_label;
  std::string window_label;
  std::string frame_url;  // the address of the document in the calling frame
  bool main_frame = true;
};

// The answer of one page call. Answering is thread-safe and takes effect once; the shell delivers
// it to the page on the main thread. A responder dropped without an answer rejects the call, so a
// page promise never hangs.
class Responder {
 public:
  // ok: true for a JSON answer, false for a rejection text.
  using Sink = std::function<void(bool ok, std::string payload)>;

  Responder() = default;
  Responder(std::string command, Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(std::string json);    // a JSON text: "null", "{...}", "\"text\""
  void reject(std::string message);  // the rejection text as the page shows it
  bool answered() const;

 private:
  struct State {
    std::mutex mutex;
    std::string command;
    Sink sink;  // empty once answered
  };
  void answer(bool ok, std::string payload);
  std::unique_ptr<State> state_;
};

struct Invocation {
  std::string command;
  std::string args_json;  // the JSON text of the arguments object as the page sent it
  Caller caller;
  std::shared_ptr<WebView> webview;  // the calling web view
  std::shared_ptr<Window> window;    // the window that holds it
  Responder responder;
};

// Takes a permitted call or refuses it. Returns false when the name is not a command it knows;
// the shell then rejects the call as not found. A handler that takes the call moves the
// responder out and answers later, from any thread.
using CommandHandler = std::function<bool(Invocation& call)>;

struct PermissionRequest {
  std::string_view command;
  std::string_view webview_label;
  std::string_view window_label;
  std::string_view frame_url;
  bool main_frame = true;
};
// True when the call may go on. Run first, for every page command and window operation.
using PermissionCheck = std::function<bool(const PermissionRequest&)>;

// The shell's own rejection texts (English; the commands' Russian texts are their own).
// "Command X not allowed for this page"; a name past the bound of page_call_limits.h is not
// repeated, so a refusal costs little whatever the page sent.
std::string refusal_text(std::string_view command);
std::string not_found_text(std::string_view command);  // "Command X not found"

// ---- embedded page files --------------------------------------------------------------------

struct ServedFile {
  std::string body;  // the bytes to send, decompressed
  std::string mime;
  std::optional<std::string> content_security_policy;
};
// Answers a request path under the application origin (the path as requested, percent escapes
// and all), or nullopt for a file it does not have.
using AssetHandler = std::function<std::optional<ServedFile>(std::string_view path)>;

// ---- managed state ----------------------------------------------------------------------------

// Shared objects fetched by type (the desktop state, the update state ...). Registering a type
// twice keeps the first one.
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// ---- the application --------------------------------------------------------------------------

class Application;

using SetupHook = std::function<ShellResult<void>(Application& app)>;
using WindowEventHandler = std::function<void(Window& window, const WindowEvent& event)>;
using RunEventHandler = std::function<void(Application& app, RunEvent& event)>;

// What the entry function hands the shell before the application is built.
struct ShellConfig {
  std::string identifier;    // names the data directory
  std::string product_name;  // the application's name (menu, About)
  std::string version;
  AssetHandler assets;
  PermissionCheck permissions;
  std::vector<std::uint8_t> icon_rgba;  // 256 x 256, 8-bit RGBA rows; empty: no icon
  bool automation = false;              // let WebDriver drive the window (test builds only)
};

// Collects the managed state and the handlers before the application is built.
struct Builder {
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  SetupHook setup;
  CommandHandler commands;
  std::vector<WindowEventHandler> window_events;
};

// A call on the main thread once a delay has passed. start() arms it anew, dropping a call due
// earlier; stop() and the timer's end drop a pending call. Used on the main thread only.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void start(std::chrono::milliseconds delay) = 0;
  virtual void stop() = 0;
};

class Application {
 public:
  virtual ~Application() = default;

  virtual const ShellConfig& config() const = 0;
  virtual StateRegistry& state() = 0;

  // Builds the main window with its own web view (labelled like the window) loading spec.url under
  // the application origin. `title` replaces the configured one; `visible` false keeps it hidden.
  virtual ShellResult<std::shared_ptr<Window>> build_main_window(const MainWindowSpec& spec,
                                                                 const std::string& title, bool visible) = 0;
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;

  // The standard application menu as data, bound to working actions when installed.
  virtual ShellResult<std::unique_ptr<Menu>> default_menu() = 0;
  // Shows the menu as the application's menu (the main window's menu bar).
  virtual ShellResult<void> set_menu(std::unique_ptr<Menu> menu) = 0;

  // $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>, also when the variable is
  // empty or relative); nothing is created here. The running copy holds its lock file
  // instance.lock from before the start-up hook to its end.
  virtual ShellResult<std::filesystem::path> data_dir() = 0;
  // `resources` beside the executable in a build tree; share/selvan of the installed tree the
  // program lies in; else the configured <prefix>/share/selvan.
  virtual ShellResult<std::filesystem::path> resource_dir() = 0;
  virtual ShellResult<std::filesystem::path> home_dir() = 0;

  // An exit request with this status; once it passes the loop ends and run() returns it.
  virtual void exit(int status) = 0;
  // Runs the function on the main thread later; never waits.
  virtual void post(std::function<void()> task) = 0;
  // A timer of the main loop that calls `on_time`, not armed yet.
  virtual std::unique_ptr<Timer> timer(std::function<void()> on_time) = 0;

  // Runs the event loop on the calling (main) thread until the application ends; returns the
  // exit status.
  virtual int run(RunEventHandler on_run_event) = 0;
};

}  // namespace platform::shell
