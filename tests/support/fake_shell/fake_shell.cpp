/*
 * Gives unit tests a scripted copy of the shell: an application, its windows, their web views and
 * a menu, all sharing one Recorder. Each operation first calls Recorder::record, which logs it and
 * says whether a failure set up by fail() or fail_once() applies; if so, the operation returns an
 * error and changes nothing. Otherwise it updates plain fields that tests read back. Posted tasks
 * and timers run only when a test calls drain() or advance(). Page calls go through invoke(),
 * which runs the permission hook, then the command handler, and answers through a CallResult whose
 * state the answering code shares.
 */
#include "support/fake_shell/fake_shell.h"

#include <cmath>
#include <sstream>

namespace fake_shell {
namespace {

// The error text names both the operation and its target, so a test can tell which injected
// failure fired.
ShellError failed(const std::string& target, const std::string& name) {
  return ShellError{"fake shell: " + name + " on " + target + " failed as asked"};
}

// Uses the stream's default formatting of six significant digits: 1.25 gives "1.25", 1040.0 gives
// "1040" and 0.1234567 gives "0.123457".
std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// For x 0, y 42, width 1040 and height 678 this gives "0,42 1040x678", the form that log details
// use.
std::string rect_text(const LogicalRect& r) {
  return number(r.x) + "," + number(r.y) + " " + number(r.width) + "x" + number(r.height);
}

std::string theme_text(Theme theme) {
  switch (theme) {
    case Theme::Light:
      return "light";
    case Theme::Dark:
      return "dark";
    case Theme::System:
      return "system";
  }
  // Reached only by a Theme value outside the three named cases.
  return "";
}

}  // namespace

// ---- CallResult -----------------------------------------------------------------------------

bool CallResult::answered() const {
  // Every reader takes the state's mutex because the answer may be written from another thread.
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

void CallResult::wait() const {
  std::unique_lock lock(state_->mutex);
  // The predicate guards against spurious wakeups and returns at once if the answer came before
  // the wait began.
  state_->cv.wait(lock, [&] { return state_->answered; });
}

bool CallResult::ok() const {
  std::lock_guard lock(state_->mutex);
  return state_->ok;
}

std::string CallResult::payload() const {
  std::lock_guard lock(state_->mutex);
  return state_->payload;
}

bool CallResult::reached_handler() const {
  std::lock_guard lock(state_->mutex);
  return state_->reached_handler;
}

// ---- Recorder -------------------------------------------------------------------------------

bool Recorder::record(const std::string& target, const std::string& name, const std::string& detail) {
  // The log append and the failure lookup happen under one lock, so calls from several threads get
  // a single order and each failure entry is consumed exactly once.
  std::lock_guard lock(mutex);
  log.push_back(Operation{target, name, detail});
  // Only the first matching entry decides. While its skip count is above zero, that entry lets the
  // call pass and later entries are never reached. With skip 2, calls 1 and 2 pass and call 3
  // fails.
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    // An entry with an empty target matches this operation on every target.
    if (it->name != name || (!it->target.empty() && it->target != target)) {
      continue;
    }
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    if (it->once) {
      // A once entry is removed after it fires, so the next matching call passes or falls to a
      // later entry. A non-once entry keeps failing every matching call.
      failures.erase(it);
    }
    return true;
  }
  return false;
}

// ---- FakeWebView ----------------------------------------------------------------------------

FakeWebView::FakeWebView(std::shared_ptr<Recorder> recorder, WebViewSpec spec, std::string window_label)
    : recorder_(std::move(recorder)),
      spec_(std::move(spec)),
      window_label_(std::move(window_label)),
      url_(spec_.url),
      bounds_(spec_.bounds) {}

ShellResult<std::string> FakeWebView::url() {
  // On an injected failure the stored URL is not returned. Otherwise it is whatever navigate() or
  // set_current_url() last stored, starting from the spec's URL.
  if (recorder_->record(label(), "url")) return platform::err(failed(label(), "url"));
  return url_;
}

ShellResult<void> FakeWebView::navigate(const std::string& url) {
  if (recorder_->record(label(), "navigate", url)) return platform::err(failed(label(), "navigate"));
  // Only records the new URL. It does not consult request_navigation; tests call that hook
  // separately.
  url_ = url;
  return {};
}

ShellResult<void> FakeWebView::show() {
  if (recorder_->record(label(), "show")) return platform::err(failed(label(), "show"));
  visible_ = true;
  return {};
}

ShellResult<void> FakeWebView::hide() {
  if (recorder_->record(label(), "hide")) return platform::err(failed(label(), "hide"));
  visible_ = false;
  return {};
}

ShellResult<void> FakeWebView::set_bounds(const LogicalRect& bounds) {
  if (recorder_->record(label(), "set_bounds", rect_text(bounds))) return platform::err(failed(label(), "set_bounds"));
  bounds_ = bounds;
  return {};
}

ShellResult<void> FakeWebView::set_zoom(double factor) {
  if (recorder_->record(label(), "set_zoom", number(factor))) return platform::err(failed(label(), "set_zoom"));
  zoom_ = factor;
  return {};
}

ShellResult<double> FakeWebView::page_zoom() {
  if (recorder_->record(label(), "page_zoom")) return platform::err(failed(label(), "page_zoom"));
  // With no zoom set the factor is 1.0, so text_scale alone decides: zoom 1.25 and text_scale 1.5
  // give 1.875.
  return zoom_.value_or(1.0) * text_scale;
}

ShellResult<void> FakeWebView::set_cookie(const Cookie& cookie) {
  // The log detail holds the name, value and domain only, not the other cookie fields.
  if (recorder_->record(label(), "set_cookie", cookie.name + "=" + cookie.value + "; domain=" + cookie.domain)) {
    return platform::err(failed(label(), "set_cookie"));
  }
  cookies_.push_back(cookie);
  return {};
}

ShellResult<void> FakeWebView::evaluate(const std::string& script) {
  if (recorder_->record(label(), "evaluate", script)) return platform::err(failed(label(), "evaluate"));
  // Scripts accumulate in call order; nothing runs them.
  scripts_.push_back(script);
  return {};
}

ShellResult<void> FakeWebView::set_start_script(const std::string& script) {
  if (recorder_->record(label(), "set_start_script", script)) return platform::err(failed(label(), "set_start_script"));
  start_script_ = script;
  return {};
}

ShellResult<void> FakeWebView::close() {
  if (recorder_->record(label(), "close")) return platform::err(failed(label(), "close"));
  // The view is marked closed before on_closed removes it from its window, so a test still holding
  // the pointer can check closed().
  closed_ = true;
  if (on_closed) {
    on_closed(label());
  }
  return {};
}

bool FakeWebView::request_navigation(const std::string& url) {
  // With no hook set, navigation is allowed.
  return spec_.on_navigation ? spec_.on_navigation(url) : true;
}

bool FakeWebView::request_new_window(const std::string& url) {
  // With no hook set, new windows are refused, the reverse of navigation's default.
  return spec_.on_new_window ? spec_.on_new_window(url) : false;
}

// ---- FakeWindow -----------------------------------------------------------------------------

FakeWindow::FakeWindow(std::shared_ptr<Recorder> recorder, std::string label)
    : recorder_(std::move(recorder)), label_(std::move(label)) {}

// The value expression is evaluated only after the recorder lets the call pass, so a failed query
// returns the error and reads nothing.
#define FAKE_QUERY(op, value)                                               \
  if (recorder_->record(label_, op)) return platform::err(failed(label_, op)); \
  return value

ShellResult<PhysicalSize> FakeWindow::inner_size() { FAKE_QUERY("inner_size", inner); }
ShellResult<PhysicalSize> FakeWindow::outer_size() { FAKE_QUERY("outer_size", outer); }
ShellResult<std::optional<PhysicalPosition>> FakeWindow::inner_position() {
  // The positions read as empty when positions_reported is false, the same switch that makes
  // set_position move nothing.
  FAKE_QUERY("inner_position", positions_reported ? std::optional(inner_pos) : std::nullopt);
}
ShellResult<std::optional<PhysicalPosition>> FakeWindow::outer_position() {
  FAKE_QUERY("outer_position", positions_reported ? std::optional(outer_pos) : std::nullopt);
}
ShellResult<double> FakeWindow::scale_factor() { FAKE_QUERY("scale_factor", scale); }
ShellResult<std::vector<Monitor>> FakeWindow::monitors() { FAKE_QUERY("monitors", monitor_list); }
ShellResult<std::optional<Monitor>> FakeWindow::primary_monitor() { FAKE_QUERY("primary_monitor", primary); }
ShellResult<bool> FakeWindow::is_minimized() { FAKE_QUERY("is_minimized", minimized); }
ShellResult<bool> FakeWindow::is_maximized() { FAKE_QUERY("is_maximized", maximized); }
ShellResult<bool> FakeWindow::is_fullscreen() { FAKE_QUERY("is_fullscreen", fullscreen); }

#undef FAKE_QUERY

// Like a window manager: the outer frame's corner goes to the position and the inner area gets
// the size; the frame around the inner area keeps its shape.
ShellResult<void> FakeWindow::set_position(LogicalPosition position) {
  // The logical position is logged before scaling, so the detail shows what the caller passed.
  if (recorder_->record(label_, "set_position", number(position.x) + "," + number(position.y))) {
    return platform::err(failed(label_, "set_position"));
  }
  // When positions are not reported, the call is logged and succeeds but moves nothing.
  if (!positions_reported) return {};
  // Logical to physical conversion rounds half away from zero: x 10.25 at scale 2 becomes 21.
  const PhysicalPosition to{static_cast<std::int32_t>(std::lround(position.x * scale)),
                            static_cast<std::int32_t>(std::lround(position.y * scale))};
  // Keeps the inner area's offset from the frame corner. With the header's defaults (inner 120,68,
  // outer 120,40), moving to 20,40 puts the inner corner at 20,68.
  inner_pos = {inner_pos.x - outer_pos.x + to.x, inner_pos.y - outer_pos.y + to.y};
  outer_pos = to;
  return {};
}

ShellResult<void> FakeWindow::set_size(LogicalSize size) {
  if (recorder_->record(label_, "set_size", number(size.width) + "x" + number(size.height))) {
    return platform::err(failed(label_, "set_size"));
  }
  const PhysicalSize to{static_cast<std::uint32_t>(std::lround(size.width * scale)),
                        static_cast<std::uint32_t>(std::lround(size.height * scale))};
  // The frame's extra size is kept. With inner 1040x720 and outer 1040x748, set_size 800x600 at
  // scale 1.5 makes inner 1200x900 and outer 1200x928.
  outer = {outer.width - inner.width + to.width, outer.height - inner.height + to.height};
  inner = to;
  return {};
}

ShellResult<void> FakeWindow::set_title(const std::string& text) {
  if (recorder_->record(label_, "set_title", text)) return platform::err(failed(label_, "set_title"));
  title = text;
  return {};
}

ShellResult<void> FakeWindow::set_theme(Theme value) {
  if (recorder_->record(label_, "set_theme", theme_text(value))) return platform::err(failed(label_, "set_theme"));
  theme = value;
  return {};
}

// Each generated action logs the call, returns the injected error if asked, and otherwise applies
// its one-statement effect.
#define FAKE_ACTION(fn, op, effect)                                            \
  ShellResult<void> FakeWindow::fn() {                                          \
    if (recorder_->record(label_, op)) return platform::err(failed(label_, op)); \
    effect;                                                                     \
    return {};                                                                  \
  }

FAKE_ACTION(show, "show", visible = true)
FAKE_ACTION(hide, "hide", visible = false)
FAKE_ACTION(set_focus, "set_focus", (void)0)
FAKE_ACTION(minimize, "minimize", minimized = true)
FAKE_ACTION(maximize, "maximize", maximized = true)
FAKE_ACTION(unmaximize, "unmaximize", maximized = false)
FAKE_ACTION(toggle_maximize, "toggle_maximize", maximized = !maximized)
FAKE_ACTION(start_dragging, "start_dragging", (void)0)

#undef FAKE_ACTION

ShellResult<void> FakeWindow::set_fullscreen(bool value) {
  if (recorder_->record(label_, "set_fullscreen", value ? "true" : "false")) {
    return platform::err(failed(label_, "set_fullscreen"));
  }
  fullscreen = value;
  return {};
}

ShellResult<void> FakeWindow::close() {
  // Close sets no flag here; everything after the log comes from on_close, which add_window sets.
  // A window made directly has no on_close, so only the log shows the close.
  if (recorder_->record(label_, "close")) return platform::err(failed(label_, "close"));
  if (on_close) {
    on_close();
  }
  return {};
}

void FakeWindow::post(std::function<void(Window&)> task) {
  (void)recorder_->record(label_, "post");
  // With no application hook, the task runs inline before post returns.
  if (!on_post) return task(*this);
  // The task is wrapped to take no argument, as the application's queue expects, and is given this
  // window when it runs.
  on_post([this, task = std::move(task)] { task(*this); });
}

std::shared_ptr<WebView> FakeWindow::webview(const std::string& label) { return fake_webview(label); }

std::shared_ptr<FakeWebView> FakeWindow::fake_webview(const std::string& label) {
  std::lock_guard lock(views_mutex_);
  auto it = views_.find(label);
  // Only this window's views are searched; an unknown label gives null.
  return it == views_.end() ? nullptr : it->second;
}

void FakeWindow::attach_own_webview(std::shared_ptr<FakeWebView> view) {
  std::lock_guard lock(views_mutex_);
  // Keyed by the view's own label, replacing any view already stored under it.
  views_[view->label()] = std::move(view);
}

ShellResult<std::shared_ptr<WebView>> FakeWindow::add_child_webview(WebViewSpec spec) {
  // The call is logged and failure-checked before the duplicate test, so a duplicate label still
  // appears in the log.
  if (recorder_->record(label_, "add_child_webview", spec.label + " " + spec.url + " " + rect_text(spec.bounds))) {
    return platform::err(failed(label_, "add_child_webview"));
  }
  std::lock_guard lock(views_mutex_);
  if (views_.count(spec.label) != 0) {
    return platform::err(ShellError{"a web view labelled " + spec.label + " exists"});
  }
  auto view = std::make_shared<FakeWebView>(recorder_, std::move(spec), label_);
  // Closing the child removes it from this window's map, so webview() no longer finds it and its
  // label can be reused.
  view->on_closed = [this](const std::string& label) {
    std::lock_guard inner(views_mutex_);
    views_.erase(label);
  };
  views_[view->label()] = view;
  return std::shared_ptr<WebView>(view);
}

// ---- FakeMenu -------------------------------------------------------------------------------

ShellResult<std::vector<MenuItemKind>> FakeMenu::items(std::optional<std::size_t> submenu) {
  if (recorder_->record("menu", "items", submenu ? std::to_string(*submenu) : "top")) {
    return platform::err(failed("menu", "items"));
  }
  return MenuModel::items(submenu);
}

ShellResult<std::string> FakeMenu::text(const MenuPath& item) {
  // The position text is "top" alone for a top-level item, or "top/child", for example "2/5".
  const std::string where = std::to_string(item.top) + (item.child ? "/" + std::to_string(*item.child) : "");
  if (recorder_->record("menu", "text", where)) return platform::err(failed("menu", "text"));
  return MenuModel::text(item);
}

ShellResult<void> FakeMenu::set_text(const MenuPath& item, const std::string& text) {
  const std::string where = std::to_string(item.top) + (item.child ? "/" + std::to_string(*item.child) : "");
  if (recorder_->record("menu", "set_text", where + " " + text)) return platform::err(failed("menu", "set_text"));
  return MenuModel::set_text(item, text);
}

// ---- FakeApplication ------------------------------------------------------------------------

FakeApplication::FakeApplication(ShellConfig config, Builder builder)
    : config_(std::move(config)), builder_(std::move(builder)) {
  if (config_.product_name.empty()) {
    // A default product name is filled in, so default_menu() never builds from an empty name.
    config_.product_name = "Сельван";
  }
}

ShellResult<std::shared_ptr<Window>> FakeApplication::build_main_window(const MainWindowSpec& spec,
                                                                        const std::string& title, bool visible) {
  // The detail is the label, the title and "visible" or "hidden".
  if (recorder_->record("app", "build_main_window", spec.label + " " + title + (visible ? " visible" : " hidden"))) {
    return platform::err(failed("app", "build_main_window"));
  }
  {
    // This lock is released before add_window, which takes the same non-recursive mutex itself.
    std::lock_guard lock(mutex_);
    if (windows_.count(spec.label) != 0) {
      return platform::err(ShellError{"a window labelled " + spec.label + " exists"});
    }
  }
  // The window's own web view starts at kAppOrigin joined to the spec's relative URL with a slash.
  auto window = add_window(spec.label, std::string(kAppOrigin) + "/" + spec.url);
  window->title = title;
  window->visible = visible;
  // Only the inner size is taken from the spec; the outer size keeps its default.
  window->inner = PhysicalSize{static_cast<std::uint32_t>(spec.inner_size.width),
                               static_cast<std::uint32_t>(spec.inner_size.height)};
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<FakeWindow> FakeApplication::add_window(const std::string& label, const std::string& url) {
  auto window = std::make_shared<FakeWindow>(recorder_, label);
  WebViewSpec own;
  own.label = label;
  own.url = url;
  // The window's own web view shares the window's label, so fake_webview(label) also finds it.
  window->attach_own_webview(std::make_shared<FakeWebView>(recorder_, std::move(own), label));
  // Close fires CloseRequested while the window is still registered, then unregisters it, then
  // fires Destroyed. Destroyed handlers therefore get the detached window built in
  // fire_window_event.
  window->on_close = [this, label] {
    fire_window_event(label, WindowEvent{WindowEvent::CloseRequested{}});
    {
      std::lock_guard lock(mutex_);
      windows_.erase(label);
    }
    fire_window_event(label, WindowEvent{WindowEvent::Destroyed{}});
  };
  // Posts from the window go into this application's queue and run on drain().
  window->on_post = [this](std::function<void()> task) { post(std::move(task)); };
  std::lock_guard lock(mutex_);
  windows_[label] = window;
  return window;
}

std::shared_ptr<Window> FakeApplication::window(const std::string& label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApplication::fake_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeWebView> FakeApplication::fake_webview(const std::string& label) {
  std::vector<std::shared_ptr<FakeWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    // The windows are copied out so that each window's view lock is taken without the application
    // mutex held, and the two locks are never nested.
    for (auto& [_, w] : windows_) windows.push_back(w);
  }
  for (auto& w : windows) {
    // Windows are searched in label order; the first view with a matching label wins.
    if (auto view = w->fake_webview(label)) return view;
  }
  return nullptr;
}

ShellResult<std::unique_ptr<Menu>> FakeApplication::default_menu() {
  if (recorder_->record("app", "default_menu")) return platform::err(failed("app", "default_menu"));
  // Each call builds a new menu from the configured product name. Nothing is installed until
  // set_menu.
  return std::unique_ptr<Menu>(std::make_unique<FakeMenu>(recorder_, default_menu_nodes(config_.product_name)));
}

ShellResult<void> FakeApplication::set_menu(std::unique_ptr<Menu> menu) {
  if (recorder_->record("app", "set_menu")) return platform::err(failed("app", "set_menu"));
  installed_menu_ = std::move(menu);
  return {};
}

ShellResult<std::filesystem::path> FakeApplication::data_dir() {
  if (recorder_->record("app", "data_dir")) return platform::err(failed("app", "data_dir"));
  return data_path;
}

ShellResult<std::filesystem::path> FakeApplication::resource_dir() {
  if (recorder_->record("app", "resource_dir")) return platform::err(failed("app", "resource_dir"));
  return resource_path;
}

ShellResult<std::filesystem::path> FakeApplication::home_dir() {
  if (recorder_->record("app", "home_dir")) return platform::err(failed("app", "home_dir"));
  return home_path;
}

void FakeApplication::exit(int status) {
  // Exit is logged, but its recorder answer is not used, so it cannot be made to fail.
  recorder_->record("app", "exit", std::to_string(status));
  RunEvent event{RunEvent::ExitRequested{status}};
  // The status is stored only when no run handler held the exit request. A held request leaves
  // exit_status() empty.
  if (!fire_run_event(std::move(event))) {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
  }
}

void FakeApplication::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Queued only; nothing runs until a test calls drain().
  posted_.push_back(std::move(task));
}

FakeTimer::FakeTimer(std::shared_ptr<FakeClock> clock, std::function<void()> on_time) : clock_(std::move(clock)) {
  std::lock_guard lock(clock_->mutex);
  id_ = clock_->next_id++;
  // A new timer starts unarmed. Ids come from a counter, so entries sort by creation order.
  clock_->timers[id_] = FakeClock::Entry{std::nullopt, std::move(on_time)};
}

FakeTimer::~FakeTimer() {
  std::lock_guard lock(clock_->mutex);
  clock_->timers.erase(id_);
}

void FakeTimer::start(std::chrono::milliseconds delay) {
  std::lock_guard lock(clock_->mutex);
  // The due time is measured from the fake clock's current time; restarting an armed timer
  // replaces its due time.
  clock_->timers[id_].due = clock_->now + delay;
}

void FakeTimer::stop() {
  std::lock_guard lock(clock_->mutex);
  clock_->timers[id_].due.reset();
}

std::unique_ptr<Timer> FakeApplication::timer(std::function<void()> on_time) {
  return std::make_unique<FakeTimer>(clock_, std::move(on_time));
}

void FakeApplication::advance(std::chrono::milliseconds span) {
  std::unique_lock lock(clock_->mutex);
  const auto until = clock_->now + span;
  // Each round picks the earliest due time within the span; on a tie, the lowest id wins because
  // only a strictly earlier time replaces the choice. Starting at 0 with a timer due at 100 that
  // re-arms itself for 100 ms, advance(250) fires it at 100 and 200, then stops with the clock at
  // 250.
  for (;;) {
    FakeClock::Entry* next = nullptr;
    for (auto& [id, entry] : clock_->timers) {
      if (entry.due && *entry.due <= until && (next == nullptr || *entry.due < *next->due)) next = &entry;
    }
    if (next == nullptr) break;
    // The clock is set to the due time before the call, so a timer started inside the callback is
    // measured from that moment.
    clock_->now = *next->due;
    // The entry is disarmed before its callback runs, so the callback can re-arm it.
    next->due.reset();
    // A copy: the call may end its own timer.
    auto on_time = next->on_time;
    // The lock is released during the callback so it can start, stop or destroy timers, all of
    // which lock the clock.
    lock.unlock();
    on_time();
    lock.lock();
  }
  clock_->now = until;
}

std::size_t FakeApplication::armed_timers() const {
  std::lock_guard lock(clock_->mutex);
  std::size_t armed = 0;
  // Counts only entries with a due time, so stopped and fired timers are left out.
  for (const auto& [id, entry] : clock_->timers) armed += entry.due.has_value() ? 1 : 0;
  return armed;
}

void FakeApplication::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // The task runs outside the lock, so it can post more; the loop picks those up and returns
      // only when the queue is empty.
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
  }
}

