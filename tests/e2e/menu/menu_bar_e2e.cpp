// The Russian application menu in the real GTK/WebKitGTK window under Xvfb: the start-up's
// relabelling installs the menu, the main window shows it as its menu bar, and the bar's widgets
// carry the Russian labels, each editing command and window command its shortcut, and an entry
// with nothing in it cannot be opened. Activating the relabelled quit item must still end the application:
// only the texts change, never the actions.
//
// The menu bar is found through GTK's own widget tree (every toplevel, walked down to the
// GtkMenuBar); the shell needs no hook for it. Nothing waits on time: the inspection runs as a
// task of the main loop once the window is shown, and the loop ends through the quit item.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/app_context.h"
#include "mac_menu/mac_menu.h"
#include "platform/gtk/gtk_shell.h"

namespace {

using namespace platform::shell;

struct Entry {
  std::string label;
  std::vector<std::string> items;  // the submenu's items without separators, "label\tshortcut"
  bool sensitive = true;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* out) {
  *out << e.label << (e.sensitive ? "" : " (insensitive)") << " {";
  for (const auto& i : e.items) *out << " [" << i << "]";
  *out << " }";
}

void find_menu_bars(GtkWidget* widget, std::vector<GtkWidget*>& found) {
  if (GTK_IS_MENU_BAR(widget)) {
    found.push_back(widget);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) { find_menu_bars(child, *static_cast<std::vector<GtkWidget*>*>(data)); },
      &found);
}

std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* it = list; it != nullptr; it = it->next) out.push_back(GTK_WIDGET(it->data));
  g_list_free(list);
  return out;
}

std::string label_of(GtkWidget* item) {
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return text != nullptr ? text : "";
}

// The label with the shortcut the item shows beside it, after a tab; the label alone without one.
std::string label_and_shortcut(GtkWidget* item) {
  std::string text = label_of(item);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  guint key = 0;
  GdkModifierType mods{};
  if (child != nullptr && GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &mods);
  if (key != 0) {
    gchar* shortcut = gtk_accelerator_get_label(key, mods);
    text += std::string("\t") + shortcut;
    g_free(shortcut);
  }
  return text;
}

// What the test saw of the window's menu bar.
struct Seen {
  std::vector<std::string> bar_windows;  // titles of the toplevels holding a menu bar
  bool bar_visible = false;
  std::vector<Entry> entries;
  bool quit_sensitive = false;
  bool quit_activated = false;
};

// Reads the menu bar of the main window and activates the application menu's quit item.
void inspect_and_quit(Seen& seen) {
  std::vector<GtkWidget*> bars;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    std::vector<GtkWidget*> here;
    find_menu_bars(GTK_WIDGET(it->data), here);
    if (!here.empty()) {
      const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
      seen.bar_windows.push_back(title != nullptr ? title : "");
    }
    bars.insert(bars.end(), here.begin(), here.end());
  }
  g_list_free(toplevels);
  if (bars.size() != 1) return;

  GtkWidget* bar = bars.front();
  seen.bar_visible = gtk_widget_is_visible(bar);
  GtkWidget* quit = nullptr;
  for (GtkWidget* top : children(bar)) {
    if (!GTK_IS_MENU_ITEM(top)) continue;
    Entry entry{label_of(top), {}, gtk_widget_is_sensitive(top) != FALSE};
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))) {
      for (GtkWidget* item : children(submenu)) {
        if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
        entry.items.push_back(label_and_shortcut(item));
        if (seen.entries.empty() && label_of(item) == "Завершить «Сельван»") quit = item;
      }
    }
    seen.entries.push_back(std::move(entry));
  }
  if (quit != nullptr) {
    seen.quit_sensitive = gtk_widget_is_sensitive(quit);
    seen.quit_activated = true;
    gtk_menu_item_activate(GTK_MENU_ITEM(quit));
  }
}

}  // namespace

TEST(MenuBar, TheWindowShowsTheRussianMenuAndItsQuitItemStillQuits) {
  auto built = context::inner(context::ui_assets());
  ASSERT_TRUE(built.ok()) << built.error();
  auto ctx = std::make_shared<const context::AppContext>(std::move(built.value()));

  ShellConfig config;
  config.identifier = "ru.selvan.desktop.e2e";
  config.product_name = ctx->config.product_name;
  config.version = ctx->config.version;
  config.assets = [ctx](std::string_view path) -> std::optional<ServedFile> {
    auto asset = ctx->assets.serve(path);
    if (!asset) return std::nullopt;
    return ServedFile{asset->body, asset->mime, asset->content_security_policy};
  };
  config.permissions = [](const PermissionRequest&) { return false; };

  Seen seen;
  std::vector<std::string> run_events;
  Builder builder;
  // As at start-up: the window is built hidden, the menu installed, then the window shown.
  builder.setup = [&](Application& app) -> ShellResult<void> {
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, false);
    if (!window) return platform::err(window.error());
    if (auto menu = mac_menu::install(app); !menu) return menu;
    if (auto shown = window.value()->show(); !shown) return shown;
    app.post([&seen, &app] {
      inspect_and_quit(seen);
      if (!seen.quit_activated) app.exit(0);  // nothing to quit with: end the loop, the checks fail
    });
    return {};
  };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  ASSERT_TRUE(app.ok()) << app.error().message;
  const int status = app.value()->run([&run_events](Application&, RunEvent& event) {
    if (std::holds_alternative<RunEvent::ExitRequested>(event.kind)) run_events.push_back("exit-requested");
  });

  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.bar_windows, std::vector<std::string>{"Сельван"});
  EXPECT_TRUE(seen.bar_visible);
  const std::vector<Entry> expected = {
      {"Сельван",
       {"О приложении", "Службы", "Скрыть «Сельван»", "Скрыть остальные", "Show All",
        "Завершить «Сельван»\tCtrl+Q"}},
      {"Файл", {"Закрыть окно\tCtrl+W"}},
      {"Правка",
       {"Отменить\tCtrl+Z", "Повторить\tShift+Ctrl+Z", "Вырезать\tCtrl+X", "Копировать\tCtrl+C",
        "Вставить\tCtrl+V", "Выбрать всё\tCtrl+A"}},
      {"Вид", {"Полноэкранный режим\tF11"}},
      {"Окно", {"Свернуть", "Развернуть", "Закрыть окно\tCtrl+W"}},
      // Nothing to show: the entry stays in the bar but opens no empty box.
      {"Справка", {}, false},
  };
  EXPECT_EQ(seen.entries, expected);
  EXPECT_TRUE(seen.quit_sensitive);
  ASSERT_TRUE(seen.quit_activated);
  // The loop ended through the quit item's exit request, not the test's fallback.
  EXPECT_EQ(run_events, std::vector<std::string>{"exit-requested"});
}
