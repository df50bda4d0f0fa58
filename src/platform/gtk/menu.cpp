// The predefined items of the menu as GTK actions with their keys, and the menu model as the
// window's menu bar.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/gtk/application.h"
#include "platform/gtk/input.h"
#include "platform/gtk/menu.h"

namespace platform::gtk {

// Registers each entry as an application action "app.<name>". Disabled entries are registered too,
// so menu items bound to them show as items that cannot be chosen.
void GtkApp::install_actions() {
  struct Entry {
    const char* name;
    void (*fn)(GtkApp&);
    bool enabled;
  };
  // A static local can be used inside a lambda without being captured. Storing the helper as a
  // function pointer lets the entries' captureless lambdas call it, and they must stay captureless
  // to convert to the `fn` pointer type.
  auto active = [](GtkApp& app) -> GtkWindow* { return gtk_application_get_active_window(app.gapp_); };
  static GtkWindow* (*active_window)(GtkApp&) = active;
  // Walks up from the active window's focused widget to the first enclosing web view. The result
  // is nullptr when there is no active window, no focus, or the focus lies outside any web view;
  // the editing actions then do nothing.
  auto focused_view = [](GtkApp& app) -> WebKitWebView* {
    GtkWindow* w = gtk_application_get_active_window(app.gapp_);
    GtkWidget* focus = w != nullptr ? gtk_window_get_focus(w) : nullptr;
    for (GtkWidget* it = focus; it != nullptr; it = gtk_widget_get_parent(it)) {
      if (WEBKIT_IS_WEB_VIEW(it)) return WEBKIT_WEB_VIEW(it);
    }
    return nullptr;
  };
  static WebKitWebView* (*focused)(GtkApp&) = focused_view;
  // Built once, on the first call; every `fn` lambda here is captureless so that it converts to a
  // plain function pointer.
  static const Entry entries[] = {
      {"about",
       [](GtkApp& app) {
         // The logo is the first image of the default icon list, or none when that list is empty.
         GdkPixbuf* icon = gtk_window_get_default_icon_list() != nullptr
                               ? GDK_PIXBUF(gtk_window_get_default_icon_list()->data)
                               : nullptr;
         // The property list of gtk_show_about_dialog is name/value pairs ended by nullptr.
         gtk_show_about_dialog(active_window(app), "program-name", app.config_.product_name.c_str(), "version",
                               app.config_.version.c_str(), "logo", icon, nullptr);
       },
       true},
      // No desktop-wide services menu exists here; the item stays, disabled.
      {"services", [](GtkApp&) {}, false},
      {"hide",
       [](GtkApp& app) {
         for (GList* it = gtk_application_get_windows(app.gapp_); it != nullptr; it = it->next) {
           gtk_window_iconify(GTK_WINDOW(it->data));
         }
       },
       true},
      {"hide-others", [](GtkApp&) {}, false},
      {"nothing", [](GtkApp&) {}, false},
      {"show-all",
       [](GtkApp& app) {
         // Each window is first de-iconified and then presented, which raises it.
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
           // A window without a GdkWindow yet (not realized) counts as not fullscreen, so the
           // action makes it fullscreen.
           GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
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
    // The entry's function pointer rides on the action itself, so one shared activate handler
    // serves every entry.
    g_object_set_data(G_OBJECT(action), "selvan-fn", reinterpret_cast<gpointer>(e.fn));
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK;
    // `this` is passed as its user data.
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                       auto fn = reinterpret_cast<void (*)(GtkApp&)>(g_object_get_data(G_OBJECT(a), "selvan-fn"));
                       fn(*static_cast<GtkApp*>(self));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(action));
    // The action map holds its own reference, so this drops only the one from g_simple_action_new.
    g_object_unref(action);
  }
  // Each accelerator list ends with nullptr. Only these three actions get application keys; the
  // other items show the page's keys through append_item.
  const char* quit[] = {"<Control>q", nullptr};
  const char* close[] = {"<Control>w", nullptr};
  const char* fullscreen[] = {"F11", nullptr};
  gtk_application_set_accels_for_action(gapp_, "app.quit", quit);
  gtk_application_set_accels_for_action(gapp_, "app.close-window", close);
  gtk_application_set_accels_for_action(gapp_, "app.fullscreen", fullscreen);
}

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
  // Reached only by a value outside the listed enumerators.
  return "app.about";
}

namespace {

// What the entry of an empty submenu is bound to: an action never enabled.
constexpr char kNothingAction[] = "app.nothing";

// Declared ahead because build_menu and append_submenu call each other for nested submenus.
GMenu* build_menu(const std::vector<MenuNode>& nodes);

// A predefined item shows the key the page leaves to it, as the application's own accelerators
// show theirs; the key itself is caught after the page has had it, not by the menu.
void append_item(GMenu* menu, const MenuNode& node) {
  // A predefined node without an action is bound to the about action.
  const PredefinedAction action = node.action.value_or(PredefinedAction::About);
  GMenuItem* item = g_menu_item_new(node.text.c_str(), action_name(action));
  if (const auto keys = page_first_keys(action); !keys.empty()) {
    // Only the first key is shown, as a string ("s") attribute; the key is not handled by the
    // menu.
    g_menu_item_set_attribute(item, "accel", "s", keys.front());
  }
  g_menu_append_item(menu, item);
  g_object_unref(item);
}

// A submenu with no item would open an empty box: it is shown as an entry that cannot be chosen.
void append_submenu(GMenu* menu, const MenuNode& node) {
  // A submenu counts as empty when it has no children or only separators; for example, children
  // [Separator, Separator] give one entry bound to app.nothing.
  const bool empty = std::none_of(node.children.begin(), node.children.end(),
                                  [](const MenuNode& child) { return child.kind != MenuNode::Kind::Separator; });
  if (empty) {
    g_menu_append(menu, node.text.c_str(), kNothingAction);
    return;
  }
  GMenu* sub = build_menu(node.children);
  g_menu_append_submenu(menu, node.text.c_str(), G_MENU_MODEL(sub));
  // The parent menu keeps its own reference to the submenu.
  g_object_unref(sub);
}

// Builds the GMenu of the model; separators start a new section, as GMenu draws them.
GMenu* build_menu(const std::vector<MenuNode>& nodes) {
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  // Appends the current section only when it holds items and then starts a fresh one. Leading,
  // trailing or repeated separators therefore make no empty section: [A, Sep, Sep, B] gives two
  // sections, {A} and {B}.
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    }
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const MenuNode& node : nodes) {
    switch (node.kind) {
      case MenuNode::Kind::Separator:
        flush();
        break;
      case MenuNode::Kind::Predefined:
        append_item(section, node);
        break;
      case MenuNode::Kind::Submenu:
        append_submenu(section, node);
        break;
    }
  }
  flush();
  // The final flush leaves a new, unused section behind; only that one is released here.
  g_object_unref(section);
  return menu;
}

}  // namespace

