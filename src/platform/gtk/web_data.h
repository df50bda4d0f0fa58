// Where WebKit keeps what the pages store: cookies, local storage and the like, its HTTP cache, and
// the panes' compiled rule lists.
//
// WebKitGTK 2.50 takes each folder it is given as UTF-8 text (String::fromUTF8) and opens the
// UTF-8 of that text, whatever G_FILENAME_ENCODING says. A path that is not valid UTF-8, such as a
// home folder an old system named in KOI8-R, becomes no text at all: for the data and cache folders
// WebKit then works in relative folders (WebKitCache/, <identifier>/storage, <identifier>/mediakeys)
// below wherever the program was started, readable by all; a rule-list store of such a name ends
// the program at its first save. So WebKit is given only folders it names exactly.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform::gtk {

struct WebFolders {
  // The data folder's webkit/ and the cache folder, both or none: with none the pages keep
  // nothing on disk (WebKit's ephemeral session) and start each run afresh.
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> cache;
  // Where the panes' rule lists are compiled: the cache folder's rules/, else rules/ in this
  // program's folder of the user's runtime folder (private to the user, emptied at logout); none
  // when WebKit names neither, and the panes then cannot be shown.
  std::optional<std::filesystem::path> rules;
  // What the user loses and why, for one line on stderr; empty when nothing is lost.
  std::string loss;
};

// Whether WebKit opens `folder` under exactly this name: its path is valid UTF-8.
bool webkit_names_exactly(const std::filesystem::path& folder);

// The folders for the data folder `data_dir` (none when there is none), the cache folder
// `cache_dir` and the runtime folder `runtime_dir` ($XDG_RUNTIME_DIR; none when not set).
WebFolders web_folders(const std::optional<std::filesystem::path>& data_dir, const std::filesystem::path& cache_dir,
                       const std::optional<std::filesystem::path>& runtime_dir, const std::string& identifier);

// A new web context keeping the pages' data in `folders`, or an ephemeral one without them.
WebKitWebContext* web_context_for(const WebFolders& folders);

}  // namespace platform::gtk
