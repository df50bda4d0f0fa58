// The main window's placement: its last normal frame and the way it was shown, kept in memory
// while the application runs and in window.json between runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace window_state {

// The window's normal frame in physical pixels: the top-left corner of its outer frame and the
// size of its inner area. The size leaves out the title bar and any border the window manager
// draws, because the shell sizes a window without them.
struct Frame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Frame&) const = default;
};

enum class Mode { Normal, Maximized, Fullscreen };

std::string_view mode_name(Mode mode);

// Maximises the window or makes it full screen; Normal does nothing. Failures are ignored.
void restore(Mode mode, platform::shell::Window& window);

struct Placement {
  std::optional<Frame> frame;
  Mode mode = Mode::Normal;
  bool operator==(const Placement&) const = default;

  // The compact form of window.json: {"frame":{"x":..,"y":..,"width":..,"height":..},"mode":".."}.
  std::string to_json() const;
  // Any problem with the text gives nullopt; the caller falls back to the default placement.
  static std::optional<Placement> parse(std::string_view text);
};

// window.json holds one small record; a larger file is not one we wrote.
inline constexpr std::size_t kMaxFileBytes = 64 << 10;

class WindowState {
 public:
  // Never fails: a missing, unreadable or invalid file gives the default placement.
  static WindowState load(std::filesystem::path path);

  WindowState(std::filesystem::path path, Placement placement)
      : path_(std::move(path)), placement_(std::move(placement)) {}
  WindowState(WindowState&& other) noexcept : path_(std::move(other.path_)), placement_(other.placement()) {}

  // Places and sizes the hidden window at the stored frame on the monitor holding its top-left
  // corner; where the session places windows itself (Wayland), only sizes it. Answers the stored
  // mode.
  Mode restore_frame(platform::shell::Window& window);
  // Takes the window's frame as the stored frame while it is shown normally. Where the session
  // reports no position (Wayland) the stored corner is kept and only the size taken.
  void remember(platform::shell::Window& window);
  // Remembers the frame and takes the mode: the window's part of a save, on the main thread.
  void take(platform::shell::Window& window);
  // Writes the placement taken last to the file whole (temporary file, then rename), flushed to
  // the disk: the disk's part of a save, on any thread. Writes come one at a time, each of the
  // placement as it is when its turn comes, so the last one written is never older than one
  // before it. The first write removes the temporary files that earlier, interrupted saves left.
  void write();
  // take, then write, on the calling (main) thread: at close and exit.
  void save(platform::shell::Window& window);

  const std::filesystem::path& path() const { return path_; }
  Placement placement() const;

 private:
  void clear_earlier_temporaries() const;

  std::filesystem::path path_;
  // Lock order: write_mutex_, then mutex_. mutex_ is held only to read or change the placement.
  std::mutex write_mutex_;
  bool cleared_ = false;  // under write_mutex_: the leftovers of earlier runs are gone
  mutable std::mutex mutex_;
  Placement placement_;
};

}  // namespace window_state
