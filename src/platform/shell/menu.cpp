/*
 * Builds the default menu tree and lets the shell read and edit it by position.
 * `default_menu_nodes` returns six top-level submenus of predefined-action items and separators,
 * with the product name put into the first submenu's title and several of its items. A MenuPath is
 * a top-level index plus an optional child index, so `find` reaches at most two levels. `items`
 * reports the kinds of nodes at the top level or inside one submenu. `text` and `set_text` read
 * and replace the text of the node a path reaches, and refuse separators and paths that reach
 * nothing.
 */
#include "platform/shell/menu.h"

#include <string>

namespace platform::shell {
namespace {

MenuNode item(std::string text, PredefinedAction action) {
  return MenuNode{MenuNode::Kind::Predefined, std::move(text), action, {}};
}

// Separators have no text and no action; `text` and `set_text` refuse them.
MenuNode separator() { return MenuNode{MenuNode::Kind::Separator, {}, std::nullopt, {}}; }

MenuNode submenu(std::string title, std::vector<MenuNode> children) {
  return MenuNode{MenuNode::Kind::Submenu, std::move(title), std::nullopt, std::move(children)};
}

}  // namespace

std::vector<MenuNode> default_menu_nodes(std::string_view product_name) {
  const std::string name(product_name);
  using A = PredefinedAction;
  return {
      submenu(name,
              {item("About " + name, A::About), separator(), item("Services", A::Services), separator(),
               item("Hide " + name, A::Hide), item("Hide Others", A::HideOthers), item("Show All", A::ShowAll),
               separator(), item("Quit " + name, A::Quit)}),
      submenu("File", {item("Close Window", A::CloseWindow)}),
      submenu("Edit", {item("Undo", A::Undo), item("Redo", A::Redo), separator(), item("Cut", A::Cut),
                       item("Copy", A::Copy), item("Paste", A::Paste), item("Select All", A::SelectAll)}),
      submenu("View", {item("Enter Full Screen", A::Fullscreen)}),
      submenu("Window", {item("Minimize", A::Minimize), item("Zoom", A::Zoom), separator(),
                         item("Close Window", A::CloseWindow)}),
      submenu("Help", {}),
  };
}

MenuNode* MenuModel::find(const MenuPath& path) {
  // With six top-level nodes, a path whose top is 6 or more reaches nothing.
  if (path.top >= nodes_.size()) {
    return nullptr;
  }
  MenuNode* node = &nodes_[path.top];
  if (!path.child) {
    return node;
  }
  // A child index under a predefined item or a separator reaches nothing, and so does one past the
  // end of the submenu.
  if (node->kind != MenuNode::Kind::Submenu || *path.child >= node->children.size()) {
    return nullptr;
  }
  return &node->children[*path.child];
}

ShellResult<std::vector<MenuItemKind>> MenuModel::items(std::optional<std::size_t> submenu) {
  const std::vector<MenuNode>* list = &nodes_;
  if (submenu) {
    // A top-level index that names a predefined item or a separator is an error here, just as one
    // past the end is.
    if (*submenu >= nodes_.size() || nodes_[*submenu].kind != MenuNode::Kind::Submenu) {
      return platform::err(ShellError{"no submenu at " + std::to_string(*submenu)});
    }
    list = &nodes_[*submenu].children;
  }
  std::vector<MenuItemKind> kinds;
  kinds.reserve(list->size());
  for (const MenuNode& node : *list) {
    switch (node.kind) {
      case MenuNode::Kind::Submenu:
        kinds.push_back(MenuItemKind::Submenu);
        break;
      case MenuNode::Kind::Predefined:
        kinds.push_back(MenuItemKind::Predefined);
        break;
      case MenuNode::Kind::Separator:
        // Separators are reported as Other.
        kinds.push_back(MenuItemKind::Other);
        break;
    }
  }
  return kinds;
}

ShellResult<std::string> MenuModel::text(const MenuPath& path) {
  MenuNode* node = find(path);
  // Submenu titles count as text, so a path of top 0 with no child gives the product name.
  if (node == nullptr || node->kind == MenuNode::Kind::Separator) {
    return platform::err(ShellError{"no menu item with a text there"});
  }
  return node->text;
}

ShellResult<void> MenuModel::set_text(const MenuPath& path, const std::string& text) {
  MenuNode* node = find(path);
  if (node == nullptr || node->kind == MenuNode::Kind::Separator) {
    return platform::err(ShellError{"no menu item with a text there"});
  }
  node->text = text;
  return {};
}

}  // namespace platform::shell
