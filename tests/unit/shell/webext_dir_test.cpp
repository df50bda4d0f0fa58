// Where the web-process extension is looked for: beside the program, in the build tree that holds
// the program, else the installed folder; never a build tree the program does not lie in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/gtk/webext_dir.h"

namespace {

namespace fs = std::filesystem;

class WebextDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("selvan-webext-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(const std::string& relative) {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }
  void module_in(const std::string& relative) { std::ofstream(dir(relative) / "libselvan_webext.so") << "elf"; }

  fs::path root_;
};

TEST_F(WebextDirectory, FollowsTheProgramFromBuildTreeToInstallation) {
  module_in("build/webext");
  module_in("other-build/webext");
  dir("build/tests/e2e/shell");
  dir("build-x/bin");
  dir("prefix/bin");
  const fs::path prefix = root_ / "prefix";
  struct Case {
    const char* name;
    fs::path executable;
    fs::path build_tree;
    fs::path expected;
  };
  const Case cases[] = {
      {"the program of the build tree", root_ / "build/selvan", root_ / "build", root_ / "build/webext"},
      {"a test program deeper in the build tree", root_ / "build/tests/e2e/shell/shell_window_e2e", root_ / "build",
       root_ / "build/webext"},
      {"a build tree named with a trailing separator", root_ / "build/tests/e2e/shell/t", root_ / "build/",
       root_ / "build/webext"},
      {"an installed program", prefix / "bin/selvan", root_ / "build", prefix / "lib/selvan"},
      {"a sibling folder whose name starts like the build tree", root_ / "build-x/bin/selvan", root_ / "build",
       prefix / "lib/selvan"},
      {"a program beside a folder holding the module", root_ / "other-build/selvan", root_ / "build",
       root_ / "other-build/webext"},
      {"a build tree without the module", root_ / "build-x/bin/selvan", root_ / "build-x", prefix / "lib/selvan"},
      {"no program path", fs::path(), root_ / "build", prefix / "lib/selvan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::gtk::webext_directory(c.executable, c.build_tree, prefix), c.expected);
  }
}

TEST_F(WebextDirectory, ThisTestProgramFindsTheModuleOfItsBuild) {
  // The test program lies in the build tree, not beside build/webext.
  const fs::path found = platform::gtk::webext_directory();
  EXPECT_TRUE(fs::is_regular_file(found / "libselvan_webext.so")) << found;
  EXPECT_EQ(found, fs::weakly_canonical(fs::path(SELVAN_BINARY_DIR)) / "webext");
}

}  // namespace