ShellResult<void> GtkApp::set_menu(std::unique_ptr<Menu> menu) {
  // A null menu fails before any main-thread work is queued.
  if (menu == nullptr) return platform::err(ShellError{"no menu"});
  // The std::function given to call must be copyable, so the unique_ptr is moved into a
  // shared_ptr.
  auto shared = std::shared_ptr<Menu>(std::move(menu));
  // call runs the building on the main thread and waits for it; on the main thread it runs at
  // once.
  return MainLoop::instance().call<void>([this, shared]() -> ShellResult<void> {
    // The top level is the menu bar itself: its submenus are its entries.
    GMenu* bar = g_menu_new();
    for (const MenuNode& node : shared->nodes()) {
      // Only submenus become entries of the bar; top-level predefined items and separators are
      // dropped.
      if (node.kind == MenuNode::Kind::Submenu) append_submenu(bar, node);
    }
    // The previous bar is released, and menu_model_ takes over the reference from g_menu_new.
    if (menu_model_ != nullptr) g_object_unref(menu_model_);
    menu_model_ = G_MENU_MODEL(bar);
    // Every window open now gets the new bar.
    for (auto& [label, window] : windows_) {
      window->set_menubar(menu_model_);
    }
    return {};
  });
}

}  // namespace platform::gtk
