// The plain parts of what a pane's page may do to the user's files and screen: the name a download
// offers the save dialog and the text a script dialog shows.
#include <gtest/gtest.h>
#include <glib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/gtk/downloads.h"
#include "platform/gtk/script_dialogs.h"

namespace {

TEST(PaneEffects, ASuggestedNameBecomesAPlainFileName) {
  struct Case {
    std::string suggested;
    std::string expected;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../notes.txt", "notes.txt"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\launcher.desktop", "launcher.desktop"},
      {".bashrc", "bashrc"},
      {"../.report.txt", "report.txt"},
      {"a\nb\x01.txt", "ab.txt"},
      {"отчёт за март.txt", "отчёт за март.txt"},
      {"", "download"},
      {"..", "download"},
      {"dir/", "download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(platform::gtk::plain_file_name(c.suggested), c.expected);
  }
}

// A name longer than a file system holds is cut to 255 bytes between two characters, keeping its
// extension, and a file of that name can be made in a real folder.
TEST(PaneEffects, ALongSuggestedNameIsCutToWhatAFileSystemHolds) {
  const auto times = [](std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    std::string suggested;
    std::string expected;
  };
  const Case cases[] = {
      {times("a", 255), times("a", 255)},
      {times("a", 300) + ".pdf", times("a", 251) + ".pdf"},
      {times("ж", 150) + ".pdf", times("ж", 125) + ".pdf"},                 // 304 bytes
      {times("ж", 150), times("ж", 127)},                                    // no extension
      {times("ж", 100) + "xx" + times("ж", 50), times("ж", 100) + "xx" + times("ж", 26)},
      {"x." + times("e", 300), "x." + times("e", 253)},                      // its "extension" alone too long
      {times("a", 300) + "." + times("ж", 20), times("a", 255)},             // an ending of 41 bytes is no extension
      {times("a", 300) + ".tar.gz", times("a", 248) + ".tar.gz"},
      {"report.v1.2.final." + times("a", 300) + ".pdf", "report.v1.2.final." + times("a", 233) + ".pdf"},
      {"отчёт." + times("ё", 150) + ".txt", "отчёт." + times("ё", 120) + ".txt"},
      {"../" + times("😀", 70) + ".png", times("😀", 62) + ".png"},         // 4 bytes a character
  };
  gchar* folder = g_dir_make_tmp("selvan-names-XXXXXX", nullptr);
  ASSERT_NE(folder, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    const std::string name = platform::gtk::plain_file_name(c.suggested);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr));
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    EXPECT_TRUE(std::ofstream(path).good()) << "cannot make the file: " << g_strerror(errno);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::filesystem::remove(folder);
  g_free(folder);
}

// A dialog shows a message of up to 10,000 characters as it is, and the first 10,000 of a longer
// one with an ellipsis, never cutting a character in two.
TEST(PaneEffects, ADialogShowsAtMostTheFirstTenThousandCharacters) {
  const auto times = [](std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"Продолжить?", "Продолжить?"},
      {times("ж", 10000), times("ж", 10000)},
      {times("ж", 10001), times("ж", 10000) + "…"},
      {"a" + times("😀", 10000), "a" + times("😀", 9999) + "…"},
      {times("abc\n", 150000), times("abc\n", 2500) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 16));
    EXPECT_EQ(platform::gtk::dialog_text(c.message), c.shown);
  }
}

}  // namespace