int FakeApplication::run(RunEventHandler on_run_event) {
  run_handler_ = std::move(on_run_event);
  if (builder_.setup) {
    auto done = builder_.setup(*this);
    // A failed setup is logged with its message and run returns 1 without firing Ready.
    if (!done) {
      recorder_->record("app", "setup_failed", done.error().message);
      return 1;
    }
  }
  // Any exit() made during setup or the Ready handler has already set exit_status_ when it is read
  // below.
  fire_run_event(RunEvent{RunEvent::Ready{}});
  std::lock_guard lock(mutex_);
  return exit_status_.value_or(0);
}

void FakeApplication::fail(const std::string& name, const std::string& target, int skip) {
  std::lock_guard lock(recorder_->mutex);
  // Entries are appended, and record() takes the first match, so an earlier entry for the same
  // operation shadows this one.
  recorder_->failures.push_back(Recorder::Failure{name, target, skip, false});
}

void FakeApplication::fail_once(const std::string& name, const std::string& target, int skip) {
  std::lock_guard lock(recorder_->mutex);
  recorder_->failures.push_back(Recorder::Failure{name, target, skip, true});
}

std::vector<Operation> FakeApplication::log() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->log;
}

std::vector<Operation> FakeApplication::log_of(const std::string& target) const {
  std::vector<Operation> out;
  // Filters a copy of the log, so the recorder's lock is not held during the loop.
  for (auto& op : log()) {
    if (op.target == target) out.push_back(op);
  }
  return out;
}

