// Helpers for tests that start real child processes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

}  // namespace test_children
