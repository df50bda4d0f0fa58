// The plain parts of what a pane's page may do to the user's files: the name a download offers
// the save dialog.
#include <gtest/gtest.h>

#include <string>

#include "platform/gtk/downloads.h"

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

}  // namespace
