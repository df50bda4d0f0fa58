#include "runtime/presentation.h"

#include <optional>
#include <string>
#include <system_error>

#include "platform/file/file.h"

namespace runtime {
namespace fs = std::filesystem;
namespace {

// The copy answers a file-system error: the reader's failure as the nearest one.
std::error_code read_error(platform::file::ReadError error) {
  switch (error) {
    case platform::file::ReadError::Open:
    case platform::file::ReadError::Read: return std::make_error_code(std::errc::io_error);
    case platform::file::ReadError::NotRegular: return std::make_error_code(std::errc::invalid_argument);
    case platform::file::ReadError::TooLarge: return std::make_error_code(std::errc::file_too_large);
  }
  return std::make_error_code(std::errc::io_error);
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
    // Both folders are outside the application's hands (the shipped presentation files, the
    // agent's own profile): anything may stand in a file's place.
    auto bytes = platform::file::read_regular(it->path(), kMaxPresentationFileBytes);
    if (!bytes) return platform::err(read_error(bytes.error()));
    auto current = platform::file::read_regular(destination, kMaxPresentationFileBytes);
    if (current && *current == *bytes) continue;
    if (auto written = platform::file::write_in_place(destination, *bytes); !written) return written;
  }
  if (error) return platform::err(error);
  return {};
}

}  // namespace runtime
