// The Russian application menu: the window shell's standard menu with its submenu titles and
// standard command texts relabelled in place. The items keep their actions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace mac_menu {

// Builds the shell's default menu, relabels it with the product name the shell knows the
// application by (`app.config().product_name`), and installs it as the application's menu.
// Any failing menu operation ends it at once with that error and installs nothing.
// Main thread, once, during start-up.
platform::shell::ShellResult<void> install(platform::shell::Application& app);

// The relabelling rules, on their own.
std::string submenu_title(std::string_view title, std::string_view product_name);
// The new text of a standard command item, or nullopt when it keeps its text.
std::optional<std::string> item_text(std::string_view text, std::string_view product_name);

}  // namespace mac_menu
