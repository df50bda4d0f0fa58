/*
 * Checks mac_menu::install, which fetches the shell's default menu, renames the top-level submenus
 * and the predefined items directly beneath them through item_text, and sets the result as the
 * application menu. FakeApplication supplies a default menu and product name, records the
 * installed menu and a log of operations, and can fail a named operation after letting a given
 * number of matching calls through. MenuShell replaces the default menu with one the test
 * provides. outline flattens a menu into indented lines, so whole menus compare as vectors of
 * strings.
 */
#include "mac_menu/mac_menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_shell/fake_shell.h"

using platform::shell::MenuNode;

namespace {

// Titles and texts of a menu, one line per node, indented by level; separators as "--".
std::vector<std::string> outline(const std::vector<MenuNode>& nodes, const std::string& indent = "") {
  std::vector<std::string> lines;
  for (const auto& n : nodes) {
    // A separator prints as "--" whatever its text, so the separator with text "Cut" in a later
    // test appears as "--". Each level adds two spaces.
    lines.push_back(indent + (n.kind == MenuNode::Kind::Separator ? "--" : n.text));
    for (auto& l : outline(n.children, indent + "  ")) lines.push_back(l);
  }
  return lines;
}

// A shell whose default menu is the one the test gives.
class MenuShell : public fake_shell::FakeApplication {
 public:
  explicit MenuShell(std::vector<MenuNode> nodes) : nodes_(std::move(nodes)) {}
  // Every call returns a new MenuModel built from nodes_.
  platform::shell::ShellResult<std::unique_ptr<platform::shell::Menu>> default_menu() override {
    return std::unique_ptr<platform::shell::Menu>(std::make_unique<platform::shell::MenuModel>(nodes_));
  }

 private:
  std::vector<MenuNode> nodes_;
};

MenuNode predefined(std::string text) {
  // Every helper item is bound to the About action; these tests look only at texts.
  return MenuNode{MenuNode::Kind::Predefined, std::move(text), platform::shell::PredefinedAction::About, {}};
}
MenuNode submenu(std::string title, std::vector<MenuNode> children) {
  return MenuNode{MenuNode::Kind::Submenu, std::move(title), std::nullopt, std::move(children)};
}
// A value-initialised MenuNode prints as "--" in the expected outlines below, so it serves as a
// separator.
MenuNode separator() { return MenuNode{}; }

}  // namespace

TEST(MacMenu, RelabelsTheDefaultMenuAndInstallsIt) {
  fake_shell::FakeApplication app;  // product name «Сельван»
  ASSERT_TRUE(mac_menu::install(app).ok());
  ASSERT_NE(app.installed_menu(), nullptr);
  // Top-level titles and predefined items are renamed. "Show All" is in neither table and keeps
  // its text, and the last submenu has no items.
  const std::vector<std::string> expected = {
      "Сельван",
      "  О приложении",
      "  --",
      "  Службы",
      "  --",
      "  Скрыть «Сельван»",
      "  Скрыть остальные",
      "  Show All",  // in neither table: keeps its text
      "  --",
      "  Завершить «Сельван»",
      "Файл",
      "  Закрыть окно",
      "Правка",
      "  Отменить",
      "  Повторить",
      "  --",
      "  Вырезать",
      "  Копировать",
      "  Вставить",
      "  Выбрать всё",
      "Вид",
      "  Полноэкранный режим",
      "Окно",
      "  Свернуть",
      "  Развернуть",
      "  --",
      "  Закрыть окно",
      "Справка",
  };
  EXPECT_EQ(outline(*app.installed_menu()), expected);
  // Actions stay bound to the same items.
  const auto& window_menu = (*app.installed_menu())[4].children;
  EXPECT_EQ(window_menu[1].action, platform::shell::PredefinedAction::Zoom);
}

