// Where the running program finds what lies beside it: the web-process extension and the resource
// folder. A build tree holds them beside the program; an installed tree holds them under the
// program's own prefix (<prefix>/bin/selvan, <prefix>/lib/selvan, <prefix>/share/selvan), which is
// found from the program's location first, so that a tree installed under another prefix than the
// configured one, staged under DESTDIR or moved as a whole runs as it is.
#pragma once

#include <filesystem>

namespace platform::gtk {

// The folder holding libselvan_webext.so for the program at `executable`. WebKit loads every
// module of that folder into each web process, so it must hold our extension and nothing a user
// could plant:
//   1. `webext` beside the executable, when it holds the module (build/selvan → build/webext);
//   2. ../lib/selvan from the executable's folder, when it holds the module (an installed tree);
//   3. `build_tree`/webext, when the executable lies inside that build tree (test programs in
//      sub-folders of the build tree) and the module is there;
//   4. otherwise the configured prefix's `prefix`/lib/selvan.
std::filesystem::path webext_directory(const std::filesystem::path& executable,
                                       const std::filesystem::path& build_tree, const std::filesystem::path& prefix);

// The resource folder for the program at `executable`:
//   1. `resources` beside the executable, when it is a folder (a build tree);
//   2. ../share/selvan from the executable's folder, when it is a folder (an installed tree);
//   3. otherwise the configured prefix's `prefix`/share/selvan.
std::filesystem::path resource_directory(const std::filesystem::path& executable, const std::filesystem::path& prefix);

// The same for the running program, with this build's tree and install prefix.
std::filesystem::path webext_directory();
std::filesystem::path resource_directory();

}  // namespace platform::gtk
