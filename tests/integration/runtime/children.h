// Helpers for tests that start real child processes.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace test_children {

// The ids of every living (or unreaped) child of this test process, over all its threads.
inline std::set<int> children() {
  std::set<int> ids;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/children");
      int id;
      while (file >> id) ids.insert(id);
    }
    ::closedir(tasks);
  }
  return ids;
}

// An absolute path of a program found in PATH.
inline std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/" + name;
}

// The state letter and the process group of a process, from /proc/<id>/stat; nothing once the
// process is gone. The name field may hold spaces and parentheses: the fields after it start
// behind its last ")".
struct ProcessState {
  char state;
  int group;
};
inline std::optional<ProcessState> process_state(int id) {
  std::ifstream file("/proc/" + std::to_string(id) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  ProcessState state{};
  int parent;
  if (!(fields >> state.state >> parent >> state.group)) return std::nullopt;
  return state;
}

// Alive: the process exists and has not ended. An ended child whose parent is gone may stay a
// zombie for good here (the container's first process does not reap), yet it runs no more.
inline bool alive(int id) {
  auto state = process_state(id);
  return state && state->state != 'Z' && state->state != 'X';
}

// Every living process whose process group is `group`, or whose working directory lies in
// `folder` (a launch's processes work in its workspace, a tool in its core's).
inline std::set<int> living_processes(std::optional<int> group, const std::filesystem::path& folder = {}) {
  std::set<int> ids;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int id = std::stoi(name);
    auto state = process_state(id);
    if (!state || !alive(id)) continue;
    bool member = group && state->group == *group;
    if (!member && !folder.empty()) {
      const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ignored).string();
      member = !ignored && cwd.rfind(folder.string() + "/", 0) == 0;
    }
    if (member) ids.insert(id);
  }
  return ids;
}

// Polls `done` until it answers true or the limit has passed; gives its last answer.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A child's output read line by line.
class Lines {
 public:
  // The next line from `fd`, or nothing when the output ends or the limit passes first.
  std::optional<std::string> next(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char bytes[256];
      const ssize_t got = ::read(fd, bytes, sizeof bytes);
      if (got <= 0) return std::nullopt;
      buffer_.append(bytes, static_cast<size_t>(got));
    }
  }

 private:
  std::string buffer_;
};

}  // namespace test_children