TEST(MacMenu, ItemTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> renamed;
  };
  // Whole-text matches are tried before the prefixes, which is why "Hide Others" gets its own
  // text. Each prefix includes its trailing space, so a bare "About", "Hide" or "Quit" is not
  // matched. Matching is case-sensitive, and any text with no match gives nullopt.
  const Case cases[] = {
      {"Zoom", "Развернуть"},
      {"Maximize", "Развернуть"},
      {"Close", "Закрыть окно"},
      {"Close Window", "Закрыть окно"},
      {"Toggle Full Screen", "Полноэкранный режим"},
      {"Hide Others", "Скрыть остальные"},  // whole text before the "Hide " prefix
      {"Hide selvan-desktop", "Скрыть «Сельван»"},
      {"About selvan-desktop", "О приложении"},
      {"Quit Anything At All", "Завершить «Сельван»"},
      {"About", std::nullopt},  // the prefixes carry their space
      {"Hide", std::nullopt},
      {"Quit", std::nullopt},
      {"cut", std::nullopt},    // case-sensitive
      {"Cut ", std::nullopt},   // whole text only
      {"Show All", std::nullopt},
      {"Bring All to Front", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The second argument is the product name, which is placed inside the quoted hide and quit
    // texts.
    EXPECT_EQ(mac_menu::item_text(c.text, "Сельван"), c.renamed);
  }
}

TEST(MacMenu, OnlyTopSubmenusAndTheirPredefinedItemsChange) {
  // The first top-level submenu always becomes the product name, and so does an unknown title such
  // as "Extras". A top-level item that is not a submenu, a nested submenu and its items, and a
  // separator, even one whose text is in the table, all keep their texts.
  MenuShell app({
      predefined("Cut"),  // a top-level item that is not a submenu
      submenu("selvan-desktop", {predefined("Quit selvan-desktop"), separator(),
                                 submenu("Edit", {predefined("Copy")})}),
      submenu("Extras", {MenuNode{MenuNode::Kind::Separator, "Cut", std::nullopt, {}}}),
      submenu("Help", {}),
  });
  ASSERT_TRUE(mac_menu::install(app).ok());
  const std::vector<std::string> expected = {
      "Cut",
      "Сельван",  // the application menu takes the product name whatever it was called
      "  Завершить «Сельван»",
      "  --",
      "  Edit",  // nested submenu and its items untouched
      "    Copy",
      "Сельван",  // any other title too
      "  --",
      "Справка",
  };
  ASSERT_NE(app.installed_menu(), nullptr);
  EXPECT_EQ(outline(*app.installed_menu()), expected);
}

TEST(MacMenu, AnyFailingMenuOperationInstallsNothing) {
  struct Case {
    const char* operation;
    const char* target;
    int skip;
  };
  // skip is how many matching calls succeed before the failure. For example, items with skip 3
  // fails on a submenu's item list rather than on the top level.
  const Case cases[] = {
      {"default_menu", "app", 0},
      {"items", "menu", 0},   // the top level
      {"items", "menu", 3},   // a submenu's items
      {"text", "menu", 0},    // a submenu title
      {"text", "menu", 4},    // an item's text
      {"set_text", "menu", 0},
      {"set_text", "menu", 9},
      {"set_menu", "app", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " after " + std::to_string(c.skip));
    fake_shell::FakeApplication app;
    app.fail(c.operation, c.target, c.skip);
    auto result = mac_menu::install(app);
    ASSERT_FALSE(result.ok());
    // The shell's own error comes back unchanged, and the walk stopped at it.
    EXPECT_EQ(result.error().message,
              std::string("fake shell: ") + c.operation + " on " + c.target + " failed as asked");
    EXPECT_EQ(app.installed_menu(), nullptr);
    // When set_menu itself is the failing call, it appears in the log, so the check applies only
    // to the other operations.
    if (std::string(c.operation) != "set_menu") {
      for (const auto& op : app.log()) EXPECT_NE(op.name, "set_menu");
    }
  }
}

TEST(MacMenu, TextsAreFormedFromTheConfiguredProductName) {
  platform::shell::ShellConfig config;
  // A product name different from the fake's default shows that these texts come from the
  // configuration.
  config.product_name = "Ёлка";
  fake_shell::FakeApplication app(config);
  ASSERT_TRUE(mac_menu::install(app).ok());
  ASSERT_NE(app.installed_menu(), nullptr);
  const auto& application_menu = (*app.installed_menu())[0];
  EXPECT_EQ(application_menu.text, "Ёлка");
  std::vector<std::string> texts;
  for (const auto& item : application_menu.children) {
    if (item.kind == MenuNode::Kind::Predefined) texts.push_back(item.text);
  }
  // Only the predefined items of the application menu are compared; the product name appears only
  // in the hide and quit texts.
  EXPECT_EQ(texts, (std::vector<std::string>{"О приложении", "Службы", "Скрыть «Ёлка»", "Скрыть остальные",
                                             "Show All", "Завершить «Ёлка»"}));
}
