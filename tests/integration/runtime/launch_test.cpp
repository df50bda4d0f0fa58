// RuntimeConfig::start against the stand-in core kit and kits laid out by the test: real
// Node.js children, the real launch and migration scripts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/runtime/children.h"
#include "platform/json/json.h"
#include "runtime/config.h"
#include "unit/runtime/kit_fixture.h"

// Kit layouts are written with designated initializers that name only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using runtime::RuntimeConfig;
using test_children::alive;
using test_children::children;
using test_children::eventually;
using test_children::living_processes;
using test_children::process_state;

using runtime_kit::read_file;
using runtime_kit::TempDir;
using runtime_kit::write_file;

namespace {

const fs::path kBuiltKit = fs::path(SELVAN_BINARY_DIR) / "fixtures/core-kit";
const fs::path kStandInPackage = kBuiltKit / "dsh/node_modules/@deepseek-ai/dsh";
const fs::path kPresentation = fs::path(SELVAN_BINARY_DIR) / "resources/dsh-presentation";

// Every field defaults to a complete kit, so a case names only the one piece it breaks; for
// example {.node = false} gives a kit that lacks only Node.js.
struct KitLayout {
  bool node = true;
  bool node_under_bin = true;   // node/bin/node, else node/node
  bool node_runnable = true;    // else a plain text file
  bool entry = true;
  bool package_under_dsh = true;  // dsh/node_modules/..., else node_modules/... of the kit
  std::string entry_text;         // empty: the stand-in core itself
};

// A core kit as the agent core ships it, made of links to the assembled stand-in kit.
fs::path make_kit(const fs::path& kit, const KitLayout& layout) {
  // With node false no path is made at all, which the launch reports as a kit without Node.js.
  if (layout.node) {
    const fs::path node = kit / (layout.node_under_bin ? "node/bin/node" : "node/node");
    fs::create_directories(node.parent_path());
    if (layout.node_runnable) {
      // A link to the Node.js found on the search path, so the kit runs the system's Node.js.
      fs::create_symlink(test_children::which("node"), node);
    } else {
      // The file exists but cannot be executed, so the check for Node.js passes and the spawn
      // itself fails.
      write_file(node, "not a program\n");
    }
  }
  // Both layouts get the same helper packages below; only the folder that holds them changes.
  const fs::path modules = layout.package_under_dsh ? kit / "dsh/node_modules" : kit / "node_modules";
  fs::create_directories(modules / "@deepseek-ai");
  fs::create_symlink(fs::path(SELVAN_SOURCE_DIR) / "node_modules/yaml", modules / "yaml");
  fs::create_symlink(kBuiltKit / "dsh/node_modules/@deepseek-ai/dsh-atomic-write",
                     modules / "@deepseek-ai/dsh-atomic-write");
  if (layout.entry) {
    const fs::path package = modules / "@deepseek-ai/dsh";
    // "type":"module" makes Node.js load lib/bin.js as an ES module, which the import/export text
    // of a custom entry needs.
    write_file(package / "package.json", R"({"name":"@deepseek-ai/dsh","type":"module"})");
    if (layout.entry_text.empty()) {
      fs::create_directories(package / "lib");
      fs::create_symlink(kStandInPackage / "lib/bin.js", package / "lib/bin.js");
    } else {
      write_file(package / "lib/bin.js", layout.entry_text);
    }
  }
  return kit;
}

// The second display name is not ASCII, so every place that writes model names also handles
// Cyrillic text.
const std::vector<runtime::GatewayModel> kModels = {{"ds-chat", "DeepSeek Chat"}, {"ds-reasoner", "Рассуждения"}};

// A fresh resource folder with the stand-in presentation files and no "runtime" folder.
fs::path make_resources(const fs::path& dir) {
  fs::create_directories(dir);
  // No "runtime" folder is made here, so a shipped kit exists only when a case lays one out under
  // resources/runtime.
  fs::create_symlink(kPresentation, dir / "dsh-presentation");
  return dir;
}

// The override variable is set only while the configuration is built and cleared right after, so
// later cases and the launched core never see it.
RuntimeConfig config_for(const fs::path& root, std::optional<fs::path> override_kit,
                         std::optional<fs::path> legacy = std::nullopt) {
  if (override_kit) {
    ::setenv("SELVAN_DESKTOP_PREVIEW_RUNTIME", override_kit->c_str(), 1);
  } else {
    ::unsetenv("SELVAN_DESKTOP_PREVIEW_RUNTIME");
  }
  // make_resources fails when its link already exists, so each root may go through config_for only
  // once.
  auto config = RuntimeConfig::from_resources(root / "data", make_resources(root / "resources"), std::move(legacy),
                                              std::nullopt, false);
  ::unsetenv("SELVAN_DESKTOP_PREVIEW_RUNTIME");
  return config;
}

// Pushes a file's modification time far into the past, so a rewrite shows.
void age(const fs::path& path) {
  // Access and modification times both go to one fixed second; a rewrite sets the modification
  // time to now, and aged then returns false.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

bool aged(const fs::path& path) {
  // The result of stat is ignored: on failure st stays zeroed, and aged returns false.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec == 1000000000;
}

}  // namespace

TEST(RuntimeStart, StandInKitStartsAndRepeatedLaunchKeepsUnchangedFiles) {
  TempDir dir("selvan-launch");
  const fs::path legacy = dir.path() / "legacy";
  write_file(legacy / "sessions/one.json", "{}");
  // The earlier profile holds one session, so the first start has something to migrate.
  auto config = config_for(dir.path(), kBuiltKit, legacy);
  platform::channel::ClosingFlag closing;

  // The trailing slash is deliberate: the patch compared below is built from the URL without it.
  auto first = config.start(closing, "gw-secret-key", "http://127.0.0.1:9/v1/", kModels);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto& endpoint = first->report.endpoint;
  ASSERT_TRUE(endpoint.token.has_value());
  EXPECT_EQ(endpoint.navigation_url(),
            "http://127.0.0.1:" + std::to_string(endpoint.port) + "/?token=" + *endpoint.token);
  EXPECT_LE(first->report.announced_after, first->report.ready_after);

  const fs::path dsh = dir.path() / "data/dsh";
  EXPECT_TRUE(fs::is_directory(dir.path() / "data/home"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "data/workspace"));
  EXPECT_EQ(read_file(dsh / "sessions/one.json"), "{}");  // migrated
  EXPECT_EQ(read_file(dsh / "profiles/web/sv-brand.mjs"), read_file(kPresentation / "sv-brand.mjs"));
  const std::string patch = read_file(dsh / "gateway.patch.yml");
  EXPECT_EQ(patch, runtime::gateway_patch_text("http://127.0.0.1:9/v1", kModels));
  // The key must not be written to disk; another test shows it reaching the core as
  // DEEPSEEK_API_KEY.
  EXPECT_EQ(patch.find("gw-secret-key"), std::string::npos);
  EXPECT_NE(read_file(dsh / "profiles/web/cordis.patch.yml").find("ds-chat"), std::string::npos);

  first = platform::err(std::string("dropped"));  // kills and reaps the first core
  EXPECT_TRUE(children().empty());

  // Second launch: unchanged presentation files stay untouched; the DSH home exists, so a new
  // file in the earlier profile is not carried over.
  for (const char* name : {"sv-brand.mjs", "sv-locale.mjs"}) age(dsh / "profiles/web" / name);
  // A file that start does not own; the second launch must leave it alone.
  write_file(dsh / "profiles/web/mine.mjs", "kept");
  // Added only after the first migration; the DSH home now exists, so it must not be copied.
  write_file(legacy / "sessions/two.json", "{}");
  auto second = config.start(closing, "gw-secret-key", "http://127.0.0.1:9/v1", kModels);
  ASSERT_TRUE(second.ok()) << second.error();
  // Still carrying the old time, which shows that unchanged presentation files are not rewritten.
  EXPECT_TRUE(aged(dsh / "profiles/web/sv-brand.mjs"));
  EXPECT_TRUE(aged(dsh / "profiles/web/sv-locale.mjs"));
  EXPECT_EQ(read_file(dsh / "profiles/web/mine.mjs"), "kept");
  EXPECT_FALSE(fs::exists(dsh / "sessions/two.json"));
  // An explicit stop, unlike the drop above; both must leave no child behind.
  EXPECT_TRUE(selvan_runtime::CoreProcess::stop(std::move(second->process)).ok());
  EXPECT_TRUE(children().empty());
}

TEST(RuntimeStart, CoreSeesExactlyItsEnvironmentArgumentsAndFolder) {
  TempDir dir("selvan-launch");
  // A kit with node/node and the package directly under node_modules; the entry records what
  // it was given, then runs the stand-in core.
  const std::string entry =
      "import fs from 'node:fs';\n"
      "fs.writeFileSync(process.env.DSH_HOME + '/../launch-record.json', JSON.stringify({\n"
      "  env: Object.entries(process.env), argv: process.argv.slice(1), cwd: process.cwd() }));\n"
      "export { runCli } from " +
      platform::json::quote("file://" + (kStandInPackage / "lib/bin.js").string()) + ";\n";
  // The kit also puts node at node/node and the package directly under node_modules, so the launch
  // must find both without the default layout.
  const fs::path kit = make_kit(dir.path() / "kit", {.node_under_bin = false, .package_under_dsh = false,
                                                     .entry_text = entry});
  // The variables this test changes are put back at its end, whatever happens.
  struct Restore {
    // nullopt marks a variable that was unset, so the destructor unsets it again rather than
    // setting it to an empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    Restore() {
      for (const char* name : {"PATH", "LANG"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      }
    }
    ~Restore() {
      for (const auto& [name, value] : saved) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
    }
  } restore;
  // The value is copied because the setenv calls below may invalidate the pointer getenv returned.
  const char* saved_tmpdir = std::getenv("TMPDIR");
  const std::string tmpdir = saved_tmpdir ? saved_tmpdir : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("TEMP", "", 1);
  // With these unset, the twelve expected entries are the whole environment the core receives.
  for (const char* name : {"TMP", "SystemRoot", "WINDIR"}) ::unsetenv(name);
  ::setenv("SELVAN_TEST_LEAK", "must not reach the core", 1);
  // PATH is changed only after the configuration is built, and the core sees the new value, so
  // PATH is read at launch time.
  auto config = config_for(dir.path(), kit);
  ::setenv("PATH", "/usr/bin:/bin", 1);

  platform::channel::ClosingFlag closing;
  // Everything is put back before the first ASSERT, since a failing ASSERT returns from the test
  // at once.
  auto started = config.start(closing, "key-123", "https://gw/", kModels);
  ::unsetenv("SELVAN_TEST_LEAK");
  ::unsetenv("TEMP");
  if (saved_tmpdir) {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(started.ok()) << started.error();

  // The entry writes the record one folder above DSH_HOME, which is data/launch-record.json.
  auto record = platform::json::parse(read_file(dir.path() / "data/launch-record.json"));
  ASSERT_TRUE(record.ok());
  // The temporary folder may lie behind links; the entry path the core gets is the resolved one.
  const fs::path canonical_kit = fs::canonical(kit);
  const std::string home = (dir.path() / "data/home").string();
  const std::string dsh = (dir.path() / "data/dsh").string();
  const std::string patch = dsh + "/gateway.patch.yml";
  // The record comes from Object.entries, so the comparison checks the order of the variables as
  // well as the set.
  std::vector<std::vector<std::string>> expected_env = {
      {"PATH", "/usr/bin:/bin"},  // the value when the launch ran
      {"TMPDIR", dir.path().string()},
      {"TEMP", ""},
      {"LANG", "C.UTF-8"},
      {"HOME", home},
      {"USERPROFILE", home},
      {"APPDATA", home + "/AppData/Roaming"},
      {"LOCALAPPDATA", home + "/AppData/Local"},
      {"DSH_HOME", dsh},
      {"DSH_TELEMETRY_DISABLED", "1"},
      {"SELVAN_DESKTOP_PARENT_PIPE", "1"},
      {"DEEPSEEK_API_KEY", "key-123"},
  };
  EXPECT_EQ((*record)["env"].get<std::vector<std::vector<std::string>>>(), expected_env);
  // argv.slice(1) drops the node program itself, so the list starts at the entry script.
  const std::vector<std::string> expected_argv = {
      (canonical_kit / "node_modules/@deepseek-ai/dsh/lib/bin.js").string(),
      "web", "--patch", patch, "--host", "127.0.0.1", "--port", "0", "--no-open"};
  EXPECT_EQ((*record)["argv"].get<std::vector<std::string>>(), expected_argv);
  EXPECT_EQ((*record)["cwd"].get<std::string>(), (dir.path() / "data/workspace").string());
}

TEST(RuntimeStart, EveryFailingStepGivesItsSentence) {
  struct Case {
    const char* name;
    // Lays out the case below `root` and gives the configuration.
    std::function<RuntimeConfig(const fs::path& root)> prepare;
    std::string message;
    // Most cases use the normal model list; the one case with {} checks a gateway without models.
    std::vector<runtime::GatewayModel> models = kModels;
    bool closing = false;
    // Checked only when set, and then together with the gateway patch, to show the steps before
    // the failing one still ran.
    const char* left_behind = nullptr;  // below the root: what the steps before the failure made
  };
  const std::vector<Case> cases = {
      {"no kit at all", [](const fs::path& root) { return config_for(root, std::nullopt); },
       "В этой сборке отсутствует комплект ядра DSH."},
      {"production ignores the override",
       [](const fs::path& root) {
         ::setenv("SELVAN_DESKTOP_PREVIEW_RUNTIME", kBuiltKit.c_str(), 1);
         // The final true builds a production configuration, which must ignore the override set
         // just before.
         auto config = RuntimeConfig::from_resources(root / "data", make_resources(root / "res"), std::nullopt,
                                                     std::nullopt, true);
         ::unsetenv("SELVAN_DESKTOP_PREVIEW_RUNTIME");
         return config;
       },
       "В этой сборке отсутствует комплект ядра DSH."},
      {"override names a missing folder", [](const fs::path& root) { return config_for(root, root / "nowhere"); },
       "Папка с ядром DSH недоступна."},
      {"shipped kit without node wins over a complete override",
       [](const fs::path& root) {
         auto config = config_for(root, kBuiltKit);
         // The shipped kit is laid out after the configuration is built and still decides the
         // error, so kits are looked up in start, and a shipped kit comes before the override.
         make_kit(root / "resources/runtime", {.node = false});
         return config;
       },
       "В комплекте ядра DSH отсутствует Node.js."},
      {"kit without the entry",
       [](const fs::path& root) { return config_for(root, make_kit(root / "kit", {.entry = false})); },
       "В комплекте ядра DSH отсутствует точка входа."},
      {"failing migration",
       [](const fs::path& root) {
         write_file(root / "legacy/sessions/a.json", "{}");
         // A link in the earlier profile that points outside it makes the migration script fail;
         // the check after start also expects no DSH home left.
         fs::create_symlink("/etc/hostname", root / "legacy/sessions/link");
         return config_for(root, kBuiltKit, root / "legacy");
       },
       "Не удалось перенести локальные чаты и настройки. Закройте прежнюю версию и повторите запуск."},
      {"file where the home folder goes",
       [](const fs::path& root) {
         // A plain file where the home folder goes makes creating that folder fail.
         write_file(root / "data/home", "");
         return config_for(root, kBuiltKit);
       },
       "Не удалось создать папку локального профиля."},
      {"presentation folder missing",
       [](const fs::path& root) {
         auto config = config_for(root, kBuiltKit);
         // presentation_dir is a plain field, so the case points it at a missing folder after the
         // configuration is built.
         config.presentation_dir = root / "missing";
         return config;
       },
       "Не удалось подготовить русский интерфейс DSH."},
      {"folder where the gateway patch goes",
       [](const fs::path& root) {
         fs::create_directories(root / "data/dsh/gateway.patch.yml");
         return config_for(root, kBuiltKit);
       },
       "Не удалось сохранить адрес шлюза."},
      // Nothing in the DSH home can hold the start: a FIFO nobody reads would block the open for
      // good, a device would swallow the patch or never end.
      {"FIFO where the gateway patch goes",
       [](const fs::path& root) {
         fs::create_directories(root / "data/dsh");
         // The FIFO must give an error, not a start blocked on opening it for writing.
         EXPECT_EQ(::mkfifo((root / "data/dsh/gateway.patch.yml").c_str(), 0600), 0);
         return config_for(root, kBuiltKit);
       },
       "Не удалось сохранить адрес шлюза."},
      {"link to a device where the gateway patch goes",
       [](const fs::path& root) {
         fs::create_directories(root / "data/dsh");
         fs::create_symlink("/dev/null", root / "data/dsh/gateway.patch.yml");
         return config_for(root, kBuiltKit);
       },
       "Не удалось сохранить адрес шлюза."},
      {"link to a device where a presentation file goes",
       [](const fs::path& root) {
         fs::create_directories(root / "data/dsh/profiles/web");
         // The link to a device must fail the presentation step, not send output into the device.
         fs::create_symlink("/dev/null", root / "data/dsh/profiles/web/sv-brand.mjs");
         return config_for(root, kBuiltKit);
       },
       "Не удалось подготовить русский интерфейс DSH."},
      {"settings file a link to /dev/zero",
       [](const fs::path& root) {
         fs::create_directories(root / "data/dsh/profiles/web");
         // The error names the core's exit status, so this settings file is checked by the
         // launched child, not before the spawn.
         fs::create_symlink("/dev/zero", root / "data/dsh/profiles/web/cordis.patch.yml");
         return config_for(root, kBuiltKit);
       },
       "Процесс DSH завершился при запуске (exit status: 1)."},
      {"settings file a FIFO",
       [](const fs::path& root) {
         fs::create_directories(root / "data/dsh/profiles/web");
         EXPECT_EQ(::mkfifo((root / "data/dsh/profiles/web/cordis.patch.yml").c_str(), 0600), 0);
         return config_for(root, kBuiltKit);
       },
       "Процесс DSH завершился при запуске (exit status: 1)."},
      {"settings file past its limit",
       [](const fs::path& root) {
         // "[]" plus 1 << 20 newlines is 1,048,578 bytes, which the launched core rejects by
         // exiting with status 1.
         write_file(root / "data/dsh/profiles/web/cordis.patch.yml", "[]" + std::string(1 << 20, '\n'));
         return config_for(root, kBuiltKit);
       },
       "Процесс DSH завершился при запуске (exit status: 1)."},
      {"node that cannot run",
       [](const fs::path& root) { return config_for(root, make_kit(root / "kit", {.node_runnable = false})); },
       "Не удалось запустить процесс DSH."},
      {"launch script refuses a gateway without models", [](const fs::path& root) { return config_for(root, kBuiltKit); },
       "Процесс DSH завершился при запуске (exit status: 1).", {}},
      // The flag is read only by the wait: the migration and the other steps still run.
      {"closing during the wait",
       [](const fs::path& root) {
         write_file(root / "legacy/sessions/a.json", "{}");
         return config_for(root, kBuiltKit, root / "legacy");
       },
       "Запуск DSH прерван.", kModels, true, "data/dsh/sessions/a.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("selvan-launch");
    RuntimeConfig config = c.prepare(dir.path());
    platform::channel::ClosingFlag closing;
    // The flag is set before start is called; the migration and patch writing still run, and start
    // returns "interrupted" at the wait.
    if (c.closing) closing.set();
    auto started = config.start(closing, "key", "https://gw", c.models);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.message);
    // No case may leave a child process, whichever step fails.
    EXPECT_TRUE(children().empty());
    if (std::string(c.name) == "failing migration") {
      EXPECT_FALSE(fs::exists(dir.path() / "data/dsh"));
    }
    if (c.left_behind) {
      EXPECT_TRUE(fs::exists(dir.path() / c.left_behind));
      EXPECT_TRUE(fs::exists(dir.path() / "data/dsh/gateway.patch.yml"));
    }
  }
}

TEST(RuntimeStart, EveryEndOfALaunchedCoreEndsItsTools) {
  // The stand-in core starts a tool (a sleeping child) when its DSH home asks for one, and
  // records both ids. `end` ends the launched core the way the case says.
  using Started = platform::Result<selvan_runtime::StartedCore, std::string>;
  struct Case {
    const char* name;
    const char* request;  // "serve", or "exit": the core ends with status 3 before announcing
    bool closing_once_the_tool_runs = false;
    std::string message;  // empty: the launch succeeds
    // The default does nothing with the result, so it is destroyed at the end of the lambda, which
    // must also end the core.
    std::function<void(Started)> end = [](Started) {};
  };
  const std::vector<Case> cases = {
      {"stopped when the application quits", "serve", false, "",
       [](Started started) { EXPECT_TRUE(selvan_runtime::CoreProcess::stop(std::move(started->process)).ok()); }},
      {"dropped, as a result nobody receives", "serve"},
      {"core ends during the start", "exit", false, "Процесс DSH завершился при запуске (exit status: 3)."},
      {"application closing during the wait", "serve", true, "Запуск DSH прерван."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("selvan-launch");
    auto config = config_for(dir.path(), kBuiltKit);
    const fs::path record = dir.path() / "data/dsh/stand-in-tool.json";
    write_file(dir.path() / "data/dsh/stand-in-tool", c.request);
    platform::channel::ClosingFlag closing;
    std::thread closer;
    if (c.closing_once_the_tool_runs) {
      // Closing is set only once the tool's record exists, so it happens while start waits for a
      // core that already runs its tool.
      closer = std::thread([&] {
        eventually([&] { return fs::exists(record); }, std::chrono::seconds(30));
        closing.set();
      });
    }
    auto started = config.start(closing, "key", "https://gw", kModels);
    // Joined before the checks, so the flag has surely been set when the outcome is judged.
    if (closer.joinable()) closer.join();
    if (c.message.empty()) {
      ASSERT_TRUE(started.ok()) << started.error();
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error(), c.message);
    }
    // The record is read in every case, including "exit", where the core writes it before it ends
    // with status 3.
    auto ids = platform::json::parse(read_file(record));
    ASSERT_TRUE(ids.ok());
    const int core = (*ids)["core"].get<int>(), tool = (*ids)["tool"].get<int>();
    if (started.ok()) {
      ASSERT_TRUE(alive(tool));
      // The core leads its own process group and the tool belongs to it, so a signal to the group
      // reaches the tool.
      EXPECT_EQ(process_state(core)->group, core);
      EXPECT_EQ(process_state(tool)->group, core);
    }
    // The result moves into the case's end function; in the default it is destroyed there.
    c.end(std::move(started));
    // The tool, and every process left in the core's group below the test folder, must end without
    // help from the test.
    EXPECT_TRUE(eventually([&] { return !alive(tool) && living_processes(core, dir.path()).empty(); }));
    // Killed only after the expectation has failed, so one bad case leaves no process for the next
    // cases.
    for (int id : living_processes(core, dir.path())) ::kill(id, SIGKILL);
    if (alive(tool)) ::kill(tool, SIGKILL);
    EXPECT_TRUE(children().empty());
  }
}
