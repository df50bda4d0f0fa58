/*
 * Tests the appearance Controller against a fake window shell and a temporary data folder. Each
 * test feeds reports through receive, receive_all, apply or restore. It then drains the fake
 * application's main loop and compares the operation log with what taking_effect builds, and reads
 * the per-account record files straight from disk. ControllerTest gives every test a fresh folder,
 * a "shell" window and a controller rooted at data/appearance inside that folder.
 * add_computer_pane adds a "computer" page and clears the log, so the computer pane's paint is
 * expected only in tests that call it. The helpers in unreadable.h stand odd things in a record's
 * place and bound a restore that could hang.
 */
#include "appearance/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_shell/fake_shell.h"
#include "support/files/unreadable.h"

namespace appearance {
namespace {

namespace fs = std::filesystem;
using fake_shell::Operation;
using platform::uuid::Uuid;

// Two fixed accounts. Record files are named by their text form, and some tests compare file bytes
// that embed kUser's text.
const Uuid kUser = *Uuid::parse("6f9619ff-8b86-4d01-b42d-00cf4fc964ff");
const Uuid kOther = *Uuid::parse("0b5d2a34-1c1e-4f6a-9d55-0d6a1c2f3e4b");

// Skin "liquid", glass on, motion off and chat surface "panel" are fixed; only theme and tone
// vary. The defaults give the look most tests report.
Preferences prefs(std::string theme = "dark", std::string tone = "aurora") {
  return Preferences{"liquid", std::move(theme), std::move(tone), true, false, "panel"};
}

// Reads the whole file as bytes. A missing or unreadable path gives an empty string, because the
// stream just fails.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates, so the file holds exactly `text`. Used to plant records, and to mark one so that a
// later no-op is proved by the mark staying.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sorted, so comparisons don't depend on directory order. The error_code overload makes a missing
// folder give an empty list instead of throwing.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random v4 UUID in the name keeps repeated or parallel runs from sharing a folder.
    root = fs::temp_directory_path() / ("selvan-appearance-" + Uuid::v4().to_string());
    fs::create_directories(root);
    window = app.add_window("shell");
    // The appearance folder is not created here. RestoreWithoutRecordAndNothingInEffectDoesNothing
    // checks that it stays absent when nothing is written.
    controller = std::make_unique<Controller>(root / "data" / "appearance");
  }
  void TearDown() override { fs::remove_all(root); }

  void add_computer_pane() {
    platform::shell::WebViewSpec spec;
    spec.label = "computer";
    spec.url = "http://127.0.0.1:4312/";
    // Adding the page is logged by the fake, so clear() right after keeps that out of every later
    // expectation.
    ASSERT_TRUE(window->add_child_webview(std::move(spec)).ok());
    clear();
  }

  // The window shell's log once the main loop has run what was posted to it.
  std::vector<Operation> settled() {
    // drain runs what receive or apply posted. Without it the log would hold only the post itself.
    app.drain();
    return app.log();
  }
  // Drains before clearing, so nothing still queued from earlier steps lands in the next
  // expectation.
  void clear() {
    app.drain();
    app.clear_log();
  }

  // What taking `preferences` into effect asks of the window shell, in order: one update posted to
  // the main loop, which sets the theme and paints the pages there.
  std::vector<Operation> taking_effect(const std::string& theme, const std::optional<Preferences>& preferences,
                                       bool computer = true) {
    // The post comes first because the controller only queues the work. The native theme is passed
    // apart from the preferences because it can differ from them, e.g. "Dark" gives "system".
    std::vector<Operation> ops{{"shell", "post", ""},
                               {"shell", "set_theme", theme},
                               {"shell", "set_start_script", shell_start_script(preferences)},
                               {"shell", "evaluate", paint_script(preferences)}};
    // The computer pane is painted with the same script as the shell page; tests without the pane
    // pass computer = false.
    if (computer) ops.push_back({"computer", "evaluate", paint_script(preferences)});
    return ops;
  }

  // One record per account, in the controller's directory, named by the account's UUID text with
  // no extension.
  fs::path record_of(const Uuid& user) { return controller->directory / user.to_string(); }

  fake_shell::FakeApplication app;
  std::shared_ptr<fake_shell::FakeWindow> window;
  std::unique_ptr<Controller> controller;
  fs::path root;
};

