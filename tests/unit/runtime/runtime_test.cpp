/*
 * Exercises the runtime module: the gateway patch text and its file, the sentences for launch
 * errors, copying the presentation folder into the agent's profile, the environment handed to
 * Node, and how RuntimeConfig is built from resource paths. The helpers age() and aged() stamp a
 * file with one fixed time and check for it, so a later install shows which files it rewrote. The
 * NodeCommand and RuntimeConfig tests change the process environment and unset only some of what
 * they set, so later tests in the same process still see PATH, LANG and HOME as set here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/config.h"
#include "runtime/gateway_patch.h"
#include "runtime/messages.h"
#include "runtime/presentation.h"
#include "support/files/unreadable.h"
#include "unit/runtime/kit_fixture.h"

namespace fs = std::filesystem;
using selvan_runtime::LaunchError;

using runtime_kit::read_file;
using runtime_kit::TempDir;
using runtime_kit::write_file;

namespace {

// Pushes a file's modification time far into the past, so a rewrite shows.
void age(const fs::path& path) {
  // Access and modification times get the same fixed second; aged() compares against exactly this
  // value, so any later write stamps the current time and the check turns false.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // ASSERT_EQ inside a void helper returns only from the helper, so the calling test goes on after
  // a failed stamp.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// st is zeroed first and the result of stat is ignored, so a missing file reads as not aged.
bool aged(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec == 1000000000;
}

}  // namespace

TEST(GatewayPatch, SevenRowsCompactWithSortedKeysAndNoKey) {
  const std::string text =
      runtime::gateway_patch_text("https://gw.example/v1///", {{"m-1", "Модель \"один\""}, {"m-2", "Two"}});
  EXPECT_EQ(text,
            R"([{"insert":[{"id":"sv-brand","name":"./profiles/web/sv-brand.mjs"},)"
            R"({"id":"sv-locale","name":"./profiles/web/sv-locale.mjs"}]},)"
            R"({"config":{"preference":"en"},"id":"locale"},)"
            R"({"disabled":true,"id":"session-log-deepseek"},)"
            R"({"disabled":true,"id":"plugin-package-inventory-deepseek"},)"
            R"({"config":{"apiKeyEnv":"DEEPSEEK_API_KEY","baseURL":"https://gw.example/v1",)"
            R"("models":[{"id":"m-1","name":"Модель \"один\""},{"id":"m-2","name":"Two"}]},"id":"llm-deepseek"},)"
            R"({"disabled":true,"id":"llm-pi-ai"},)"
            R"({"config":{"apiKeyEnv":"DEEPSEEK_API_KEY","baseURL":"https://gw.example/v1"},"id":"web-search-deepseek"}])");
}

TEST(GatewayPatch, BaseAddressLosesEveryTrailingSlash) {
  struct Case {
    std::string base;
    std::string written;
  };
  for (const Case& c : {Case{"https://a/", "https://a"}, Case{"https://a", "https://a"}, Case{"///", ""},
                        Case{"https://a/b//", "https://a/b"}}) {
    SCOPED_TRACE(c.base);
    // The closing brace after the address means only the web-search entry matches, since in the
    // llm entry "baseURL" is followed by ",\"models\"".
    EXPECT_NE(runtime::gateway_patch_text(c.base, {{"m", "m"}}).find("\"baseURL\":\"" + c.written + "\"}"),
              std::string::npos);
  }
}

// The 10,000 bytes of 'x' are longer than any patch here, so a write that did not truncate would
// leave a tail and the comparison would fail.
TEST(GatewayPatch, FileIsWrittenInPlaceAndTruncated) {
  TempDir dir("selvan-runtime");
  const fs::path patch = dir.path() / "gateway.patch.yml";
  write_file(patch, std::string(10000, 'x'));
  ASSERT_TRUE(runtime::write_gateway_patch(patch, "https://b", {{"m", "M"}}).ok());
  EXPECT_EQ(read_file(patch), runtime::gateway_patch_text("https://b", {{"m", "M"}}));
  // A folder at the patch path is reported as a failed result rather than thrown; the empty model
  // list does not matter here.
  EXPECT_FALSE(runtime::write_gateway_patch(dir.path(), "https://b", {}).ok());  // a folder in the way
}

// The raw statuses follow the wait-status layout: 2 << 8 puts exit code 2 in the high byte, while
// SIGKILL in the low bits is read as signal 9; TimedOut's flag picks which of its two sentences is
// used.
TEST(LaunchMessage, EveryVariantHasItsSentence) {
  struct Case {
    LaunchError error;
    std::string text;
  };
  const Case cases[] = {
      {{LaunchError::StatusUnavailable{std::make_error_code(std::errc::no_child_process)}},
       "Не удалось получить состояние процесса DSH."},
      {{LaunchError::Exited{platform::process::ExitStatus(2 << 8)}}, "Процесс DSH завершился при запуске (exit status: 2)."},
      {{LaunchError::Exited{platform::process::ExitStatus(SIGKILL)}},
       "Процесс DSH завершился при запуске (signal: 9 (SIGKILL))."},
      {{LaunchError::TimedOut{true}}, "Локальный сервер DSH не ответил за 45 секунд."},
      {{LaunchError::TimedOut{false}}, "DSH не сообщил адрес локального сервера за 45 секунд."},
      {{LaunchError::Cancelled{}}, "Запуск DSH прерван."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runtime::launch_message(c.error), c.text);
  }
}

// The first install copies nested folders too; the second runs after every target file is aged,
// one source file changed and one deleted, and a foreign file added, so it shows which files were
// rewritten and that nothing is removed.
TEST(InstallPresentation, RewritesOnlyWhatDiffersAndDeletesNothing) {
  TempDir dir("selvan-runtime");
  const fs::path source = dir.path() / "source", target = dir.path() / "web";
  write_file(source / "sv-brand.mjs", "brand v1");
  write_file(source / "sv-locale.mjs", "locale v1");
  write_file(source / "nested/deep.txt", "deep");
  ASSERT_TRUE(runtime::install_presentation(source, target).ok());
  EXPECT_EQ(read_file(target / "sv-brand.mjs"), "brand v1");
  EXPECT_EQ(read_file(target / "nested/deep.txt"), "deep");

  for (const char* name : {"sv-brand.mjs", "sv-locale.mjs", "nested/deep.txt"}) age(target / name);
  // The new text is longer than the old, so a partial overwrite would show in the read-back.
  write_file(source / "sv-locale.mjs", "locale v2, longer");
  fs::remove(source / "nested/deep.txt");
  write_file(target / "user-file", "kept");
  ASSERT_TRUE(runtime::install_presentation(source, target).ok());
  EXPECT_TRUE(aged(target / "sv-brand.mjs"));  // unchanged: not touched
  EXPECT_FALSE(aged(target / "sv-locale.mjs"));
  EXPECT_EQ(read_file(target / "sv-locale.mjs"), "locale v2, longer");
  EXPECT_EQ(read_file(target / "nested/deep.txt"), "deep");  // gone from the source, kept
  EXPECT_EQ(read_file(target / "user-file"), "kept");
}

// A symlink in the source becomes a regular file in the target holding the linked file's bytes.
TEST(InstallPresentation, LinkedFileIsCopiedByContent) {
  TempDir dir("selvan-runtime");
  write_file(dir.path() / "real.mjs", "real");
  fs::create_directories(dir.path() / "source");
  fs::create_symlink(dir.path() / "real.mjs", dir.path() / "source/link.mjs");
  ASSERT_TRUE(runtime::install_presentation(dir.path() / "source", dir.path() / "web").ok());
  EXPECT_FALSE(fs::is_symlink(dir.path() / "web/link.mjs"));
  EXPECT_EQ(read_file(dir.path() / "web/link.mjs"), "real");
}

// Three failures, each reported as a result: a missing source, a file standing where the target
// folder goes, and a folder standing where the target file "a" goes.
TEST(InstallPresentation, FailuresAreReported) {
  TempDir dir("selvan-runtime");
  EXPECT_FALSE(runtime::install_presentation(dir.path() / "missing", dir.path() / "web").ok());
  write_file(dir.path() / "source/a", "a");
  write_file(dir.path() / "blocked", "a file where the target folder should be");
  EXPECT_FALSE(runtime::install_presentation(dir.path() / "source", dir.path() / "blocked").ok());
  fs::create_directories(dir.path() / "web/a");  // a folder where a file goes
  EXPECT_FALSE(runtime::install_presentation(dir.path() / "source", dir.path() / "web").ok());
}

// The source folder is shipped beside the application and the target lies in the agent's own
// profile: whatever stands in a file's place there, the copy returns. What cannot be read in the
// source ends the copy; what cannot be read in the target counts as different and is written over,
// where it can be.
TEST(InstallPresentation, FilesThatCannotBeReadNeitherBlockNorThrow) {
  using test_files::Unreadable;
  struct Case {
    bool in_source;
    Unreadable kind;
    bool copied;
  };
  // Reading the table: an empty source is copied and leaves the target empty; an oversized source
  // stops the copy; an oversized or empty target is written over; a FIFO, a folder or a read error
  // in the target's place makes the call fail.
  const Case cases[] = {
      {true, Unreadable::Fifo, false},     {true, Unreadable::ReadError, false}, {true, Unreadable::Empty, true},
      {true, Unreadable::OverCap, false},  {false, Unreadable::Fifo, false},     {false, Unreadable::Folder, false},
      {false, Unreadable::ReadError, false}, {false, Unreadable::Empty, true},  {false, Unreadable::OverCap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in_source ? "source: " : "target: ") + test_files::name(c.kind));
    TempDir dir("selvan-runtime");
    const fs::path source = dir.path() / "source", target = dir.path() / "web";
    write_file(source / "sv-brand.mjs", "brand");
    fs::create_directories(target);
    const fs::path laid = (c.in_source ? source : target) / "sv-brand.mjs";
    // The file is laid with the same byte cap install_presentation works with, so the OverCap
    // cases are measured against that cap.
    test_files::lay(laid, c.kind, runtime::kMaxPresentationFileBytes, "brand");
    // copied stays empty if the call never finishes inside run_bounded, so the comparison with a
    // bool fails instead of reading a stale value.
    std::optional<bool> copied;
    // Opening a FIFO for reading blocks until a writer appears, so the call runs bounded and the
    // laid path is handed over for run_bounded to deal with.
    const auto outcome = test_files::run_bounded(
        [&] { copied = runtime::install_presentation(source, target).ok(); }, {laid});
    EXPECT_EQ(outcome, test_files::Outcome::Returned);
    EXPECT_EQ(copied, c.copied);
    if (c.copied) {
      // When the source was emptied the target ends empty; when the target was the odd file, it
      // was replaced by the source's "brand".
      EXPECT_EQ(read_file(target / "sv-brand.mjs"), c.in_source ? "" : "brand");
    }
  }
}

// Only variables from the allowed set that are present reach the command, in the command's own
// order rather than the order set: WINDIR was set first but comes last; unset TMPDIR, TMP and
// SystemRoot are left out, TEMP set to "" is kept, HOME and SECRET_OF_THE_APP are dropped.
TEST(NodeCommand, CarriesOnlyTheSevenVariablesInOrder) {
  ::setenv("WINDIR", "C:\\Windows", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  ::unsetenv("TMPDIR");
  ::setenv("TEMP", "", 1);
  ::unsetenv("TMP");
  ::unsetenv("SystemRoot");
  ::setenv("HOME", "/root", 1);
  ::setenv("SECRET_OF_THE_APP", "x", 1);
  const auto command = runtime::node_command("/kit/node/bin/node");
  EXPECT_EQ(command.program, "/kit/node/bin/node");
  EXPECT_TRUE(command.args.empty());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PATH", "/usr/bin:/bin"}, {"TEMP", ""}, {"LANG", "ru_RU.UTF-8"}, {"WINDIR", "C:\\Windows"}};
  EXPECT_EQ(command.env, expected);
  ::unsetenv("WINDIR");
  ::unsetenv("TEMP");
  ::unsetenv("SECRET_OF_THE_APP");
}

// The last argument marks a production build: false reads SELVAN_DESKTOP_PREVIEW_RUNTIME, true
// ignores it even when set; without a workspace argument the workspace defaults to data/workspace.
TEST(RuntimeConfig, FromResourcesReadsTheOverrideOnlyInTestBuilds) {
  ::setenv("SELVAN_DESKTOP_PREVIEW_RUNTIME", "", 1);  // empty is a value too
  auto test_build = runtime::RuntimeConfig::from_resources("/data", "/res", std::nullopt, std::nullopt, false);
  EXPECT_EQ(test_build.runtime_dir, fs::path("/res/runtime"));
  EXPECT_EQ(test_build.presentation_dir, fs::path("/res/dsh-presentation"));
  EXPECT_EQ(test_build.workspace_dir, fs::path("/data/workspace"));
  ASSERT_TRUE(test_build.runtime_override.has_value());
  // An empty variable still yields an override, holding the empty path.
  EXPECT_EQ(*test_build.runtime_override, fs::path(""));
  auto production = runtime::RuntimeConfig::from_resources("/data", "/res", fs::path("/legacy"), fs::path("/ws"), true);
  EXPECT_FALSE(production.runtime_override.has_value());
  EXPECT_EQ(production.workspace_dir, fs::path("/ws"));
  EXPECT_EQ(production.legacy_profile, fs::path("/legacy"));
  ::unsetenv("SELVAN_DESKTOP_PREVIEW_RUNTIME");
  // With the variable unset, even a test build gets no override.
  EXPECT_FALSE(runtime::RuntimeConfig::from_resources("/d", "/r", std::nullopt, std::nullopt, false)
                   .runtime_override.has_value());
}
