/*
 * Tests the platform file helpers against real files in a fresh temporary folder: a bounded read
 * that accepts only regular files up to a byte cap, an in-place write that refuses anything but a
 * regular file, a whole-file replace through a hidden temporary file, the clearing of such
 * temporaries that were left behind, an exclusive instance lock, and the narrowing of folder
 * permissions to the owner. Each fixture makes its folder with `mkdtemp` in `SetUp` and removes it
 * in `TearDown`. Calls that could block on a pipe run under `run_bounded`, so a hang becomes a
 * failed outcome instead of a stuck test run.
 */
#include "platform/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/files/unreadable.h"

namespace fs = std::filesystem;
using platform::file::read_regular;
using platform::file::ReadError;
using test_files::Outcome;
using test_files::Unreadable;

namespace {

class ReadRegular : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X's in this buffer with the name it made; an assertion failure here
    // ends the test before any case runs.
    char pattern[] = "/tmp/selvan-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes exactly as given, so the size checks against the cap count every
  // byte.
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  fs::path dir_;
};

struct Expected {
  // Set means the read must succeed with exactly this text; otherwise the read must fail with
  // `error`, which defaults to a failure to open.
  std::optional<std::string> text;  // none: the error below
  ReadError error = ReadError::Open;
};

// The read runs under a time bound with the path handed over, so a read that blocks is reported as
// a wrong outcome; `result` is filled only if the call returned.
void expect_read(const fs::path& path, std::size_t cap, const Expected& expected) {
  std::optional<platform::Result<std::string, ReadError>> result;
  const Outcome outcome = test_files::run_bounded([&] { result.emplace(read_regular(path, cap)); }, {path});
  ASSERT_EQ(outcome, Outcome::Returned);
  ASSERT_TRUE(result.has_value());
  if (expected.text) {
    ASSERT_TRUE(result->ok()) << static_cast<int>(result->error());
    EXPECT_EQ(result->value(), *expected.text);
  } else {
    // On an unexpected success, the text that was read is printed with the failure.
    ASSERT_FALSE(result->ok()) << result->value();
    EXPECT_EQ(result->error(), expected.error);
  }
}

}  // namespace

TEST_F(ReadRegular, WhatStandsInTheFilesPlaceDecides) {
  struct Case {
    Unreadable kind;
    Expected expected;
  };
  const Case cases[] = {
      {Unreadable::Fifo, {std::nullopt, ReadError::NotRegular}},
      {Unreadable::Folder, {std::nullopt, ReadError::NotRegular}},
      {Unreadable::ReadError, {std::nullopt, ReadError::Read}},
      {Unreadable::Empty, {std::string()}},
      {Unreadable::OverCap, {std::nullopt, ReadError::TooLarge}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test_files::name(c.kind));
    const fs::path path = dir_ / "file";
    test_files::lay(path, c.kind, 8, "{}");
    expect_read(path, 8, c.expected);
  }
}

TEST_F(ReadRegular, RegularFilesUpToTheCap) {
  write(dir_ / "eight", "12345678");
  fs::create_symlink(dir_ / "eight", dir_ / "link");
  struct Case {
    const char* name;
    fs::path path;
    std::size_t cap;
    Expected expected;
  };
  const Case cases[] = {
      {"exactly the cap", dir_ / "eight", 8, {std::string("12345678")}},
      {"one byte over the cap", dir_ / "eight", 7, {std::nullopt, ReadError::TooLarge}},
      {"far below the cap", dir_ / "eight", 1 << 20, {std::string("12345678")}},
      {"through a symbolic link", dir_ / "link", 8, {std::string("12345678")}},
      {"missing", dir_ / "missing", 8, {std::nullopt, ReadError::Open}},
      {"below a file", dir_ / "eight" / "x", 8, {std::nullopt, ReadError::Open}},
      // The size that stat reports is no bound: /proc files report 0 and hold more.
      {"longer than its reported size", "/proc/self/status", 16, {std::nullopt, ReadError::TooLarge}},
      {"a character device", "/dev/zero", 8, {std::nullopt, ReadError::NotRegular}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read(c.path, c.cap, c.expected);
  }
}

namespace {

using platform::file::clear_temporaries;
using platform::file::is_temporary_name;
using platform::file::replace_whole;

// Sorted, so that comparisons do not depend on the order the directory is listed in.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a write that was killed between creating its temporary file and the rename leaves.
constexpr const char* kOrphan = ".window.json.0123456789abcdef.tmp";

}  // namespace

TEST_F(ReadRegular, WriteInPlaceWritesOnlyARegularFileAndNeverWaits) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
    std::optional<std::errc> error;  // none: written
  };
  // Against a FIFO with no reader, a non-blocking open for writing fails with ENXIO at once; links
  // to devices and folders are refused with their own codes.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, std::nullopt},
      {"longer regular file", [this](const fs::path& p) { write(p, std::string(100, 'x')); }, std::nullopt},
      {"FIFO nobody reads", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::errc::no_such_device_or_address},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, std::errc::invalid_argument},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "file";
    // Clears whatever the previous case laid at the same path.
    fs::remove_all(path);
    c.lay(path);
    std::optional<platform::Result<void, std::error_code>> result;
    const Outcome outcome =
        test_files::run_bounded([&] { result.emplace(platform::file::write_in_place(path, "{}")); }, {path});
    ASSERT_EQ(outcome, Outcome::Returned);
    if (!c.error) {
      ASSERT_TRUE(result->ok()) << result->error().message();
      std::ifstream in(path, std::ios::binary);
      // Exactly "{}", so the 100 bytes of the longer file were cut off and not merely overwritten
      // at the start.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
    } else {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error(), std::make_error_code(*c.error)) << result->error().message();
    }
  }
  // A FIFO that has a reader opens at once: still refused, and the reader gets nothing.
  const fs::path fifo = dir_ / "read-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened non-blocking, so that this open does not wait for a writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto written = platform::file::write_in_place(fifo, "{}");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), std::make_error_code(std::errc::invalid_argument));
  char byte;
  // A read of 0 means end of file: nothing was written into the pipe before it was refused.
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
}

