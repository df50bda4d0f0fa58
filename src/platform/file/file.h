// Reading a whole file that the application does not own and that anything may stand in place of:
// a FIFO, a folder, a device, a file on a failing disk or network home, a huge file. The read
// never blocks on an opener, never throws and never reads more than the caller allows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace platform::file {

enum class ReadError {
  Open,        // missing, no permission, a broken link, ...
  NotRegular,  // a folder, FIFO, socket or device
  TooLarge,    // more bytes than the caller's cap
  Read,        // the read itself failed (EIO from a failing disk, ...)
};

// The whole content of the regular file at `path` (symbolic links are followed), at most
// `max_bytes` bytes of it; an empty file gives an empty text.
Result<std::string, ReadError> read_regular(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform::file
