// Where the web-process extension is loaded from. WebKit loads every module of one folder into
// each web process, so the folder must hold our extension and nothing a user could plant.
#pragma once

#include <filesystem>

namespace platform::gtk {

// The folder holding libselvan_webext.so for the program at `executable`:
//   1. `webext` beside the executable, when it holds the module (build/selvan → build/webext);
//   2. `build_tree`/webext, when the executable lies inside that build tree (test programs in
//      sub-folders of the build tree) and the module is there;
//   3. otherwise the installed folder `prefix`/lib/selvan, as the resource directory falls back
//      to `prefix`/share/selvan.
std::filesystem::path webext_directory(const std::filesystem::path& executable,
                                       const std::filesystem::path& build_tree, const std::filesystem::path& prefix);

// The same for the running program, with this build's tree and install prefix.
std::filesystem::path webext_directory();

}  // namespace platform::gtk