TEST(TemporaryName, IsHiddenWithAnExtensionAndNeverAnotherFilesName) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // A temporary name is a dot, a non-empty name, a dot, exactly 16 lowercase hex digits and
  // ".tmp"; uppercase digits, 15 digits, an empty name or a missing leading dot each reject it.
  const Case cases[] = {
      {kOrphan, true},
      {".6f9619ff-8b86-4d01-b42d-00cf4fc964ff.00000000ffffffff.tmp", true},
      {"window.json", false},
      {"window.4242.tmp", false},  // what earlier versions named theirs: cleared by its owner
      {"6f9619ff-8b86-4d01-b42d-00cf4fc964ff", false},
      {".window.json.0123456789ABCDEF.tmp", false},
      {".window.json.0123456789abcde.tmp", false},
      {"..0123456789abcdef.tmp", false},
      {".0123456789abcdef.tmp", false},
      {"x.window.json.0123456789abcdef.tmp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_temporary_name(c.name), c.temporary);
  }
}

TEST_F(ReadRegular, ReplaceWholeLeavesTheNewContentAndNoTemporaryFileWhateverHappens) {
  const fs::path target = dir_ / "window.json";
  write(target, "old");
  // Both the plain and the flushed replace leave the new content and no other file in the folder.
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "not flushed");
    ASSERT_TRUE(replace_whole(target, durable ? "flushed" : "new", durable));
    EXPECT_EQ(content_of(target), durable ? "flushed" : "new");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"window.json"});
  }
  // A folder in the file's place: the rename fails and its temporary file goes with it.
  const fs::path blocked = dir_ / "blocked";
  // Renaming over a folder that is not empty fails; the temporary file must be removed and the
  // folder's contents left alone.
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(replace_whole(blocked, "text", true));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"blocked", "window.json"}));
  EXPECT_EQ(names_in(blocked), std::vector<std::string>{"inside"});
  // No folder: nothing is made.
  EXPECT_FALSE(replace_whole(dir_ / "missing" / "window.json", "text", false));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(ReadRegular, ClearingRemovesOrphansButNotAWriteInProgressNorOtherFiles) {
  write(dir_ / kOrphan, "{\"frame\":nu");
  const std::string busy = ".6f9619ff-8b86-4d01-b42d-00cf4fc964ff.fedcba9876543210.tmp";
  write(dir_ / busy, "being written");
  // A writer in another process holds its temporary file locked until the rename.
  const int held = ::open((dir_ / busy).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  write(dir_ / "window.json", "kept");
  write(dir_ / "6f9619ff-8b86-4d01-b42d-00cf4fc964ff", "a record");
  // Only regular files with a temporary name are removed; a folder or a link with such a name
  // stays.
  fs::create_directory(dir_ / ".folder.0123456789abcdef.tmp");  // not a file a write left
  fs::create_symlink(dir_ / "window.json", dir_ / ".link.0123456789abcdef.tmp");

  clear_temporaries(dir_);
  // After the first clear, only the unlocked orphan is gone.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".6f9619ff-8b86-4d01-b42d-00cf4fc964ff.fedcba9876543210.tmp",
                                                      ".folder.0123456789abcdef.tmp", ".link.0123456789abcdef.tmp",
                                                      "6f9619ff-8b86-4d01-b42d-00cf4fc964ff", "window.json"}));
  ::close(held);  // the writer is gone without its rename: an orphan now
  clear_temporaries(dir_);
  EXPECT_FALSE(fs::exists(dir_ / busy));
  EXPECT_EQ(content_of(dir_ / "window.json"), "kept");
  // Clearing a folder that does not exist returns without throwing.
  clear_temporaries(dir_ / "missing");  // nothing to list: nothing happens
}

