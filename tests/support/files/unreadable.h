// Things that can stand where a reader expects a small regular file, and a way to run a reader
// so that a reader blocked on one of them fails the test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace test_files {

enum class Unreadable {
  Fifo,       // a named pipe nobody writes to
  Folder,     // a folder in the file's place
  ReadError,  // a link to /proc/self/mem: it opens as a regular file, and reading at offset 0 gives EIO
  Empty,      // an empty regular file
  OverCap,    // `text` padded with spaces to one byte over the reader's cap
};

inline constexpr Unreadable kAllUnreadable[] = {Unreadable::Fifo, Unreadable::Folder, Unreadable::ReadError,
                                                Unreadable::Empty, Unreadable::OverCap};

inline const char* name(Unreadable kind) {
  switch (kind) {
    case Unreadable::Fifo: return "FIFO without a writer";
    case Unreadable::Folder: return "folder";
    case Unreadable::ReadError: return "read error";
    case Unreadable::Empty: return "empty file";
    case Unreadable::OverCap: return "over the cap";
  }
  return "?";
}

// Lays `kind` at `path` (its parent must exist; whatever was there is removed first). `text` is
// what an over-the-cap file starts with: a content that the reader would take if it were smaller.
inline void lay(const std::filesystem::path& path, Unreadable kind, std::size_t cap = 0, const std::string& text = {}) {
  std::filesystem::remove_all(path);
  switch (kind) {
    case Unreadable::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      return;
    case Unreadable::Folder:
      std::filesystem::create_directories(path / "inside");
      return;
    case Unreadable::ReadError:
      std::filesystem::create_symlink("/proc/self/mem", path);
      return;
    case Unreadable::Empty:
      std::ofstream(path, std::ios::binary).flush();
      return;
    case Unreadable::OverCap: {
      ASSERT_LE(text.size(), cap);
      std::ofstream out(path, std::ios::binary);
      out << text << std::string(cap + 1 - text.size(), ' ');
      return;
    }
  }
}

enum class Outcome { Returned, Threw, Blocked };

inline const char* name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Returned: return "returned";
    case Outcome::Threw: return "threw";
    case Outcome::Blocked: return "blocked";
  }
  return "?";
}

inline void PrintTo(Outcome outcome, std::ostream* out) { *out << name(outcome); }

// Runs `body` on a thread of its own. When it has not returned within the deadline (far more
// than any read of a small file takes), the FIFOs in `fifos` are freed: each gets a read end, held
// until the body returns, so that a writer blocked opening it goes on (and never meets a pipe
// without readers), and a write end opened and closed again, so that a reader blocked opening it
// goes on and reads the end of the data. The outcome is then Blocked.
inline Outcome run_bounded(const std::function<void()>& body, const std::vector<std::filesystem::path>& fifos,
                           std::chrono::seconds deadline = std::chrono::seconds(20)) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool threw = false;
  std::thread worker([&] {
    bool failed = false;
    try {
      body();
    } catch (...) {
      failed = true;
    }
    std::lock_guard lock(mutex);
    done = true;
    threw = failed;
    changed.notify_all();
  });
  bool blocked = false;
  std::vector<int> read_ends;
  {
    std::unique_lock lock(mutex);
    while (!changed.wait_for(lock, deadline, [&] { return done; })) {
      blocked = true;
      for (const auto& fifo : fifos) {
        const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (read_end >= 0) read_ends.push_back(read_end);
        const int write_end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (write_end >= 0) ::close(write_end);
      }
    }
  }
  worker.join();
  for (const int fd : read_ends) ::close(fd);
  if (blocked) return Outcome::Blocked;
  return threw ? Outcome::Threw : Outcome::Returned;
}

}  // namespace test_files
