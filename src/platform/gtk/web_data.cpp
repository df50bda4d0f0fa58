/*
 * Chooses where WebKit keeps page data, its cache and the panes' compiled rule lists, using only
 * folders whose paths are valid UTF-8, then builds the web context from that choice. web_folders
 * judges the data and cache folders together: if either is invalid, or there is no data folder,
 * both stay unset, and web_context_for then falls back to an ephemeral context. The rule folder is
 * chosen on its own, first the cache folder, else a folder under the runtime folder. Any lost
 * folders are named, in display form, in one message.
 */
#include "platform/gtk/web_data.h"

#include <glib.h>

#include <vector>

namespace platform::gtk {
namespace {

// The path as the user reads it: bytes that are not UTF-8 shown as replacement characters.
std::string display_name(const std::filesystem::path& path) {
  gchar* name = g_filename_display_name(path.c_str());
  std::string text(name);
  g_free(name);
  return text;
}

}  // namespace

bool webkit_names_exactly(const std::filesystem::path& folder) {
  const std::string& bytes = folder.native();
  return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

WebFolders web_folders(const std::optional<std::filesystem::path>& data_dir, const std::filesystem::path& cache_dir,
                       const std::optional<std::filesystem::path>& runtime_dir, const std::string& identifier) {
  WebFolders folders;
  std::vector<std::string> unnamed;
  // A missing data folder enters the list as null and is skipped, so only folders that were given
  // are checked.
  for (const auto* folder : {data_dir ? &*data_dir : nullptr, &cache_dir}) {
    if (folder != nullptr && !webkit_names_exactly(*folder)) unnamed.push_back(display_name(*folder));
  }
  // Both folders are set or neither: a valid data folder with a non-UTF-8 cache folder leaves both
  // empty.
  if (data_dir && unnamed.empty()) {
    folders.data = *data_dir / "webkit";
    folders.cache = cache_dir;
  }
  if (webkit_names_exactly(cache_dir)) {
    folders.rules = cache_dir / "rules";
  } else if (runtime_dir && runtime_dir->is_absolute() && webkit_names_exactly(*runtime_dir)) {
    folders.rules = *runtime_dir / identifier / "rules";
  }

  if (!unnamed.empty()) {
    folders.loss = "the web pages keep no data on disk this run: WebKit cannot open " + unnamed.front();
    // With both folders invalid the message names both; with one it uses the singular.
    folders.loss += unnamed.size() > 1 ? " and " + unnamed.back() + ", whose paths are not UTF-8"
                                       : ", whose path is not UTF-8";
    if (!folders.rules) folders.loss += "; with no runtime folder to take their rule lists, the panes stay empty";
  }
  return folders;
}

WebKitWebContext* web_context_for(const WebFolders& folders) {
  // Either folder unset means no disk storage at all.
  if (!folders.data || !folders.cache) return webkit_web_context_new_ephemeral();
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                           folders.data->c_str(), "base-cache-directory",
                                                           folders.cache->c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (*folders.data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // Drops the reference that g_object_new returned.
  g_object_unref(manager);
  return context;
}

}  // namespace platform::gtk