TEST_F(ControllerTest, ReportTakesEffectInOrderAndIsStoredWhole) {
  add_computer_pane();
  // A first report with local false: one post, then the native theme "dark", the start script and
  // the paint, in the shell and then in the computer pane.
  controller->receive(*window, kUser, false, prefs());
  EXPECT_EQ(settled(), taking_effect("dark", prefs()));
  EXPECT_EQ(paint_script(prefs()),
            R"(window.svDesktopAppearance?.apply({"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"panel"}))");
  // Compact JSON with keys user, local, preferences in that order, which lets the test compare
  // bytes.
  EXPECT_EQ(read_file(record_of(kUser)),
            R"({"user":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","local":false,"preferences":)"
            R"({"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"panel"}})");
  // The temporary file went away with the rename.
  EXPECT_EQ(entries(controller->directory), std::vector<std::string>{kUser.to_string()});
}

TEST_F(ControllerTest, EqualReportDoesNothingAtAll) {
  add_computer_pane();
  controller->receive(*window, kUser, false, prefs());
  clear();
  // Non-JSON text in the record proves that the equal second report neither rewrote the file nor
  // touched the window.
  write_file(record_of(kUser), "left alone");
  controller->receive(*window, kUser, false, prefs());
  EXPECT_TRUE(settled().empty());
  EXPECT_EQ(read_file(record_of(kUser)), "left alone");
}

TEST_F(ControllerTest, ChangeOfLocalAloneIsAChange) {
  add_computer_pane();
  controller->receive(*window, kUser, false, prefs());
  clear();
  // Same preferences, with only local flipped to true: this must still repaint and store local
  // true.
  controller->receive(*window, kUser, true, prefs());
  EXPECT_EQ(settled(), taking_effect("dark", prefs()));
  auto stored = AccountAppearance::parse(read_file(record_of(kUser)));
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->local);
}

TEST_F(ControllerTest, ThemeDecidesTheNativeThemeWhilePagesGetThePreferences) {
  struct Case {
    std::string theme;
    std::string native;
  };
  // Texts outside the table reach the controller only through restore's check, but the window still
  // follows the system for them.
  const Case cases[] = {{"dark", "dark"}, {"light", "light"}, {"system", "system"}, {"Dark", "system"}};
  add_computer_pane();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theme);
    clear();
    // apply returns true while the lock is usable; the poisoned-lock test shows it returning
    // false.
    EXPECT_TRUE(controller->apply(*window, AccountAppearance{kUser, false, prefs(c.theme)}));
    EXPECT_EQ(settled(), taking_effect(c.native, prefs(c.theme)));
  }
}

TEST_F(ControllerTest, MissingComputerPaneIsSkippedAndItsScriptCarriesTheAppearance) {
  // Without a computer pane only the shell page is painted, but the computer pane's script built
  // later still carries the look.
  controller->receive(*window, kUser, true, prefs("light", "sage"));
  EXPECT_EQ(settled(), taking_effect("light", prefs("light", "sage"), false));
  const std::string script = controller->computer_script("http://127.0.0.1:4312");
  EXPECT_NE(script.find(R"(("http://127.0.0.1:4312",{"skin":"liquid","theme":"light","tone":"sage","glass":true,"motion":false,"chatSurface":"panel"},")"),
            std::string::npos);
}

TEST_F(ControllerTest, ClearingKeepsTheRecordAndClearingNothingDoesNothing) {
  add_computer_pane();
  // Clearing an account with nothing in effect posts nothing at all.
  controller->receive(*window, kOther, false, std::nullopt);
  EXPECT_TRUE(settled().empty());

  controller->receive(*window, kUser, false, prefs());
  const std::string stored = read_file(record_of(kUser));
  clear();
  controller->receive(*window, kUser, false, std::nullopt);
  // A clearing paints null preferences with the "system" theme, yet the record stays byte for
  // byte.
  EXPECT_EQ(settled(), taking_effect("system", std::nullopt));
  EXPECT_EQ(read_file(record_of(kUser)), stored);

  // The next sign-in of that account restores it.
  clear();
  // The kept record is read back, and the dark look returns.
  controller->restore(*window, kUser);
  EXPECT_EQ(settled(), taking_effect("dark", prefs()));
}

TEST_F(ControllerTest, ReportsOfTwoAccountsLeaveTwoRecordsAndTheLaterInEffect) {
  controller->receive(*window, kUser, false, prefs("dark"));
  controller->receive(*window, kOther, false, prefs("light", "rose"));
  EXPECT_EQ(entries(controller->directory), (std::vector<std::string>{kOther.to_string(), kUser.to_string()}));
  // current is a lock-guarded holder. The guard is false when the lock is unusable; ** reaches the
  // optional AccountAppearance.
  auto guard = controller->current.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, (AccountAppearance{kOther, false, prefs("light", "rose")}));
}