void FakeApplication::clear_log() {
  std::lock_guard lock(recorder_->mutex);
  recorder_->log.clear();
}

void FakeApplication::fire_window_event(const std::string& window_label, WindowEvent event) {
  std::shared_ptr<FakeWindow> window = fake_window(window_label);
  // Used when the label is no longer registered, for example for Destroyed after close, so
  // handlers still get a window with that label.
  FakeWindow detached(recorder_, window_label);  // a destroyed window is no longer registered
  Window& target = window ? static_cast<Window&>(*window) : static_cast<Window&>(detached);
  // Handlers run in registration order, each with the same event.
  for (auto& handler : builder_.window_events) {
    handler(target, event);
  }
}

bool FakeApplication::fire_run_event(RunEvent event) {
  if (run_handler_) {
    run_handler_(*this, event);
  }
  if (auto* request = std::get_if<RunEvent::ExitRequested>(&event.kind)) {
    // Reports the held flag as it stands after the handler ran; any other kind of event answers
    // false.
    return request->held;
  }
  return false;
}

CallResult FakeApplication::invoke(const std::string& command, const std::string& args_json,
                                   const std::string& webview_label, std::optional<std::string> frame_url,
                                   bool main_frame) {
  CallResult result;
  auto state = result.state_;
  // The closure owns a share of the result's state, so it stays valid if the handler answers after
  // invoke has returned.
  auto answer = [state](bool ok, std::string payload) {
    std::lock_guard lock(state->mutex);
    state->answered = true;
    state->ok = ok;
    state->payload = std::move(payload);
    state->cv.notify_all();
  };
  auto view = fake_webview(webview_label);
  // The frame URL wins; without one, the view's current URL is used, or an empty string when no
  // view has that label.
  std::string url = frame_url ? *frame_url : (view ? view->current_url() : std::string());
  // An unknown view label falls back to being treated as the window label.
  const std::string window_label = view ? view->window_label() : webview_label;
  if (config_.permissions &&
      !config_.permissions(PermissionRequest{command, webview_label, window_label, url, main_frame})) {
    // A refused call is answered at once and reached_handler stays false.
    answer(false, refusal_text(command));
    return result;
  }
  Invocation call{command, args_json,  Caller{webview_label, window_label, url, main_frame},
                  view,    fake_window(window_label), Responder(command, answer)};
  {
    std::lock_guard lock(state->mutex);
    // Set before the handler runs, so a test sees true even while a worker thread has not answered
    // yet.
    state->reached_handler = true;
  }
  // No command handler, or a handler that returns false, makes the call be rejected with the
  // not-found text.
  const bool taken = builder_.commands && builder_.commands(call);
  if (!taken) {
    call.responder.reject(not_found_text(command));
  }
  return result;
}

std::optional<int> FakeApplication::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

}  // namespace fake_shell
