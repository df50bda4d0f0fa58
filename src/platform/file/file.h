// Reading a whole file that the application does not own and that anything may stand in place of:
// a FIFO, a folder, a device, a file on a failing disk or network home, a huge file. The read
// never blocks on an opener, never throws and never reads more than the caller allows.
//
// Writing a small file of the application's own whole, and clearing what an interrupted write
// left beside it. Holding a lock file for as long as the process needs a folder to itself.
// Keeping a folder of the application's own to its user alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/result.h"

namespace platform::file {

// An open file descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class ReadError {
  Open,        // missing, no permission, a broken link, ...
  NotRegular,  // a folder, FIFO, socket or device
  TooLarge,    // more bytes than the caller's cap
  Read,        // the read itself failed (EIO from a failing disk, ...)
};

// The whole content of the regular file at `path` (symbolic links are followed), at most
// `max_bytes` bytes of it; an empty file gives an empty text.
Result<std::string, ReadError> read_regular(const std::filesystem::path& path, std::size_t max_bytes);

// Writes `text` into the file at `path` in place: created when missing, else truncated and
// rewritten, with no temporary file. Only a regular file is written: anything else in its place
// (a FIFO, a socket, a device, a folder, or a link to one) is refused at once, never waited on
// (EINVAL, or ENXIO from a FIFO nobody reads).
Result<void, std::error_code> write_in_place(const std::filesystem::path& path, std::string_view text);

// Replaces the file at `path` with `text` whole: the text goes to a temporary file beside it,
// which is then renamed over the path, so a reader finds the old content or the new one, never a
// part. The folder must exist. Any failure removes the temporary file and answers false; the old
// file stays as it was. With `durable` the file and the rename are flushed to the disk before the
// answer, so the new content also outlives a power loss.
bool replace_whole(const std::filesystem::path& path, std::string_view text, bool durable);

// Removes the temporary files that replace_whole left in the folder when its process ended
// inside it (killed, or the power went). A temporary file that a write still works on is held by
// it and left alone, so another process writing in the same folder is not disturbed.
void clear_temporaries(const std::filesystem::path& folder);

// Whether a file name is one of replace_whole's temporary names: "." + the file's own name +
// "." + 16 hexadecimal digits + ".tmp". A hidden name with an extension, so that nobody who lists
// the folder takes it for the file itself or for a record named like a UUID.
bool is_temporary_name(std::string_view name);

enum class LockError {
  Held,    // another open file description holds the lock: another process, or this one again
  Failed,  // the folder or the file cannot be made or opened, or the lock cannot be taken
};

// Takes an exclusive flock(2) of the file at `path` without waiting, creating the file and its
// folders when missing. The lock lasts as long as the descriptor: it ends with the process however
// that ends, so a crash never leaves it held. The descriptor is close-on-exec, so no child
// process keeps the lock after this process is gone.
Result<Descriptor, LockError> hold_lock(const std::filesystem::path& path);

// Makes the folder at `path` the user's alone, whatever the umask: created 0700 when missing
// (with the missing folders above it, as freedesktop.org's base-directory rules ask of a base
// folder that is not there), and narrowed to its owner's bits where it is found open to the group
// or others. Only the folder itself changes: what lies inside keeps its modes. A link in its place
// is followed, as a user may keep the folder elsewhere. Fails when something else than a folder
// stands there or the mode cannot be changed (a folder of another user's).
Result<void, std::error_code> keep_private(const std::filesystem::path& path);

}  // namespace platform::file
