// A recording stand-in for the window shell, for unit tests. Every operation of the application,
// its windows, web views and menu is appended to one log in call order (from any thread); any
// operation can be told to fail; tests fire window and run events, navigation and new-window
// requests, and page calls, and read the answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace fake_shell {

using namespace platform::shell;

// One recorded operation: who (window or web-view label, "app" or "menu"), what, and its argument
// in text form ("http://…", "0,42 1040x678", "dark", the script …).
struct Operation {
  std::string target;
  std::string name;
  std::string detail;
  bool operator==(const Operation&) const = default;
};

// The answer a page would receive for one call.
class CallResult {
 public:
  bool answered() const;
  // Waits until the call is answered (the handler may answer from a worker thread).
  void wait() const;
  bool ok() const;                // true: resolved with JSON; false: rejected
  std::string payload() const;    // the JSON text or the rejection text
  bool reached_handler() const;   // false when the permission check refused it first

 private:
  friend class FakeApplication;
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool answered = false;
    bool ok = false;
    std::string payload;
    bool reached_handler = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeApplication;

// Shared by the application and everything it made.
struct Recorder {
  std::mutex mutex;
  std::vector<Operation> log;
  struct Failure {
    std::string name;
    std::string target;  // empty: any target
    int skip = 0;        // let this many matching calls pass first
    bool once = false;
  };
  std::vector<Failure> failures;

  // Records the call and answers whether it must fail.
  bool record(const std::string& target, const std::string& name, const std::string& detail = {});
};

class FakeWebView : public WebView {
 public:
  FakeWebView(std::shared_ptr<Recorder> recorder, WebViewSpec spec, std::string window_label);

  const std::string& label() const override { return spec_.label; }
  ShellResult<std::string> url() override;
  ShellResult<void> navigate(const std::string& url) override;
  ShellResult<void> show() override;
  ShellResult<void> hide() override;
  ShellResult<void> set_bounds(const LogicalRect& bounds) override;
  ShellResult<void> set_zoom(double factor) override;
  ShellResult<double> page_zoom() override;
  ShellResult<void> set_cookie(const Cookie& cookie) override;
  ShellResult<void> evaluate(const std::string& script) override;
  ShellResult<void> set_start_script(const std::string& script) override;
  ShellResult<void> close() override;

  // Test side.
  const WebViewSpec& spec() const { return spec_; }
  const std::string& window_label() const { return window_label_; }
  bool visible() const { return visible_; }
  bool closed() const { return closed_; }
  LogicalRect bounds() const { return bounds_; }
  std::optional<double> zoom() const { return zoom_; }
  const std::vector<Cookie>& cookies() const { return cookies_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  const std::string& start_script() const { return start_script_; }
  void set_current_url(std::string url) { url_ = std::move(url); }
  const std::string& current_url() const { return url_; }
  // Asks the hooks as WebKit would; the defaults of an empty hook apply.
  bool request_navigation(const std::string& url);
  bool request_new_window(const std::string& url);

  std::function<void(const std::string&)> on_closed;  // set by the window
  // The desktop's text scaling, which page_zoom() answers times the zoom set.
  double text_scale = 1.0;

 private:
  std::shared_ptr<Recorder> recorder_;
  WebViewSpec spec_;
  std::string window_label_;
  std::string url_;
  bool visible_ = true;
  bool closed_ = false;
  LogicalRect bounds_;
  std::optional<double> zoom_;
  std::vector<Cookie> cookies_;
  std::vector<std::string> scripts_;
  std::string start_script_;
};

class FakeWindow : public Window {
 public:
  FakeWindow(std::shared_ptr<Recorder> recorder, std::string label);

  const std::string& label() const override { return label_; }
  ShellResult<PhysicalSize> inner_size() override;
  ShellResult<PhysicalSize> outer_size() override;
  ShellResult<std::optional<PhysicalPosition>> inner_position() override;
  ShellResult<std::optional<PhysicalPosition>> outer_position() override;
  ShellResult<double> scale_factor() override;
  ShellResult<std::vector<Monitor>> monitors() override;
  ShellResult<std::optional<Monitor>> primary_monitor() override;
  ShellResult<bool> is_minimized() override;
  ShellResult<bool> is_maximized() override;
  ShellResult<bool> is_fullscreen() override;
  ShellResult<void> set_position(LogicalPosition position) override;
  ShellResult<void> set_size(LogicalSize size) override;
  ShellResult<void> set_title(const std::string& title) override;
  ShellResult<void> set_theme(Theme theme) override;
  ShellResult<void> show() override;
  ShellResult<void> hide() override;
  ShellResult<void> set_focus() override;
  ShellResult<void> minimize() override;
  ShellResult<void> maximize() override;
  ShellResult<void> unmaximize() override;
  ShellResult<void> toggle_maximize() override;
  ShellResult<void> set_fullscreen(bool fullscreen) override;
  ShellResult<void> start_dragging() override;
  ShellResult<void> close() override;
  // Recorded as "post", then queued on the application's main loop (FakeApplication::drain runs
  // it); run at once when the window belongs to no application. Cannot fail.
  void post(std::function<void(Window&)> task) override;
  std::shared_ptr<WebView> webview(const std::string& label) override;
  ShellResult<std::shared_ptr<WebView>> add_child_webview(WebViewSpec spec) override;

