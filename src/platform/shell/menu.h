// The application menu as data: submenus, predefined items bound to the shell's own actions,
// separators. The default menu is the standard desktop application menu; it can be relabelled in
// place through `Menu` and is then shown as the main window's menu bar.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/error.h"

namespace platform::shell {

// The standard commands; each is bound to a working action of the shell when the menu is shown.
enum class PredefinedAction {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Zoom,
};

struct MenuNode {
  enum class Kind { Submenu, Predefined, Separator };
  Kind kind = Kind::Separator;
  std::string text;  // submenu title or item text, without mnemonic markers
  std::optional<PredefinedAction> action;  // predefined items only
  std::vector<MenuNode> children;          // submenus only
};

// The default menu: the application menu titled with the product name (About <name>, Services,
// Hide <name>, Hide Others, Show All, Quit <name>), File (Close Window), Edit (Undo, Redo, Cut,
// Copy, Paste, Select All), View (Enter Full Screen), Window (Minimize, Zoom, Close Window), Help.
std::vector<MenuNode> default_menu_nodes(std::string_view product_name);

// An item inside the menu: its index among the top-level items, then inside its submenu.
struct MenuPath {
  std::size_t top = 0;
  std::optional<std::size_t> child;
  bool operator==(const MenuPath&) const = default;
};

enum class MenuItemKind { Submenu, Predefined, Other };

// The menu-model operations; each may fail (the fake fails any one on request).
class Menu {
 public:
  virtual ~Menu() = default;
  // The top-level items, or the items of the submenu at `submenu`, by kind.
  virtual ShellResult<std::vector<MenuItemKind>> items(std::optional<std::size_t> submenu) = 0;
  virtual ShellResult<std::string> text(const MenuPath& item) = 0;
  virtual ShellResult<void> set_text(const MenuPath& item, const std::string& text) = 0;
  // The whole model as it stands.
  virtual const std::vector<MenuNode>& nodes() const = 0;
};

// The plain menu model: every operation works on the nodes it holds.
class MenuModel : public Menu {
 public:
  explicit MenuModel(std::vector<MenuNode> nodes) : nodes_(std::move(nodes)) {}
  ShellResult<std::vector<MenuItemKind>> items(std::optional<std::size_t> submenu) override;
  ShellResult<std::string> text(const MenuPath& item) override;
  ShellResult<void> set_text(const MenuPath& item, const std::string& text) override;
  const std::vector<MenuNode>& nodes() const override { return nodes_; }

 private:
  MenuNode* find(const MenuPath& item);
  std::vector<MenuNode> nodes_;
};

}  // namespace platform::shell
