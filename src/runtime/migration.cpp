#include "runtime/migration.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "embedded/migration_script.h"
#include "lib/command.h"
#include "platform/file/file.h"
#include "runtime/config.h"

namespace runtime {
namespace fs = std::filesystem;
using platform::file::Descriptor;
using selvan_runtime::Command;
using selvan_runtime::Stdio;

namespace {

// How often a migration that waits for another one looks at the closing flag.
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// The folder and its missing parents, 0700 as the script makes them.
bool make_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path at = folder; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
    if (error) return false;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(folder, error);
}

// Waits for the lock; false when the folder cannot be locked or the application closes first.
bool lock(int fd, const platform::channel::ClosingFlag& closing) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (closing.is_set_relaxed()) return false;
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Under the lock no migration runs, so every staging folder is one that its migration left.
void clear_staging_folders(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kStagingPrefix)) left.push_back(it->path());
  }
  for (const auto& path : left) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace

bool migrate(const fs::path& node, const fs::path& entry, const fs::path& legacy_profile, const fs::path& dsh_home,
             const platform::channel::ClosingFlag& closing) {
  std::error_code error;
  const fs::path folder = dsh_home.parent_path();
  if (fs::exists(dsh_home, error)) {
    // Migrated before: only what interrupted runs left beside the home goes, and only when no
    // migration holds the folder (one that began before the home appeared finds it and stops).
    const Descriptor locked(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (locked.get() >= 0 && ::flock(locked.get(), LOCK_EX | LOCK_NB) == 0) clear_staging_folders(folder);
    return true;
  }
  if (!make_folders(folder)) return false;
  const Descriptor locked(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (locked.get() < 0 || !lock(locked.get(), closing)) return false;
  clear_staging_folders(folder);
  // The migration we waited for may have made the home.
  if (fs::exists(dsh_home, error)) return true;

  Command migration = node_command(node);
  migration.arg("--input-type=module").arg("--eval").arg(std::string(embedded::migration_script));
  migration.arg(entry.string()).arg(legacy_profile.string()).arg(dsh_home.string());
  migration.standard_error = Stdio::Null;
  migration.passed_descriptor = locked.get();
  auto status = selvan_runtime::run_to_end(migration, Stdio::Inherit, Stdio::Inherit);
  return status && status->success();
}

}  // namespace runtime
