#include "runtime/presentation.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace runtime {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

platform::Result<std::string, std::error_code> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::err(last_error());
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = last_error();
      ::close(fd);
      return platform::err(e);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Created or truncated, then written whole.
platform::Result<void, std::error_code> write_whole(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return platform::err(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = last_error();
      ::close(fd);
      return platform::err(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return platform::err(last_error());
  return {};
}

}  // namespace

platform::Result<void, std::error_code> install_presentation(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) return platform::err(error);
  fs::directory_iterator it(source, error);
  if (error) return platform::err(error);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return platform::err(error);
    const fs::path destination = target / it->path().filename();
    // The entry's own type: a link is read through as a file below, never descended into.
    const auto status = it->symlink_status(error);
    if (error) return platform::err(error);
    const bool directory = fs::is_directory(status);
    if (directory) {
      if (auto copied = install_presentation(it->path(), destination); !copied) return copied;
      continue;
    }
    auto bytes = read_whole(it->path());
    if (!bytes) return platform::err(bytes.error());
    auto current = read_whole(destination);
    if (current && *current == *bytes) continue;
    if (auto written = write_whole(destination, *bytes); !written) return written;
  }
  if (error) return platform::err(error);
  return {};
}

}  // namespace runtime
