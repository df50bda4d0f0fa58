// The appearance in effect: the window's native theme and the appearance call in the shell page and
// the computer pane; one record per account in the appearance folder; the scripts given to the panes.
//
// Lock order: the desktop state lock first, then `current`, then the window's slot. `current` is
// held only to compare, copy or replace the value, never across a window operation or a file
// operation.
//
// The window follows `current` through one slot: a change fills it and posts one window update
// unless one is queued already; the update takes the look in the slot when the main thread gets to
// it. Looks that follow each other faster than the main thread applies them are folded into the
// last one, and a caller never waits for the main thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appearance/preferences.h"
#include "platform/shell/shell.h"
#include "platform/sync/locked.h"
#include "platform/uuid/uuid.h"

namespace appearance {

// Calls the page's appearance method in the web view with that label, when it exists. The call is
// posted and not awaited; a page that has not defined the method yet ignores it.
void paint(platform::shell::Window& window, const std::string& label, const std::optional<Preferences>& preferences);

// The script that `paint` evaluates.
std::string paint_script(const std::optional<Preferences>& preferences);

// The shell page's start script: the root attributes its appearance method sets for these
// preferences, set before the page draws at all. A reload (its web process ended) shows the
// appearance in effect from the first frame instead of the plain palette.
std::string shell_start_script(const std::optional<Preferences>& preferences);

// An account record is a few hundred bytes; a larger file is not one the controller wrote.
inline constexpr std::size_t kMaxRecordBytes = 64 << 10;

// One report of the cabinet: the account, whether the look is device-local, and the look or none.
struct Report {
  platform::uuid::Uuid user;
  bool local = false;
  std::optional<Preferences> preferences;
};

class Controller {
 public:
  // The folder of the account records (the data directory's "appearance"); nothing is created here.
  explicit Controller(std::filesystem::path directory);

  // Takes the appearance into effect when it differs from the current one; answers whether it did.
  // The window and its pages are updated on the main thread later (see the slot above).
  bool apply(platform::shell::Window& window, std::optional<AccountAppearance> value);
  // A report of the cabinet: applied, and stored for the account when it changed and has preferences.
  void receive(platform::shell::Window& window, const platform::uuid::Uuid& user, bool local,
               std::optional<Preferences> preferences);
  // Reports in the order they came, with the effect of receiving them one after the other: the
  // last change is in effect, and each account's record holds its last changed look. Each record
  // is written once, however many reports changed it.
  void receive_all(platform::shell::Window& window, const std::vector<Report>& reports);
  // The account's stored record, or no appearance when there is none that belongs to it and is valid.
  void restore(platform::shell::Window& window, const platform::uuid::Uuid& user);

  // Initialisation scripts of the panes, with the pane's serialised origin.
  std::string computer_script(std::string_view origin);
  std::string server_script(std::string_view origin);

  // The path of an account's record.
  std::filesystem::path record_path(const platform::uuid::Uuid& user) const;

  const std::filesystem::path directory;
  platform::sync::Locked<std::optional<AccountAppearance>> current;

 private:
  // The look the window is to show next, and whether an update for it is queued on the main thread.
  struct Slot {
    std::mutex mutex;
    std::optional<AccountAppearance> next;
    bool queued = false;
  };

  // Replaces `current` when the value differs; answers whether it did.
  bool take(const std::optional<AccountAppearance>& value);
  // Hands the value to the window's slot.
  void show(platform::shell::Window& window, std::optional<AccountAppearance> value);
  std::optional<AccountAppearance> snapshot();
  void store(const AccountAppearance& value) const;

  // Shared with the queued update, which may run after the controller is gone.
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace appearance
