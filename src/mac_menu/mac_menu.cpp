/*
 * Relabels the shell's default menu into Russian in place. install gets the default menu and walks
 * its top-level entries. It retitles each submenu through submenu_title, then renames that
 * submenu's direct predefined items through item_text_with. Only after all of that does it hand
 * the menu to the application. Any failing menu call returns its error before set_menu runs.
 */
#include "mac_menu/mac_menu.h"

#include <memory>
#include <utility>

namespace mac_menu {

namespace {

using platform::shell::MenuItemKind;
using platform::shell::MenuPath;

struct Rename {
  std::string_view from;
  std::string_view to;
};

// A title missing from this table becomes the product name.
constexpr Rename kSubmenus[] = {
    {"Window", "Окно"}, {"File", "Файл"}, {"Edit", "Правка"}, {"View", "Вид"}, {"Help", "Справка"},
};

// Whole texts win over the prefixes below: "Hide Others" must not become the Hide text.
constexpr Rename kItems[] = {
    {"Cut", "Вырезать"},
    {"Undo", "Отменить"},
    {"Redo", "Повторить"},
    {"Copy", "Копировать"},
    {"Zoom", "Развернуть"},
    {"Paste", "Вставить"},
    {"Close", "Закрыть окно"},
    {"Services", "Службы"},
    {"Minimize", "Свернуть"},
    {"Maximize", "Развернуть"},
    {"Select All", "Выбрать всё"},
    {"Hide Others", "Скрыть остальные"},
    {"Close Window", "Закрыть окно"},
    {"Enter Full Screen", "Полноэкранный режим"},
    {"Toggle Full Screen", "Полноэкранный режим"},
};

struct Texts {
  std::string hide;
  std::string quit;
};

// Example: product "Сельван" gives "Скрыть «Сельван»" and "Завершить «Сельван»".
Texts texts_for(std::string_view product_name) {
  const std::string name(product_name);
  return {"Скрыть «" + name + "»", "Завершить «" + name + "»"};
}

std::optional<std::string> item_text_with(std::string_view text, const Texts& texts) {
  for (const auto& r : kItems) {
    if (text == r.from) return std::string(r.to);
  }
  // The name after "About", "Hide" or "Quit" in the old text is dropped. Hide and Quit take the
  // product name passed in, and About takes a fixed text with no name.
  if (text.starts_with("About ")) return std::string("О приложении");
  if (text.starts_with("Hide ")) return texts.hide;
  if (text.starts_with("Quit ")) return texts.quit;
  // nullopt leaves the item's text unchanged.
  return std::nullopt;
}

}  // namespace

std::string submenu_title(std::string_view title, std::string_view product_name) {
  for (const auto& r : kSubmenus) {
    if (title == r.from) return std::string(r.to);
  }
  // The application menu is titled with the application's own name, whatever that was.
  return std::string(product_name);
}

std::optional<std::string> item_text(std::string_view text, std::string_view product_name) {
  return item_text_with(text, texts_for(product_name));
}

platform::shell::ShellResult<void> install(platform::shell::Application& app) {
  auto menu = app.default_menu();
  if (!menu) return platform::err(std::move(menu).error());
  const std::string product_name = app.config().product_name;
  // Built once here and reused for every item. item_text builds the same texts again on each call.
  const Texts texts = texts_for(product_name);

  auto top = (*menu)->items(std::nullopt);
  if (!top) return platform::err(std::move(top).error());
  for (std::size_t i = 0; i < top->size(); ++i) {
    if ((*top)[i] != MenuItemKind::Submenu) continue;
    // A second index of nullopt addresses the submenu entry itself; {i, j} addresses its j-th
    // child.
    const MenuPath submenu{i, std::nullopt};
    auto title = (*menu)->text(submenu);
    if (!title) return platform::err(std::move(title).error());
    if (auto set = (*menu)->set_text(submenu, submenu_title(*title, product_name)); !set) {
      return platform::err(std::move(set).error());
    }
    // Only the submenu's direct items: nested submenus and separators keep their texts.
    auto children = (*menu)->items(i);
    if (!children) return platform::err(std::move(children).error());
    for (std::size_t j = 0; j < children->size(); ++j) {
      if ((*children)[j] != MenuItemKind::Predefined) continue;
      const MenuPath item{i, j};
      auto text = (*menu)->text(item);
      if (!text) return platform::err(std::move(text).error());
      if (auto renamed = item_text_with(*text, texts)) {
        if (auto set = (*menu)->set_text(item, *renamed); !set) return platform::err(std::move(set).error());
      }
    }
  }
  // The menu moves into the application only after every relabel has succeeded.
  return app.set_menu(std::move(*menu));
}

}  // namespace mac_menu
