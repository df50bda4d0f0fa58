#include "platform/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::file {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string, ReadError> read_regular(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer that may never come.
  // O_NOCTTY: a terminal device in the file's place must not become our controlling terminal.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return err(ReadError::Open);
  // Checked on the opened descriptor, not the name: the name may be swapped in between.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return err(ReadError::Open);
  if (!S_ISREG(info.st_mode)) return err(ReadError::NotRegular);
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > max_bytes) return err(ReadError::TooLarge);

  // The size is only a hint (a file may grow while read, /proc reports 0): read up to one byte
  // past the cap to tell a file of exactly the cap from a larger one.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    std::size_t want = sizeof buffer;
    if (max_bytes - bytes.size() < want) want = max_bytes - bytes.size() + 1;
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(ReadError::Read);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes) return err(ReadError::TooLarge);
  }
  return bytes;
}

}  // namespace platform::file
