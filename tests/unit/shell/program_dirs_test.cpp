// Where the program looks for its web-process extension and its resource folder: beside the
// program in a build tree, in the installed tree the program lies in wherever that tree was put,
// in the build tree that holds a test program, else the configured prefix; never a build tree
// the program does not lie in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/gtk/program_dirs.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh root in the temporary folder named with the process id, cleared before
// and after, so files left by an earlier run do not change a case.
class ProgramDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("selvan-program-dirs-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(const std::string& relative) {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }
  // The module file holds only a few bytes; the cases depend on its name and folder.
  void module_in(const std::string& relative) { std::ofstream(dir(relative) / "libselvan_webext.so") << "elf"; }

  fs::path root_;
};

// Folders and modules are laid first; prefix holds an installed module, while "configured" stays
// empty, so any case passing elsewhere and expecting a path outside it shows the result came from
// the program's own tree.
TEST_F(ProgramDirs, TheExtensionFollowsTheProgramFromBuildTreeToAnyInstalledTree) {
  module_in("build/webext");
  module_in("other-build/webext");
  module_in("prefix/lib/selvan");
  module_in("moved/opt/selvan/lib/selvan");
  module_in("build/stage/usr/lib/selvan");
  dir("build/tests/e2e/shell");
  dir("build-x/bin");
  dir("bare/bin");
  const fs::path prefix = root_ / "prefix";
  const fs::path elsewhere = root_ / "configured";  // a configured prefix with nothing installed
  struct Case {
    const char* name;
    fs::path executable;
    fs::path build_tree;
    fs::path prefix;
    fs::path expected;
  };
  // A path inside the build tree finds build/webext; an installed or moved tree uses lib/selvan
  // beside its bin; build-x is not taken as inside build despite the shared name start;
  // other-build is found by its own webext folder; with no module in reach, or no program path,
  // the prefix's lib/selvan is used.
  const Case cases[] = {
      {"the program of the build tree", root_ / "build/selvan", root_ / "build", prefix, root_ / "build/webext"},
      {"a test program deeper in the build tree", root_ / "build/tests/e2e/shell/shell_window_e2e", root_ / "build",
       prefix, root_ / "build/webext"},
      {"a build tree named with a trailing separator", root_ / "build/tests/e2e/shell/t", root_ / "build/", prefix,
       root_ / "build/webext"},
      {"a program installed under the configured prefix", prefix / "bin/selvan", root_ / "build", prefix,
       prefix / "lib/selvan"},
      {"a tree installed under another prefix and moved", root_ / "moved/opt/selvan/bin/selvan", root_ / "build",
       elsewhere, root_ / "moved/opt/selvan/lib/selvan"},
      {"a tree staged inside the build tree", root_ / "build/stage/usr/bin/selvan", root_ / "build", elsewhere,
       root_ / "build/stage/usr/lib/selvan"},
      {"a program whose tree has no extension", root_ / "bare/bin/selvan", root_ / "build", prefix,
       prefix / "lib/selvan"},
      {"a sibling folder whose name starts like the build tree", root_ / "build-x/bin/selvan", root_ / "build", prefix,
       prefix / "lib/selvan"},
      {"a program beside a folder holding the module", root_ / "other-build/selvan", root_ / "build", prefix,
       root_ / "other-build/webext"},
      {"a build tree without the module", root_ / "build-x/bin/selvan", root_ / "build-x", prefix,
       prefix / "lib/selvan"},
      {"no program path", fs::path(), root_ / "build", prefix, prefix / "lib/selvan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::gtk::webext_directory(c.executable, c.build_tree, c.prefix), c.expected);
  }
}

// Unlike the extension search, no build tree is passed here, so a test program deep in the build
// tree falls back to the prefix's share/selvan.
TEST_F(ProgramDirs, TheResourceFolderFollowsTheProgramFromBuildTreeToAnyInstalledTree) {
  dir("build/resources");
  dir("build/tests/e2e/desktop");
  dir("moved/opt/selvan/bin");
  dir("moved/opt/selvan/share/selvan");
  dir("bare/bin");
  const fs::path prefix = root_ / "configured";
  struct Case {
    const char* name;
    fs::path executable;
    fs::path expected;
  };
  const Case cases[] = {
      {"the program of the build tree", root_ / "build/selvan", root_ / "build/resources"},
      {"a tree installed under another prefix and moved", root_ / "moved/opt/selvan/bin/selvan",
       root_ / "moved/opt/selvan/share/selvan"},
      {"a program whose tree has no resource folder", root_ / "bare/bin/selvan", prefix / "share/selvan"},
      {"a test program deeper in the build tree", root_ / "build/tests/e2e/desktop/t", prefix / "share/selvan"},
      {"no program path", fs::path(), prefix / "share/selvan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::gtk::resource_directory(c.executable, prefix), c.expected);
  }
}

TEST_F(ProgramDirs, ThisTestProgramFindsTheModuleOfItsBuild) {
  // The test program lies in the build tree, not beside build/webext.
  const fs::path found = platform::gtk::webext_directory();
  EXPECT_TRUE(fs::is_regular_file(found / "libselvan_webext.so")) << found;
  // SELVAN_BINARY_DIR is compared after weakly_canonical, so symlinks or dot segments in it do not
  // make the paths differ.
  EXPECT_EQ(found, fs::weakly_canonical(fs::path(SELVAN_BINARY_DIR)) / "webext");
}

}  // namespace
