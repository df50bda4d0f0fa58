// What the window shell itself does with the keys and button presses that reach its web views:
// the editing commands' keys for the page first and the menu after, and the press a window drag
// begins from.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <span>

#include "platform/shell/menu.h"

namespace platform::gtk {

// The keys of a predefined item that the page has the first say on (GTK accelerator syntax), the
// one the menu shows first; empty for the items whose keys are the application's alone.
std::span<const char* const> page_first_keys(platform::shell::PredefinedAction action);

// Watches the view's input: an editing key the page leaves unhandled runs the menu's command,
// and the view's button presses are remembered for a drag of its window.
void watch_input(WebKitWebView* view);

// A button press in a web view, as GTK delivered it.
struct Press {
  guint button = 0;
  int x_root = 0;
  int y_root = 0;
  guint32 time = 0;
};

// The primary-button press in the window's web views that is still held down, if any.
std::optional<Press> held_primary_press(GtkWindow* window);

}  // namespace platform::gtk