// Looks reported faster than the main thread applies them: the one window update queued takes the
// last look when it runs, so the window and both pages end there without showing the others.
TEST_F(ControllerTest, ChangesFasterThanTheWindowAreFoldedIntoTheLast) {
  add_computer_pane();
  const Preferences looks[] = {prefs("dark", "aurora"), prefs("light", "sage"), prefs("dark", "rose"),
                               prefs("light", "lagoon")};
  // 200 reports with no drain between them, so the main loop never runs during the loop.
  for (int round = 0; round < 50; ++round) {
    for (const Preferences& look : looks) controller->receive(*window, kUser, false, look);
  }
  // Only one post: reports that arrive while an update is queued don't post again.
  EXPECT_EQ(app.log(), (std::vector<Operation>{{"shell", "post", ""}}));
  EXPECT_EQ(settled(), taking_effect("light", prefs("light", "lagoon")));
  // The record also ends on the last look, the fourth of each round.
  EXPECT_EQ(AccountAppearance::parse(read_file(record_of(kUser)))->preferences, prefs("light", "lagoon"));

  // Once the window has caught up, the next change is posted again.
  clear();
  // The drain ran the queued update, so this new report posts a fresh one.
  controller->receive(*window, kUser, false, prefs("dark", "aurora"));
  EXPECT_EQ(settled(), taking_effect("dark", prefs("dark", "aurora")));
}

// A run of reports taken at once has the effect of the same reports one after the other: the last
// change is in effect and every account's record holds its last changed look, also when a clearing
// report came after it.
TEST_F(ControllerTest, ReportsTakenAtOnceEndAsTheyWouldOneByOne) {
  const Preferences dark = prefs("dark"), light = prefs("light", "sage"), rose = prefs("dark", "rose");
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::optional<AccountAppearance> in_effect;
    std::optional<Preferences> own_record;    // kUser's
    std::optional<Preferences> other_record;  // kOther's
    bool window_updated;
  };
  // In "back to the start" the last report equals the first but differs from the one before it, so
  // the record is written again. In "cleared after a change" dark stays in the record while
  // nothing is in effect.
  const Case cases[] = {
      {"one change", {{kUser, false, dark}}, AccountAppearance{kUser, false, dark}, dark, std::nullopt, true},
      {"the last of several", {{kUser, false, dark}, {kUser, false, light}, {kUser, false, rose}},
       AccountAppearance{kUser, false, rose}, rose, std::nullopt, true},
      {"cleared after a change keeps the change's record", {{kUser, false, dark}, {kUser, false, std::nullopt}},
       std::nullopt, dark, std::nullopt, true},
      {"back to the start still rewrites the record", {{kUser, false, dark}, {kUser, false, light}, {kUser, false, dark}},
       AccountAppearance{kUser, false, dark}, dark, std::nullopt, true},
      {"two accounts", {{kUser, false, dark}, {kOther, true, light}, {kUser, false, rose}},
       AccountAppearance{kUser, false, rose}, rose, light, true},
      {"clearing nothing", {{kUser, false, std::nullopt}, {kUser, false, std::nullopt}}, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"nothing", {}, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no records and a new controller, so no earlier look carries over.
    fs::remove_all(controller->directory);
    controller = std::make_unique<Controller>(root / "data" / "appearance");
    clear();
    controller->receive_all(*window, c.reports);
    // The guard is dereferenced unchecked, since a fresh controller's lock has never been
    // poisoned.
    EXPECT_EQ(**controller->current.lock(), c.in_effect);
    const auto log = settled();
    // A run that changes anything posts exactly one update; "clearing nothing" and "nothing" post
    // none.
    EXPECT_EQ(std::count(log.begin(), log.end(), Operation{"shell", "post", ""}), c.window_updated ? 1 : 0);
    if (c.window_updated) {
      const std::optional<Preferences> shown =
          c.in_effect ? std::optional<Preferences>(c.in_effect->preferences) : std::nullopt;
      // No computer pane was added in this test, hence computer = false.
      EXPECT_EQ(log, taking_effect(!shown ? "system" : shown->theme, shown, false));
    }
    // When no record is expected, the file must not exist at all.
    for (const auto& [user, record] : {std::pair{kUser, c.own_record}, std::pair{kOther, c.other_record}}) {
      if (!record) {
        EXPECT_FALSE(fs::exists(record_of(user)));
        continue;
      }
      auto stored = AccountAppearance::parse(read_file(record_of(user)));
      ASSERT_TRUE(stored.ok());
      EXPECT_EQ(stored->preferences, *record);
    }
  }
}

