// Prints the initialisation script the client gives a pane, so the browser tests run exactly the
// injected or evaluated text:
//   appearance_script_tool computer|server <origin> [<AccountAppearance JSON>]
//   appearance_script_tool paint <Preferences JSON or null>
#include <optional>
#include <iostream>
#include <string>
#include <string_view>

#include "appearance/controller.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "paint") {
    std::optional<appearance::Preferences> preferences;
    if (std::string_view(argv[2]) != "null") {
      auto value = appearance::Preferences::parse(argv[2]);
      if (!value) {
        std::cerr << value.error().text << "\n";
        return 2;
      }
      preferences = std::move(value).value();
    }
    std::cout << appearance::paint_script(preferences);
    return 0;
  }
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: appearance_script_tool computer|server <origin> [<AccountAppearance JSON>]\n";
    return 2;
  }
  const std::string_view kind = argv[1];
  appearance::Controller controller("/nonexistent");
  if (argc == 4) {
    auto value = appearance::AccountAppearance::parse(argv[3]);
    if (!value) {
      std::cerr << value.error().text << "\n";
      return 2;
    }
    **controller.current.lock() = std::move(value).value();
  }
  if (kind == "computer") {
    std::cout << controller.computer_script(argv[2]);
  } else if (kind == "server") {
    std::cout << controller.server_script(argv[2]);
  } else {
    std::cerr << "unknown script " << kind << "\n";
    return 2;
  }
  return 0;
}
