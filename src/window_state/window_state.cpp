#include "window_state/window_state.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/file/file.h"
#include "platform/json/json.h"

namespace window_state {

namespace json = platform::json;
using platform::shell::LogicalPosition;
using platform::shell::LogicalSize;
using platform::shell::Monitor;
using platform::shell::PhysicalPosition;
using platform::shell::PhysicalSize;
using platform::shell::Window;

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Normal:
      return "normal";
    case Mode::Maximized:
      return "maximized";
    case Mode::Fullscreen:
      return "fullscreen";
  }
  return "normal";
}

namespace {

std::optional<Mode> mode_from_name(std::string_view name) {
  for (Mode mode : {Mode::Normal, Mode::Maximized, Mode::Fullscreen}) {
    if (mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

// A mode is its name, or the one-key object {"<name>": null}.
std::optional<Mode> read_mode(const json::Value& value) {
  if (value.is_string()) return mode_from_name(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return mode_from_name(value.begin().key());
  }
  return std::nullopt;
}

std::optional<Frame> read_frame(const json::Value& value) {
  auto reader = json::Reader::record(value, {"x", "y", "width", "height"}, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  const auto x = reader->required_i64("x");
  const auto y = reader->required_i64("y");
  const auto width = reader->required_u32("width");
  const auto height = reader->required_u32("height");
  if (!reader->finish()) return std::nullopt;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (x < lo || x > hi || y < lo || y > hi) return std::nullopt;
  return Frame{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), width, height};
}

// Whether the point lies in the monitor's rectangle; the differences are taken in 64 bits so
// that monitors far out in the virtual screen cannot overflow.
bool contains(const Monitor& monitor, std::int32_t x, std::int32_t y) {
  const std::int64_t dx = std::int64_t{x} - monitor.position.x;
  const std::int64_t dy = std::int64_t{y} - monitor.position.y;
  return dx >= 0 && dx < std::int64_t{monitor.size.width} && dy >= 0 && dy < std::int64_t{monitor.size.height};
}

// The monitors to place a window on: those listed, or the primary one alone when none are.
std::optional<std::vector<Monitor>> monitors_of(Window& window) {
  auto listed = window.monitors();
  if (!listed) return std::nullopt;
  if (!listed.value().empty()) return std::move(listed.value());
  auto primary = window.primary_monitor();
  if (!primary || !primary.value()) return std::nullopt;
  return std::vector<Monitor>{*primary.value()};
}

// Where a session that places windows itself (Wayland) opens one: on the primary monitor, else the
// first listed.
std::optional<Monitor> opening_monitor(Window& window) {
  auto primary = window.primary_monitor();
  if (primary && primary.value()) return *primary.value();
  auto monitors = monitors_of(window);
  if (!monitors) return std::nullopt;
  return monitors->front();
}

// The corner of a window of this size centred in the work area, where a start without a stored
// frame opens it.
std::optional<PhysicalPosition> centred_corner(Window& window, PhysicalSize size) {
  auto monitor = opening_monitor(window);
  if (!monitor) return std::nullopt;
  const auto middle = [](std::int32_t start, std::uint32_t room, std::uint32_t length) {
    return static_cast<std::int32_t>(start + (std::int64_t{room} - std::int64_t{length}) / 2);
  };
  return PhysicalPosition{middle(monitor->work_area_position.x, monitor->work_area_size.width, size.width),
                          middle(monitor->work_area_position.y, monitor->work_area_size.height, size.height)};
}

}  // namespace

void restore(Mode mode, Window& window) {
  switch (mode) {
    case Mode::Normal:
      return;
    case Mode::Maximized:
      (void)window.maximize();
      return;
    case Mode::Fullscreen:
      (void)window.set_fullscreen(true);
      return;
  }
}

std::string Placement::to_json() const {
  json::Value out = json::Value::object();
  if (frame) {
    json::Value f = json::Value::object();
    f["x"] = frame->x;
    f["y"] = frame->y;
    f["width"] = frame->width;
    f["height"] = frame->height;
    out["frame"] = std::move(f);
  } else {
    out["frame"] = nullptr;
  }
  out["mode"] = std::string(mode_name(mode));
  return json::write_compact(out);
}

std::optional<Placement> Placement::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto reader = json::Reader::record(std::move(value.value()), {"frame", "mode"}, json::Unknown::Ignore);
  if (!reader) return std::nullopt;
  auto frame_value = reader->optional_value("frame");
  auto mode_value = reader->required_value("mode");
  if (!reader->finish()) return std::nullopt;
  Placement placement;
  if (frame_value && !frame_value->is_null()) {
    placement.frame = read_frame(*frame_value);
    if (!placement.frame) return std::nullopt;
  }
  auto mode = read_mode(mode_value);
  if (!mode) return std::nullopt;
  placement.mode = *mode;
  return placement;
}

WindowState WindowState::load(std::filesystem::path path) {
  Placement placement;
  if (auto text = platform::file::read_regular(path, kMaxFileBytes)) {
    placement = Placement::parse(*text).value_or(Placement{});
  }
  return WindowState(std::move(path), std::move(placement));
}

Placement WindowState::placement() const {
  std::lock_guard lock(mutex_);
  return placement_;
}

Mode WindowState::restore_frame(Window& window) {
  std::lock_guard lock(mutex_);
  const Mode mode = placement_.mode;
  if (!placement_.frame || placement_.frame->width == 0 || placement_.frame->height == 0) return mode;
  const Frame frame = *placement_.frame;
  auto corner = window.outer_position();
  if (!corner) return mode;
  std::optional<Monitor> monitor;
  if (corner.value()) {
    auto monitors = monitors_of(window);
    if (!monitors) return mode;
    auto it = std::find_if(monitors->begin(), monitors->end(),
                           [&](const Monitor& m) { return contains(m, frame.x, frame.y); });
    if (it == monitors->end()) return mode;
    monitor = *it;
    const double scale = monitor->scale_factor;
    if (!window.set_position(LogicalPosition{frame.x / scale, frame.y / scale})) return mode;
  } else {
    // The session places the window itself (Wayland): only its size comes back. The stored
    // corner stays for a session that places windows.
    monitor = opening_monitor(window);
    if (!monitor) return mode;
  }
  // Only the size is capped by the work area; a position near an edge stays where it was.
  const double scale = monitor->scale_factor;
  const double width = std::min(frame.width, monitor->work_area_size.width);
  const double height = std::min(frame.height, monitor->work_area_size.height);
  (void)window.set_size(LogicalSize{width / scale, height / scale});
  return mode;
}

void WindowState::remember(Window& window) {
  for (auto query : {&Window::is_minimized, &Window::is_fullscreen, &Window::is_maximized}) {
    auto answer = (window.*query)();
    if (!answer || answer.value()) return;
  }
  // The measures restore_frame sets: the outer frame's corner, which set_position places, and the
  // inner size, which set_size gives. Whatever the window manager draws around the window (title
  // bar, borders on any side) stays out of the size, so a window restored and saved unchanged
  // keeps the same frame.
  auto outer = window.outer_position();
  auto size = window.inner_size();
  if (!outer || !size) return;
  std::optional<PhysicalPosition> corner = outer.value();
  if (!corner) {
    // The session keeps the window's place to itself (Wayland). The place stays the one a session
    // last reported, so that the next session that places windows puts it back there; until one
    // has, it is the place a start without a stored frame gives.
    if (auto stored = placement().frame) {
      corner = PhysicalPosition{stored->x, stored->y};
    } else {
      corner = centred_corner(window, size.value());
      if (!corner) return;
    }
  }
  std::lock_guard lock(mutex_);
  placement_.frame = Frame{corner->x, corner->y, size->width, size->height};
}

void WindowState::take(Window& window) {
  remember(window);
  auto fullscreen = window.is_fullscreen();
  auto maximized = window.is_maximized();
  if (!fullscreen || !maximized) return;
  std::lock_guard lock(mutex_);
  placement_.mode = fullscreen.value() ? Mode::Fullscreen : maximized.value() ? Mode::Maximized : Mode::Normal;
}

void WindowState::save(Window& window) {
  take(window);
  write();
}

void WindowState::write() {
  std::lock_guard turn(write_mutex_);
  const std::string text = placement().to_json();
  std::error_code error;
  const auto folder = path_.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, error);
    if (error) return;
  }
  // What earlier runs left goes once; this run's own saves leave nothing behind, and the window
  // comes to rest often enough that listing the folder each time would be wasted on the main thread.
  if (!cleared_) {
    clear_earlier_temporaries();
    cleared_ = true;
  }
  // Flushed to the disk: after a power loss the window comes back where it was last still.
  (void)platform::file::replace_whole(path_, text, true);
}

void WindowState::clear_earlier_temporaries() const {
  const auto folder = path_.parent_path();
  platform::file::clear_temporaries(folder);
  // Earlier versions named the temporary file by their process id ("window.<pid>.tmp" for
  // window.json) and left it behind when the rename failed.
  const std::string prefix = path_.stem().string() + ".";
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code ignored;
    if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace window_state