TEST_F(ControllerTest, RestoreAcceptsOnlyTheAccountsOwnValidRecord) {
  const std::string prefs_json =
      R"({"skin":"liquid","theme":"light","tone":"clouds","glass":false,"motion":true,"chatSurface":"transparent"})";
  const Preferences restored{"liquid", "light", "clouds", false, true, "transparent"};
  const std::string user = "\"" + kUser.to_string() + "\"";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no record
    bool accepted;
    bool local = false;
    bool folder = false;  // a folder in the record's place: present, but unreadable as a file
  };
  // The accepted cases show the reader tolerates white space, extra top-level keys, an array form
  // and upper-case account text. The refused ones show it is strict about keys inside preferences,
  // about the case of the tone, and about any second value after the record.
  const Case cases[] = {
      {"own record", R"({"user":)" + user + R"(,"local":false,"preferences":)" + prefs_json + "}", true},
      {"local flag kept", R"({"user":)" + user + R"(,"local":true,"preferences":)" + prefs_json + "}", true, true},
      {"white space around", " \n" R"({"user":)" + user + R"(,"local":false,"preferences":)" + prefs_json + "}\n", true},
      {"extra top-level key", R"({"v":2,"user":)" + user + R"(,"local":false,"preferences":)" + prefs_json + "}", true},
      {"array form", "[" + user + ",false," + prefs_json + "]", true},
      {"upper-case user text", R"({"user":")" + std::string("6F9619FF-8B86-4D01-B42D-00CF4FC964FF") + R"(","local":false,"preferences":)" + prefs_json + "}", true},
      {"another account's record",
       R"({"user":")" + kOther.to_string() + R"(","local":false,"preferences":)" + prefs_json + "}", false},
      {"extra key in preferences",
       R"({"user":)" + user + R"(,"local":false,"preferences":{"skin":"liquid","theme":"light","tone":"clouds","glass":false,"motion":true,"chatSurface":"transparent","v":1}})",
       false},
      {"tone in another case",
       R"({"user":)" + user + R"(,"local":false,"preferences":{"skin":"liquid","theme":"light","tone":"Clouds","glass":false,"motion":true,"chatSurface":"transparent"}})",
       false},
      {"two values", R"({"user":)" + user + R"(,"local":false,"preferences":)" + prefs_json + "}{}", false},
      {"not JSON", "\x89PNG", false},
      {"empty", "", false},
      {"no record", std::nullopt, false},
      {"folder in the record's place", std::nullopt, false, false, true},
  };
  add_computer_pane();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Something in effect first, so that a refused record visibly clears it.
    ASSERT_TRUE(controller->apply(*window, AccountAppearance{kUser, false, prefs("dark", "rose")}));
    fs::create_directories(controller->directory);
    // remove_all also removes the folder left by the previous case.
    fs::remove_all(record_of(kUser));
    if (c.file) write_file(record_of(kUser), *c.file);
    if (c.folder) fs::create_directories(record_of(kUser) / "inside");
    clear();
    controller->restore(*window, kUser);
    if (c.accepted) {
      EXPECT_EQ(settled(), taking_effect("light", restored));
      auto guard = controller->current.lock();
      ASSERT_TRUE(guard);
      ASSERT_TRUE((*guard)->has_value());
      EXPECT_EQ((**guard)->local, c.local);
    } else {
      EXPECT_EQ(settled(), taking_effect("system", std::nullopt));
    }
    // A record is never deleted, not even a refused one.
    EXPECT_EQ(fs::exists(record_of(kUser)), c.file.has_value() || c.folder);
  }
}

