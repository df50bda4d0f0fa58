#include "platform/gtk/input.h"

#include "platform/gtk/menu.h"

namespace platform::gtk {
namespace {

using platform::shell::PredefinedAction;

// Ctrl+Y redoes too, as browsers on Linux take it. WebKit runs the clipboard keys and Ctrl+A
// itself and reports them handled, so they come back (and run the menu's command) only where
// WebKit did nothing with them: each key acts once.
constexpr const char* kUndo[] = {"<Control>z"};
constexpr const char* kRedo[] = {"<Control><Shift>z", "<Control>y"};
constexpr const char* kCut[] = {"<Control>x"};
constexpr const char* kCopy[] = {"<Control>c"};
constexpr const char* kPaste[] = {"<Control>v"};
constexpr const char* kSelectAll[] = {"<Control>a"};

struct PageFirstKeys {
  PredefinedAction action;
  std::span<const char* const> keys;
};

constexpr PageFirstKeys kPageFirst[] = {
    {PredefinedAction::Undo, kUndo},   {PredefinedAction::Redo, kRedo},   {PredefinedAction::Cut, kCut},
    {PredefinedAction::Copy, kCopy},   {PredefinedAction::Paste, kPaste}, {PredefinedAction::SelectAll, kSelectAll},
};

bool latin_letter(guint keyval) { return keyval >= GDK_KEY_a && keyval <= GDK_KEY_z; }

// The letter the event's physical key gives in the first layout group that has a Latin letter
// there, for a key whose own symbol is no Latin letter: in the Russian group Ctrl+Z arrives as
// Ctrl+Cyrillic_ya, and GTK's accelerators and WebKit's clipboard keys still take it for Ctrl+Z.
// A key that gives a Latin letter is taken as it is, so a Latin layout with its letters elsewhere
// (Dvorak) keeps its own letters. 0 when there is no such group.
guint physical_latin_key(const GdkEventKey* event) {
  if (latin_letter(gdk_keyval_to_lower(event->keyval)) || event->window == nullptr) return 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  GdkKeymapKey* keys = nullptr;
  guint* keyvals = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &keys, &keyvals, &count)) return 0;
  guint found = 0;
  gint found_group = G_MAXINT;
  for (gint i = 0; i < count; ++i) {
    // The first level is the unshifted letter, the one accelerators name.
    if (keys[i].level != 0 || keys[i].group >= found_group || !latin_letter(keyvals[i])) continue;
    found = keyvals[i];
    found_group = keys[i].group;
  }
  g_free(keys);
  g_free(keyvals);
  return found;
}

bool matches(const GdkEventKey* event, guint physical, const char* accelerator) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator, &key, &mods);
  const auto state = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (key == 0 || state != mods) return false;
  // Shift turns z into Z; accelerators name the lower-case key.
  return gdk_keyval_to_lower(event->keyval) == key || (physical != 0 && physical == key);
}

// WebKit hands the page every key first, in its web process, and gives back the ones the page
// left unhandled: they come through this view again, and only then reach a handler connected
// after WebKit's own. An application accelerator would run before the page saw the key at all.
gboolean on_key_left_by_page(GtkWidget*, GdkEventKey* event, gpointer) {
  const guint physical = physical_latin_key(event);
  for (const PageFirstKeys& entry : kPageFirst) {
    for (const char* key : entry.keys) {
      if (!matches(event, physical, key)) continue;
      const char* name = action_name(entry.action);
      GApplication* app = g_application_get_default();
      if (app == nullptr) return GDK_EVENT_PROPAGATE;
      // "app.undo" names the application's action "undo".
      g_action_group_activate_action(G_ACTION_GROUP(app), name + sizeof("app.") - 1, nullptr);
      return GDK_EVENT_STOP;
    }
  }
  return GDK_EVENT_PROPAGATE;
}

constexpr char kPressKey[] = "selvan-held-press";

// The last press on the window's web views; cleared when its button goes up.
struct HeldPress {
  std::optional<Press> press;
};

HeldPress& held(GtkWidget* view) {
  GtkWidget* top = gtk_widget_get_toplevel(view);
  auto* state = static_cast<HeldPress*>(g_object_get_data(G_OBJECT(top), kPressKey));
  if (state == nullptr) {
    state = new HeldPress;
    g_object_set_data_full(G_OBJECT(top), kPressKey, state, [](gpointer p) { delete static_cast<HeldPress*>(p); });
  }
  return *state;
}

gboolean on_press(GtkWidget* view, GdkEventButton* event, gpointer) {
  // A double click's second press arrives twice, as a press and as a double press: one counts.
  if (event->type == GDK_BUTTON_PRESS) {
    held(view).press = Press{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                             event->time};
  }
  return GDK_EVENT_PROPAGATE;
}

gboolean on_release(GtkWidget* view, GdkEventButton* event, gpointer) {
  auto& state = held(view);
  if (state.press && state.press->button == event->button) state.press.reset();
  return GDK_EVENT_PROPAGATE;
}

}  // namespace

std::span<const char* const> page_first_keys(PredefinedAction action) {
  for (const PageFirstKeys& entry : kPageFirst) {
    if (entry.action == action) return entry.keys;
  }
  return {};
}

void watch_input(WebKitWebView* view) {
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key_left_by_page), nullptr);
  // Connected before WebKit's own handlers run, which take the presses.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), nullptr);
}

std::optional<Press> held_primary_press(GtkWindow* window) {
  auto* state = static_cast<HeldPress*>(g_object_get_data(G_OBJECT(window), kPressKey));
  if (state == nullptr || !state->press || state->press->button != GDK_BUTTON_PRIMARY) return std::nullopt;
  // The page's request comes after the press has gone to the web process and back: the release
  // may be on its way still. The X server knows whether the button is down now.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (gdk == nullptr || pointer == nullptr) return std::nullopt;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
  if ((mask & GDK_BUTTON1_MASK) == 0) {
    state->press.reset();
    return std::nullopt;
  }
  return state->press;
}

}  // namespace platform::gtk