  // Test side: the window's state, set freely; the set_* operations above change it too.
  PhysicalSize inner{1040, 720};
  PhysicalSize outer{1040, 748};
  PhysicalPosition inner_pos{120, 68};
  PhysicalPosition outer_pos{120, 40};
  bool positions_reported = true;  // false: a Wayland session, where set_position does nothing
  double scale = 1.0;
  std::vector<Monitor> monitor_list{Monitor{"fake-0", {0, 0}, {1280, 800}, {0, 0}, {1280, 770}, 1.0}};
  std::optional<Monitor> primary = Monitor{"fake-0", {0, 0}, {1280, 800}, {0, 0}, {1280, 770}, 1.0};
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = false;
  std::string title;
  std::optional<Theme> theme;

  std::shared_ptr<FakeWebView> fake_webview(const std::string& label);
  void attach_own_webview(std::shared_ptr<FakeWebView> view);
  std::function<void()> on_close;  // set by the application
  std::function<void(std::function<void()>)> on_post;  // set by the application: its post()

 private:
  std::shared_ptr<Recorder> recorder_;
  std::string label_;
  std::mutex views_mutex_;
  std::map<std::string, std::shared_ptr<FakeWebView>> views_;
};

class FakeMenu : public MenuModel {
 public:
  FakeMenu(std::shared_ptr<Recorder> recorder, std::vector<MenuNode> nodes)
      : MenuModel(std::move(nodes)), recorder_(std::move(recorder)) {}
  ShellResult<std::vector<MenuItemKind>> items(std::optional<std::size_t> submenu) override;
  ShellResult<std::string> text(const MenuPath& item) override;
  ShellResult<void> set_text(const MenuPath& item, const std::string& text) override;

 private:
  std::shared_ptr<Recorder> recorder_;
};

// The fake main loop's clock and its timers: the time moves only when a test advances it.
struct FakeClock {
  struct Entry {
    std::optional<std::chrono::milliseconds> due;  // empty: not armed
    std::function<void()> on_time;
  };
  std::mutex mutex;
  std::chrono::milliseconds now{0};
  std::map<std::uint64_t, Entry> timers;
  std::uint64_t next_id = 0;
};

class FakeTimer : public Timer {
 public:
  FakeTimer(std::shared_ptr<FakeClock> clock, std::function<void()> on_time);
  ~FakeTimer() override;
  FakeTimer(const FakeTimer&) = delete;
  FakeTimer& operator=(const FakeTimer&) = delete;

  void start(std::chrono::milliseconds delay) override;
  void stop() override;

 private:
  std::shared_ptr<FakeClock> clock_;
  std::uint64_t id_;
};

class FakeApplication : public Application {
 public:
  explicit FakeApplication(ShellConfig config = {}, Builder builder = {});

  const ShellConfig& config() const override { return config_; }
  StateRegistry& state() override { return *builder_.state; }
  ShellResult<std::shared_ptr<Window>> build_main_window(const MainWindowSpec& spec, const std::string& title,
                                                         bool visible) override;
  std::shared_ptr<Window> window(const std::string& label) override;
  ShellResult<std::unique_ptr<Menu>> default_menu() override;
  ShellResult<void> set_menu(std::unique_ptr<Menu> menu) override;
  ShellResult<std::filesystem::path> data_dir() override;
  ShellResult<std::filesystem::path> resource_dir() override;
  ShellResult<std::filesystem::path> home_dir() override;
  void exit(int status) override;
  void post(std::function<void()> task) override;
  std::unique_ptr<Timer> timer(std::function<void()> on_time) override;
  // Runs the start-up hook and fires Ready; returns at once with the status of a passed exit
  // request (0 when none passed yet). The fake has no loop: tests drive it.
  int run(RunEventHandler on_run_event) override;

  // ---- test side ----
  // Fail every later call of this operation (on this target; empty: any), after `skip` calls.
  void fail(const std::string& name, const std::string& target = {}, int skip = 0);
  void fail_once(const std::string& name, const std::string& target = {}, int skip = 0);
  std::vector<Operation> log() const;
  std::vector<Operation> log_of(const std::string& target) const;
  void clear_log();

  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  std::shared_ptr<FakeWebView> fake_webview(const std::string& label);  // in any window
  // A window with its own web view, without the start-up path (for tests of later Parts).
  std::shared_ptr<FakeWindow> add_window(const std::string& label, const std::string& url = "selvan://localhost/index.html");

  // Fires a window event through every registered handler.
  void fire_window_event(const std::string& window_label, WindowEvent event);
  // Fires a run event; answers whether an exit request was held.
  bool fire_run_event(RunEvent event);
  // A page call as the shell would receive it: permission check, then the handler.
  CallResult invoke(const std::string& command, const std::string& args_json, const std::string& webview_label,
                    std::optional<std::string> frame_url = std::nullopt, bool main_frame = true);
  // Runs the tasks given to post(), in order, also those they post.
  void drain();
  // Moves the main loop's clock on by `span`, calling on the way each timer that falls due, in the
  // order of their times (also those that such a call arms).
  void advance(std::chrono::milliseconds span);
  // How many timers are armed now.
  std::size_t armed_timers() const;

  std::optional<int> exit_status() const;  // set when an exit request passed
  const std::vector<MenuNode>* installed_menu() const { return installed_menu_ ? &installed_menu_->nodes() : nullptr; }

  std::filesystem::path data_path = "/tmp/selvan-fake/data";
  std::filesystem::path resource_path = "/tmp/selvan-fake/resources";
  std::filesystem::path home_path = "/tmp/selvan-fake/home";

 private:
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  ShellConfig config_;
  Builder builder_;
  RunEventHandler run_handler_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::deque<std::function<void()>> posted_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<Menu> installed_menu_;
  std::optional<int> exit_status_;
};

}  // namespace fake_shell