// The restore runs under the desktop state lock: whatever stands in the record's place, it returns
// at once and clears the appearance, and the record stays where it is.
TEST_F(ControllerTest, RestoreOfARecordThatCannotBeReadClearsWithoutBlocking) {
  const std::string own =
      R"({"user":")" + kUser.to_string() +
      R"(","local":false,"preferences":{"skin":"liquid","theme":"light","tone":"clouds","glass":false,"motion":true,"chatSurface":"transparent"}})";
  add_computer_pane();
  // Each kind from unreadable.h in turn: a FIFO, a folder, the /proc/self/mem link, an empty file,
  // and a file one byte over kMaxRecordBytes.
  for (const auto kind : test_files::kAllUnreadable) {
    SCOPED_TRACE(test_files::name(kind));
    ASSERT_TRUE(controller->apply(*window, AccountAppearance{kUser, false, prefs("dark", "rose")}));
    fs::create_directories(controller->directory);
    test_files::lay(record_of(kUser), kind, kMaxRecordBytes, own);
    clear();
    // The record's path is passed as the FIFO to free: if restore hangs past run_bounded's
    // deadline, it is released and the outcome is Blocked, so the test fails instead of hanging.
    const auto outcome = test_files::run_bounded([&] { controller->restore(*window, kUser); }, {record_of(kUser)});
    EXPECT_EQ(outcome, test_files::Outcome::Returned);
    EXPECT_EQ(settled(), taking_effect("system", std::nullopt));
    // symlink_status counts the ReadError link itself as present; whatever the record is, it must
    // survive.
    EXPECT_TRUE(fs::exists(fs::symlink_status(record_of(kUser))));
  }
  // The same record padded to exactly the cap is still read.
  test_files::lay(record_of(kUser), test_files::Unreadable::OverCap, kMaxRecordBytes - 1, own);
  clear();
  controller->restore(*window, kUser);
  // The look stored in the padded record; the spaces after the JSON don't stop it being accepted.
  EXPECT_EQ(settled(), taking_effect("light", Preferences{"liquid", "light", "clouds", false, true, "transparent"}));
}

TEST_F(ControllerTest, RestoreWithoutRecordAndNothingInEffectDoesNothing) {
  controller->restore(*window, kUser);
  EXPECT_TRUE(settled().empty());
  EXPECT_FALSE(fs::exists(controller->directory));
}

TEST_F(ControllerTest, StorageFailuresAreSilentAndKeepThePreviousRecord) {
  add_computer_pane();
  controller->receive(*window, kUser, false, prefs("dark"));
  const std::string before = read_file(record_of(kUser));
  // A folder in the record's place: the rename fails, the temporary file is removed.
  fs::remove(record_of(kOther));
  fs::create_directories(record_of(kOther) / "inside");
  clear();
  controller->receive(*window, kOther, false, prefs("light"));
  EXPECT_EQ(settled(), taking_effect("light", prefs("light")));
  // Only the two names are listed, so no temporary file was left beside them.
  EXPECT_EQ(entries(controller->directory), (std::vector<std::string>{kOther.to_string(), kUser.to_string()}));
  EXPECT_TRUE(fs::is_directory(record_of(kOther)));
  EXPECT_EQ(read_file(record_of(kUser)), before);

  // The appearance folder cannot be made: still applied, nothing written.
  Controller blocked(root / "file" / "appearance");
  write_file(root / "file", "a file where a folder belongs");
  clear();
  blocked.receive(*window, kUser, false, prefs("light"));
  EXPECT_EQ(settled(), taking_effect("light", prefs("light")));
}

