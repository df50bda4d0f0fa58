#include "legacy/preferences.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/file/file.h"
#include "platform/text/c_locale.h"

namespace legacy {

namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

constexpr const char* kDeviceIdKey = "ru.selvan.device.id";
constexpr const char* kLastTabKey = "ru.selvan.window.lastTab";
constexpr const char* kComputerZoomKey = "ru.selvan.zoom.computer";
constexpr const char* kServerZoomKey = "ru.selvan.zoom.server";

// The whole file as a property list (libplist tells XML from binary), or null. The file is the
// earlier application's, in the user's home (maybe a network home): anything may stand there.
Plist read_plist(const std::filesystem::path& path) {
  auto bytes = platform::file::read_regular(path, kMaxPropertyListBytes);
  if (!bytes || bytes->empty()) return nullptr;
  static_assert(kMaxPropertyListBytes <= std::numeric_limits<std::uint32_t>::max());
  plist_t root = nullptr;
  // libplist's XML reader reads <real> with atof, and GTK has set the user's locale by now: in
  // ru_RU "1.25" would read as 1.
  const platform::text::CLocaleOnThisThread c_locale;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  return Plist(root);
}

std::optional<std::string> string_value(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(node, &text);
  if (text == nullptr) return std::nullopt;
  std::string value(text);
  std::free(text);
  return value;
}

// A real from 0.5 to 3.0, both included; an integer such as 1 is another type.
std::optional<double> zoom_value(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_REAL) return std::nullopt;
  double value = 0;
  plist_get_real_val(node, &value);
  if (!(value >= 0.5 && value <= 3.0)) return std::nullopt;  // NaN fails too
  return value;
}

std::optional<Tab> tab_value(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  // libplist keeps every integer as PLIST_UINT; a negative one arrives as its two's complement
  // and so matches neither 0 nor 1.
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  if (value == 0) return Tab::Computer;
  if (value == 1) return Tab::Server;
  return std::nullopt;
}

}  // namespace

Preferences Preferences::read(const std::optional<std::filesystem::path>& home) {
  Preferences prefs;
  if (!home) return prefs;

  Plist root = read_plist(*home / kPreferencesFile);

  for (const char* name : kDataFolders) {
    const std::filesystem::path candidate = *home / name;  // paths are bytes here: UTF-8 as written
    std::error_code ec;
    // is_directory follows symbolic links: a link to a folder counts.
    if (std::filesystem::is_directory(candidate, ec)) {
      prefs.legacy_dir = candidate;
      break;
    }
  }

  if (root && plist_get_node_type(root.get()) == PLIST_DICT) {
    plist_t dict = root.get();
    prefs.device_id = string_value(dict, kDeviceIdKey);
    prefs.last_tab = tab_value(dict, kLastTabKey);
    prefs.computer_zoom = zoom_value(dict, kComputerZoomKey);
    prefs.server_zoom = zoom_value(dict, kServerZoomKey);
  }
  return prefs;
}

}  // namespace legacy