namespace {

using platform::file::hold_lock;
using platform::file::LockError;

class HoldLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/selvan-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(HoldLock, OneHolderAtATimeUntilItsDescriptorGoes) {
  const fs::path lock = dir_ / "data" / "ru.selvan.test" / "instance.lock";  // folders made on the way
  {
    auto first = hold_lock(lock);
    ASSERT_TRUE(first.ok());
    // Another open of the file, as another process makes it, finds the lock taken.
    auto second = hold_lock(lock);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), LockError::Held);
    // So does a child process after exec: the descriptor is not inherited.
    EXPECT_NE(::fcntl(first.value().get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // The first holder's descriptor was closed when it left the scope, so the lock can be taken
  // again and the file stays as a regular file.
  EXPECT_TRUE(hold_lock(lock).ok());
  EXPECT_TRUE(fs::is_regular_file(lock));
}

TEST_F(HoldLock, AFolderThatCannotBeMadeOrALinkInThePlaceFails) {
  // A link in the lock's place is refused, and its target is never created through it.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "instance.lock");
  auto linked = hold_lock(dir_ / "instance.lock");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), LockError::Failed);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

  std::ofstream(dir_ / "file") << "not a folder";
  // A regular file where a folder should be makes the lock fail instead of being replaced.
  auto under_file = hold_lock(dir_ / "file" / "instance.lock");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(), LockError::Failed);
}

namespace {

using platform::file::keep_private;

// Reuses the temporary-folder set-up and tear-down of `HoldLock`.
class KeepPrivate : public HoldLock {};

// Keeps the permission bits together with the set-id and sticky bits, and reads 0 when `stat`
// fails.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// Under the usual umask 022 every folder the application names ends 0700: made so, or narrowed
// from what it was found with. The folders above it that were there, and everything inside it,
// keep their modes.
TEST_F(KeepPrivate, TheApplicationsFolderIsTheUsersAloneWhateverWasThere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> before;  // nothing when absent
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"missing, with the base folder", [](const fs::path&) {}, 0700},
      {"made by a plain mkdir", [](const fs::path& f) { fs::create_directories(f); }, 0700},
      {"open to everyone", [](const fs::path& f) { fs::create_directories(f), ::chmod(f.c_str(), 0777); }, 0700},
      {"group-readable only", [](const fs::path& f) { fs::create_directories(f), ::chmod(f.c_str(), 0740); }, 0700},
      {"narrower than 0700 already", [](const fs::path& f) { fs::create_directories(f), ::chmod(f.c_str(), 0500); },
       0500},
  };
  // With umask 022 a plain mkdir gives 0755, so a result of 0700 comes from `keep_private` itself;
  // the old umask is put back at the end.
  const mode_t umask_was = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = dir_ / "share";
    const fs::path folder = base / "ru.selvan.test";
    fs::remove_all(base);
    c.before(folder);
    // The base folder is missing only in the first case; there it must be made 0700 as well.
    const bool base_was_there = fs::exists(base);
    // Lays a subfolder and a file inside, so the test can show that their modes are untouched.
    if (fs::exists(folder)) {
      fs::create_directories(folder / "runtime");
      ::chmod((folder / "runtime").c_str(), 0755);
      std::ofstream(folder / "window.json") << "{}";
      ::chmod((folder / "window.json").c_str(), 0644);
    }
    ASSERT_TRUE(keep_private(folder).ok());
    EXPECT_EQ(mode_of(folder), c.expected);
    if (!base_was_there) {
      EXPECT_EQ(mode_of(base), 0700u);
    }
    if (fs::exists(folder / "runtime")) {
      EXPECT_EQ(mode_of(folder / "runtime"), 0755u);
      EXPECT_EQ(mode_of(folder / "window.json"), 0644u);
    }
    ::chmod(folder.c_str(), 0700);
  }
  // A folder kept elsewhere through a link is narrowed where it lies.
  fs::create_directories(dir_ / "elsewhere");
  ::chmod((dir_ / "elsewhere").c_str(), 0755);
  // The folder is reached through a directory link, and the mode is narrowed on the linked folder
  // itself.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked");
  EXPECT_TRUE(keep_private(dir_ / "linked").ok());
  EXPECT_EQ(mode_of(dir_ / "elsewhere"), 0700u);
  // A file in the folder's place is no folder: refused, and left as it was.
  std::ofstream(dir_ / "file") << "not a folder";
  ::chmod((dir_ / "file").c_str(), 0644);
  // A regular file in the folder's place, or a path below one, is refused, and the file keeps its
  // 0644 mode.
  EXPECT_FALSE(keep_private(dir_ / "file").ok());
  EXPECT_FALSE(keep_private(dir_ / "file" / "ru.selvan.test").ok());
  EXPECT_EQ(mode_of(dir_ / "file"), 0644u);
  ::umask(umask_was);
}
