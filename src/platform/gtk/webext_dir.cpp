#include "platform/gtk/webext_dir.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace platform::gtk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModule = "libselvan_webext.so";

bool holds_module(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kModule, ec);
}

// True when `path` is `root` or lies below it, compared component by component, so that
// /work/build-x is not taken for a part of /work/build.
bool lies_within(const fs::path& path, fs::path root) {
  if (!root.empty() && root.filename().empty()) root = root.parent_path();  // a trailing separator
  if (root.empty()) return false;
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

}  // namespace

fs::path webext_directory(const fs::path& executable, const fs::path& build_tree, const fs::path& prefix) {
  if (!executable.empty()) {
    const fs::path beside = executable.parent_path() / "webext";
    if (holds_module(beside)) return beside;
    std::error_code ec;
    const fs::path tree = fs::weakly_canonical(build_tree, ec);
    if (!ec && lies_within(executable, tree) && holds_module(tree / "webext")) return tree / "webext";
  }
  return prefix / "lib" / "selvan";
}

fs::path webext_directory() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  fs::path executable;
  if (n > 0) {
    buf[n] = '\0';
    executable = buf;
  }
  return webext_directory(executable, SELVAN_BUILD_TREE, SELVAN_INSTALL_PREFIX);
}

}  // namespace platform::gtk
