// The process in a user's locale, taken as GTK's start takes it: setlocale(LC_ALL, "") with LANG
// naming it and no LC_* variable in the way, from the locales the build compiled into
// build/test-locales (locales.cmake). The C locale and the environment come back when it ends.
#pragma once

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_locales {

class UserLocale {
 public:
  explicit UserLocale(const std::string& name) {
    save("LOCPATH");
    save("LANG");
    for (const char* variable : kLocaleVariables) save(variable);
    setenv("LOCPATH", SELVAN_BINARY_DIR "/test-locales", 1);
    setenv("LANG", name.c_str(), 1);
    for (const char* variable : kLocaleVariables) unsetenv(variable);
    const char* taken = std::setlocale(LC_ALL, "");
    taken_ = taken != nullptr && name == taken;
  }
  ~UserLocale() {
    std::setlocale(LC_ALL, "C");
    for (const auto& [variable, value] : saved_) {
      if (value) {
        setenv(variable.c_str(), value->c_str(), 1);
      } else {
        unsetenv(variable.c_str());
      }
    }
  }
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;

  // False when the locale was not found (the build did not compile it): the process stayed in C.
  bool taken() const { return taken_; }

 private:
  static constexpr const char* kLocaleVariables[] = {"LC_ALL",    "LC_NUMERIC", "LC_CTYPE", "LC_COLLATE",
                                                     "LC_MESSAGES", "LC_TIME", "LANGUAGE"};

  void save(const char* variable) {
    const char* value = std::getenv(variable);
    saved_.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  bool taken_ = false;
};

}  // namespace test_locales
