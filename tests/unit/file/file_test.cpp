#include "platform/file/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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
    char pattern[] = "/tmp/selvan-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  fs::path dir_;
};

struct Expected {
  std::optional<std::string> text;  // none: the error below
  ReadError error = ReadError::Open;
};

void expect_read(const fs::path& path, std::size_t cap, const Expected& expected) {
  std::optional<platform::Result<std::string, ReadError>> result;
  const Outcome outcome = test_files::run_bounded([&] { result.emplace(read_regular(path, cap)); }, {path});
  ASSERT_EQ(outcome, Outcome::Returned);
  ASSERT_TRUE(result.has_value());
  if (expected.text) {
    ASSERT_TRUE(result->ok()) << static_cast<int>(result->error());
    EXPECT_EQ(result->value(), *expected.text);
  } else {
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
