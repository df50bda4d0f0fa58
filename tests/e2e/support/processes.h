// The processes below the test's own, for end-to-end tests that look at the application's web
// processes. A sandboxed web process runs below the bubblewrap processes WebKit starts for it,
// not as a child of the application.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace e2e {

// The kernel keeps 15 bytes of a process's name.
inline constexpr const char* kWebProcessName = "WebKitWebProces";

struct Process {
  pid_t pid = 0;
  unsigned long long start = 0;  // clock ticks after boot
  std::string name;
};

// Every process below `ancestor` (its children, theirs, ...), the oldest first.
inline std::vector<Process> processes_below(pid_t ancestor) {
  std::map<pid_t, std::vector<Process>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state, parent, ... the start time is the 20th field from there.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field && f.size() < 20;) f.push_back(field);
    if (f.size() < 20) continue;
    children[static_cast<pid_t>(std::stol(f[1]))].push_back(
        {static_cast<pid_t>(std::stol(id)), std::stoull(f[19]), stat.substr(open + 1, close - open - 1)});
  }
  std::vector<Process> found;
  std::vector<pid_t> queue{ancestor};
  while (!queue.empty()) {
    const pid_t next = queue.back();
    queue.pop_back();
    for (const Process& child : children[next]) {
      found.push_back(child);
      queue.push_back(child.pid);
    }
  }
  std::sort(found.begin(), found.end(), [](const Process& a, const Process& b) { return a.start < b.start; });
  return found;
}

// The web processes below `ancestor`, the oldest first.
inline std::vector<pid_t> web_processes_below(pid_t ancestor) {
  std::vector<pid_t> pids;
  for (const Process& p : processes_below(ancestor)) {
    if (p.name == kWebProcessName) pids.push_back(p.pid);
  }
  return pids;
}

// The mount namespace a process runs in, as the kernel names it ("mnt:[4026531841]").
inline std::string mount_namespace(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec).string();
}

}  // namespace e2e