TEST_F(ControllerTest, WindowShellFailuresAreIgnored) {
  add_computer_pane();
  // Failures are set for the native theme, the shell's start script and the shell page's evaluate,
  // but not for the computer pane's evaluate.
  app.fail("set_theme");
  app.fail("set_start_script", "shell");
  app.fail("evaluate", "shell");
  EXPECT_TRUE(controller->apply(*window, AccountAppearance{kUser, false, prefs()}));
  // Every step was still asked for, the computer pane included.
  EXPECT_EQ(settled(), taking_effect("dark", prefs()));
}

TEST_F(ControllerTest, PoisonedLockChangesNothingAndScriptsCarryNoAppearance) {
  add_computer_pane();
  controller->receive(*window, kUser, true, prefs());
  clear();
  try {
    // The guard is still alive when the exception leaves this block, which poisons the lock.
    auto guard = controller->current.lock();
    throw std::runtime_error("a holder leaves by an exception");
  } catch (const std::runtime_error&) {
  }
  // With the lock poisoned, apply returns false, and receive and restore change nothing: no post,
  // and kUser's record keeps local true.
  EXPECT_FALSE(controller->apply(*window, std::nullopt));
  controller->receive(*window, kUser, false, prefs("light"));
  controller->restore(*window, kOther);
  EXPECT_TRUE(settled().empty());
  EXPECT_EQ(AccountAppearance::parse(read_file(record_of(kUser)))->local, true);

  // The scripts are still built, with null where the appearance would go.
  EXPECT_NE(controller->computer_script("http://127.0.0.1:4312").find("(\"http://127.0.0.1:4312\",null,\""),
            std::string::npos);
  const std::string server = controller->server_script("https://cabinet.selvan.ru");
  EXPECT_EQ(server.substr(server.rfind('(')), "(\"https://cabinet.selvan.ru\",null);\n");
}

// The values follow the fixed script text as one call's arguments; read back as a JSON array they
// must give exactly the origin, the preferences and the style sheet file, byte for byte.
TEST_F(ControllerTest, ComputerScriptHandsThePageTheOriginThePreferencesAndTheWholeStyleSheet) {
  controller->receive(*window, kUser, false, prefs("light", "clouds"));
  const std::string origin = "http://127.0.0.1:4312";
  const std::string script = controller->computer_script(origin);
  // The script is a function expression closed by "})", followed by a newline and its call in
  // parentheses ending in ");\n"; the arguments lie between.
  const std::size_t call = script.rfind("})\n(");
  ASSERT_NE(call, std::string::npos);
  ASSERT_EQ(script.substr(script.size() - 3), ");\n");
  // The arguments start four characters after the "})\n(" marker and stop before the last three
  // characters, ");\n".
  const std::string arguments = script.substr(call + 4, script.size() - 3 - (call + 4));
  auto values = platform::json::parse("[" + arguments + "]");
  ASSERT_TRUE(values.ok()) << values.error().text;
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0], origin);
  EXPECT_EQ(*Preferences::from_json((*values)[1]), prefs("light", "clouds"));
  // The third argument must equal the style sheet file in the source tree, byte for byte.
  const std::string sheet = read_file(fs::path(SELVAN_SOURCE_DIR) / "src/appearance/liquid.css");
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ((*values)[2].get<std::string>(), sheet);
  // Non-ASCII text stays as it is, not escaped.
  EXPECT_NE(script.find("Основная навигация"), std::string::npos);
}

TEST_F(ControllerTest, ServerScriptCarriesOnlyADeviceLocalAppearance) {
  const std::string origin = "https://cabinet.selvan.ru";
  // Keeps everything from the last "\n(" on, without the newline: the call's argument list.
  auto tail = [](const std::string& script) { return script.substr(script.rfind("\n(") + 1); };
  EXPECT_EQ(tail(controller->server_script(origin)), "(\"https://cabinet.selvan.ru\",null);\n");
  controller->receive(*window, kUser, false, prefs());
  EXPECT_EQ(tail(controller->server_script(origin)), "(\"https://cabinet.selvan.ru\",null);\n");
  // Only a device-local report reaches the server script; the non-local one above still left null.
  controller->receive(*window, kUser, true, prefs());
  EXPECT_EQ(tail(controller->server_script(origin)),
            "(\"https://cabinet.selvan.ru\"," + json(std::optional<AccountAppearance>(AccountAppearance{kUser, true, prefs()})) +
                ");\n");
}

}  // namespace
}  // namespace appearance
