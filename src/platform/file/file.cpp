#include "platform/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::file {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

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

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kRandomDigits = 16;

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<void, std::error_code> write_in_place(const std::filesystem::path& path, std::string_view text) {
  // O_NONBLOCK: opening a FIFO for writing otherwise waits for a reader that may never come; it
  // changes nothing for a regular file. No O_TRUNC: a device in the file's place is not touched
  // before it is known to be a regular file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return err(last_error());
  std::error_code failure;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    failure = last_error();
  } else if (!S_ISREG(info.st_mode)) {
    failure = std::make_error_code(std::errc::invalid_argument);
  } else if (::ftruncate(fd, 0) != 0 || !write_all(fd, text)) {
    failure = last_error();
  }
  // A network file system may report a failed write only here.
  if (::close(fd) != 0 && !failure) failure = last_error();
  if (failure) return err(failure);
  return {};
}

namespace {

std::optional<std::string> random_digits() {
  std::uint8_t bytes[kRandomDigits / 2];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  for (std::uint8_t byte : bytes) {
    digits += kHex[byte >> 4];
    digits += kHex[byte & 0xf];
  }
  return digits;
}

bool sync_folder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  const std::size_t tail = 1 + kRandomDigits + kTemporarySuffix.size();  // ".<digits>.tmp"
  if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view random = name.substr(name.size() - tail);
  if (random.front() != '.') return false;
  for (char c : random.substr(1, kRandomDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool replace_whole(const std::filesystem::path& path, std::string_view text, bool durable) {
  const auto digits = random_digits();
  if (!digits) return false;
  const std::filesystem::path folder = path.parent_path();
  const std::filesystem::path temporary =
      folder / ("." + path.filename().string() + "." + *digits + std::string(kTemporarySuffix));
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  // Held until the file has its final name: clear_temporaries leaves a locked file alone. A
  // clearer that took the lock first, between the creation and this line, has unlinked it.
  struct stat info {};
  bool done = ::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &info) == 0 && info.st_nlink > 0 &&
              write_all(fd.get(), text) && (!durable || ::fsync(fd.get()) == 0) &&
              ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!done) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename is an entry of the folder; a power loss before the folder reaches the disk could
  // bring back the old file.
  if (durable) (void)sync_folder(folder);
  return true;
}

void clear_temporaries(const std::filesystem::path& folder) {
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (listing == nullptr) return;
  const int folder_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_temporary_name(name)) continue;
    // A write in progress holds its file locked; only an orphan can be locked here.
    Descriptor fd(::openat(folder_fd, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the same file under that name: the name may have been renamed away meanwhile.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::fstatat(folder_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    (void)::unlinkat(folder_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

Result<Descriptor, LockError> hold_lock(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return err(LockError::Failed);
  // O_NOFOLLOW: the lock file is ours; a link in its place is not followed elsewhere.
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return err(LockError::Failed);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return err(errno == EWOULDBLOCK ? LockError::Held : LockError::Failed);
  return fd;
}

Result<void, std::error_code> keep_private(const std::filesystem::path& path) {
  constexpr mode_t kOwnerOnly = S_IRWXU;
  constexpr mode_t kOthers = S_IRWXG | S_IRWXO;
  // freedesktop.org's base-directory rules: a missing base folder "should be created with permission 0700".
  std::filesystem::path made;
  for (const auto& part : path) {
    made /= part;
    if (::mkdir(made.c_str(), kOwnerOnly) != 0 && errno != EEXIST) {
      // A folder that is there but cannot be written (EACCES, EROFS) is no failure of its own.
      const std::error_code made_error(errno, std::generic_category());
      std::error_code ec;
      if (!std::filesystem::is_directory(made, ec)) return err(made_error);
    }
  }
  // The mode is read and changed on one open folder, so nothing swapped in under the name between
  // the two is changed instead.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return err(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(std::error_code(errno, std::generic_category()));
  if ((st.st_mode & kOthers) == 0) return {};
  if (::fchmod(fd.get(), st.st_mode & kOwnerOnly) != 0) return err(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace platform::file
