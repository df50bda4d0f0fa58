// What the earlier desktop application of the product left behind: its preferences property list
// and its visible data folder. Read once at start of the production build; never written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace legacy {

// The tab the earlier application showed last. The desktop state takes it as its first tab.
enum class Tab { Computer, Server };

inline constexpr const char* kPreferencesFile = "Library/Preferences/ru.selvan.desktop.plist";
// A preferences property list is a few kilobytes; anything past this is not the one we look for.
inline constexpr std::size_t kMaxPropertyListBytes = 16 << 20;
// Data-folder candidates under the home folder, in order of preference.
inline constexpr const char* kDataFolders[] = {"Сельван", "SelvanDemo"};

struct Preferences {
  std::optional<double> computer_zoom;
  std::optional<double> server_zoom;
  std::optional<std::string> device_id;
  std::optional<std::filesystem::path> legacy_dir;
  std::optional<Tab> last_tab;

  // Never fails: without a home folder nothing is read; a missing or unreadable property list,
  // another root than a dictionary, a value of another type or out of range each leave their
  // fields empty. The property list may be XML or binary.
  static Preferences read(const std::optional<std::filesystem::path>& home);

  bool operator==(const Preferences&) const = default;
};

}  // namespace legacy
