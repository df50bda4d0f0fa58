#include "appearance/controller.h"

#include <algorithm>
#include <system_error>

#include "embedded/appearance_computer_js.h"
#include "embedded/appearance_liquid_css.h"
#include "embedded/appearance_server_js.h"
#include "platform/file/file.h"

namespace appearance {

namespace fs = std::filesystem;
using platform::shell::Theme;
using platform::shell::Window;
using platform::uuid::Uuid;

std::string paint_script(const std::optional<Preferences>& preferences) {
  return "window.svDesktopAppearance?.apply(" + json(preferences) + ")";
}

// The same attributes as `svDesktopAppearance.apply` in ui/shell.js, which is not defined yet
// when this runs. A page of WebKit has its root element by document start.
std::string shell_start_script(const std::optional<Preferences>& preferences) {
  return "(() => {\n"
         "  const p = " + json(preferences) + ";\n"
         "  const root = document.documentElement;\n"
         "  if (!root) return;\n"
         "  if (p === null || p.theme === 'system') root.removeAttribute('data-theme');\n"
         "  else root.setAttribute('data-theme', p.theme);\n"
         "  root.setAttribute('data-skin', p === null ? 'dsh' : p.skin);\n"
         "  root.setAttribute('data-tone', p === null ? 'blue' : p.tone);\n"
         "  root.setAttribute('data-glass', p !== null && p.glass ? 'true' : 'false');\n"
         "})();\n";
}

void paint(Window& window, const std::string& label, const std::optional<Preferences>& preferences) {
  auto view = window.webview(label);
  if (!view) return;  // a pane not created yet starts from the appearance then in effect
  (void)view->evaluate(paint_script(preferences));
}

Controller::Controller(fs::path directory) : directory(std::move(directory)) {}

fs::path Controller::record_path(const Uuid& user) const { return directory / user.to_string(); }

bool Controller::take(const std::optional<AccountAppearance>& value) {
  auto guard = current.lock();
  if (!guard || **guard == value) return false;
  **guard = value;
  return true;
}

bool Controller::apply(Window& window, std::optional<AccountAppearance> value) {
  if (!take(value)) return false;
  show(window, std::move(value));
  return true;
}

void Controller::show(Window& window, std::optional<AccountAppearance> value) {
  {
    std::lock_guard lock(slot_->mutex);
    slot_->next = std::move(value);
    if (slot_->queued) return;  // the queued update will take this look instead of the earlier one
    slot_->queued = true;
  }
  window.post([slot = slot_](Window& window) {
    std::optional<Preferences> preferences;
    {
      std::lock_guard lock(slot->mutex);
      slot->queued = false;
      if (slot->next) preferences = slot->next->preferences;
    }
    Theme theme = Theme::System;
    if (preferences && preferences->theme == "dark") theme = Theme::Dark;
    if (preferences && preferences->theme == "light") theme = Theme::Light;
    (void)window.set_theme(theme);
    // Any later load of the shell page starts in this appearance: the page asks for its state when
    // it loads, but not for its appearance, which comes only with a change.
    if (auto shell = window.webview("shell")) (void)shell->set_start_script(shell_start_script(preferences));
    // The cabinet in the server pane is the source of the appearance and styles itself.
    paint(window, "shell", preferences);
    paint(window, "computer", preferences);
  });
}

void Controller::receive(Window& window, const Uuid& user, bool local, std::optional<Preferences> preferences) {
  receive_all(window, {Report{user, local, std::move(preferences)}});
}

void Controller::receive_all(Window& window, const std::vector<Report>& reports) {
  std::optional<std::optional<AccountAppearance>> last;  // the last change, when any
  std::vector<AccountAppearance> unsaved;                // one per account, its last changed look
  for (const Report& report : reports) {
    std::optional<AccountAppearance> value;
    if (report.preferences) value = AccountAppearance{report.user, report.local, *report.preferences};
    if (!take(value)) continue;
    last = value;
    // A cleared appearance writes nothing and deletes nothing: the next sign-in restores the record.
    if (!value) continue;
    auto same = std::find_if(unsaved.begin(), unsaved.end(),
                             [&](const AccountAppearance& other) { return other.user == value->user; });
    if (same != unsaved.end()) {
      *same = std::move(*value);
    } else {
      unsaved.push_back(std::move(*value));
    }
  }
  if (last) show(window, std::move(*last));
  for (const AccountAppearance& value : unsaved) store(value);
}

// Whole or not at all: a temporary file beside the record, then a rename over it. The temporary
// name is hidden and has an extension, so it is never taken for an account's record; one that an
// interrupted write left is cleared here. Every failure is silent and leaves the previous record
// as it was.
void Controller::store(const AccountAppearance& value) const {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return;
  platform::file::clear_temporaries(directory);
  (void)platform::file::replace_whole(record_path(value.user), json(std::optional<AccountAppearance>(value)), false);
}

// Runs under the desktop state lock: whatever stands in the record's place (a pipe, a file on a
// failing disk), the read returns at once.
void Controller::restore(Window& window, const Uuid& user) {
  std::optional<AccountAppearance> record;
  if (auto text = platform::file::read_regular(record_path(user), kMaxRecordBytes)) {
    auto parsed = AccountAppearance::parse(*text);
    if (parsed && parsed->user == user && parsed->preferences.valid()) record = std::move(parsed).value();
  }
  (void)apply(window, std::move(record));
}

std::optional<AccountAppearance> Controller::snapshot() {
  auto guard = current.lock();
  if (!guard) return std::nullopt;  // a poisoned value counts as no appearance
  return **guard;
}

std::string Controller::computer_script(std::string_view origin) {
  std::optional<Preferences> preferences;
  if (auto value = snapshot()) preferences = value->preferences;
  std::string script(embedded::appearance_computer_js);
  script += "(" + json(origin) + "," + json(preferences) + "," + json(embedded::appearance_liquid_css) + ");\n";
  return script;
}

std::string Controller::server_script(std::string_view origin) {
  std::optional<AccountAppearance> local = snapshot();
  if (local && !local->local) local.reset();
  std::string script(embedded::appearance_server_js);
  script += "(" + json(origin) + "," + json(local) + ");\n";
  return script;
}

}  // namespace appearance
