#include "platform/gtk/program_dirs.h"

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

bool is_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// True when `path` is `root` or lies below it, compared component by component, so that
// /work/build-x is not taken for a part of /work/build.
bool lies_within(const fs::path& path, fs::path root) {
  if (!root.empty() && root.filename().empty()) root = root.parent_path();  // a trailing separator
  if (root.empty()) return false;
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// <prefix> of an installed <prefix>/bin/selvan. /proc/self/exe gives the path with every symbolic
// link resolved, so the folder above bin is the tree the program was installed in.
fs::path installed_prefix(const fs::path& executable) { return executable.parent_path().parent_path(); }

// The running program's path; empty when the kernel does not give it.
fs::path running_executable() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return fs::path(buf);
}

}  // namespace

fs::path webext_directory(const fs::path& executable, const fs::path& build_tree, const fs::path& prefix) {
  if (!executable.empty()) {
    const fs::path beside = executable.parent_path() / "webext";
    if (holds_module(beside)) return beside;
    const fs::path installed = installed_prefix(executable) / "lib" / "selvan";
    if (holds_module(installed)) return installed;
    std::error_code ec;
    const fs::path tree = fs::weakly_canonical(build_tree, ec);
    if (!ec && lies_within(executable, tree) && holds_module(tree / "webext")) return tree / "webext";
  }
  return prefix / "lib" / "selvan";
}

fs::path resource_directory(const fs::path& executable, const fs::path& prefix) {
  if (!executable.empty()) {
    const fs::path beside = executable.parent_path() / "resources";
    if (is_folder(beside)) return beside;
    const fs::path installed = installed_prefix(executable) / "share" / "selvan";
    if (is_folder(installed)) return installed;
  }
  return prefix / "share" / "selvan";
}

fs::path webext_directory() { return webext_directory(running_executable(), SELVAN_BUILD_TREE, SELVAN_INSTALL_PREFIX); }

fs::path resource_directory() { return resource_directory(running_executable(), SELVAN_INSTALL_PREFIX); }

}  // namespace platform::gtk
