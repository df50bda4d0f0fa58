/*
 * Builds the core runtime's configuration from the resource and data folders and starts the core
 * process from it. start checks each prerequisite in turn and returns the message of the first
 * step that fails. The steps locate the kit, find node and the DSH entry script, migrate a legacy
 * profile, create the folders, install the presentation and write the gateway patch. Only then
 * does it build the node command line and environment, launch the process with a parent pipe and
 * wait for it to answer HTTP. The closing flag is passed to the migration and to the readiness
 * wait.
 */
#include "runtime/config.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "embedded/launch_script.h"
#include "runtime/messages.h"
#include "runtime/migration.h"
#include "runtime/presentation.h"

namespace runtime {
namespace fs = std::filesystem;
using selvan_runtime::Command;
using selvan_runtime::CoreProcess;
using selvan_runtime::Stdio;

namespace {

using namespace std::chrono_literals;

// Both values are handed to wait_until_http_ready in start.
constexpr auto kReadyTimeout = 45s;
constexpr auto kSettleDelay = 1s;

platform::Err<std::string> fail(std::string_view message) { return platform::err(std::string(message)); }

bool folder_exists(const fs::path& path) {
  std::error_code ignored;
  // Any error, such as missing permission, counts as not a folder.
  return fs::is_directory(path, ignored);
}

bool file_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);  // links followed
}

// Candidates are tried in order, and the first regular file wins.
std::optional<fs::path> first_file(std::initializer_list<fs::path> candidates) {
  for (const auto& candidate : candidates)
    if (file_exists(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace

RuntimeConfig RuntimeConfig::from_resources(const fs::path& data_dir, const fs::path& resource_dir,
                                            std::optional<fs::path> legacy_profile, std::optional<fs::path> workspace,
                                            bool production) {
  RuntimeConfig config;
  config.runtime_dir = resource_dir / "runtime";
  if (!production) {
    // The preview override is read from the environment only when production is false.
    if (const char* value = std::getenv("SELVAN_DESKTOP_PREVIEW_RUNTIME")) config.runtime_override = fs::path(value);
  }
  config.data_dir = data_dir;
  config.presentation_dir = resource_dir / "dsh-presentation";
  config.legacy_profile = std::move(legacy_profile);
  // Without a workspace argument, the workspace lives under the data folder.
  config.workspace_dir = workspace ? *workspace : data_dir / "workspace";
  return config;
}

Command node_command(const fs::path& node) {
  Command command(node.string());
  // Each of these names that is set in this process is passed to the child with its current value.
  for (const char* name : {"PATH", "TMPDIR", "TEMP", "TMP", "LANG", "SystemRoot", "WINDIR"}) {
    if (const char* value = std::getenv(name)) command.set_env(name, value);
  }
  return command;
}

platform::Result<selvan_runtime::StartedCore, std::string> RuntimeConfig::start(
    const platform::channel::ClosingFlag& closing, const std::string& key, const std::string& base_url,
    const std::vector<GatewayModel>& models) const {
  // 1. Core kit: the shipped one wins over the override.
  fs::path kit;
  // runtime_dir is used only if it is a directory; the override gets no such check and fails below
  // at canonical if it does not exist.
  if (folder_exists(runtime_dir)) {
    kit = runtime_dir;
  } else if (runtime_override) {
    kit = *runtime_override;
  } else {
    return fail(message::kit_missing);
  }
  std::error_code error;
  // canonical resolves links and fails for a path that does not exist, which gives
  // kit_unreachable.
  kit = fs::canonical(kit, error);
  if (error) return fail(message::kit_unreachable);

  // 2, 3. Node and the DSH entry.
  auto node = first_file({kit / "node/bin/node", kit / "node/node"});
  if (!node) return fail(message::node_missing);
  auto entry = first_file({kit / "dsh" / "node_modules/@deepseek-ai/dsh/lib/bin.js",
                           kit / "node_modules/@deepseek-ai/dsh/lib/bin.js"});
  if (!entry) return fail(message::entry_missing);

  // 4.
  const fs::path home = data_dir / "home";
  const fs::path dsh_home = data_dir / "dsh";

  // 5. The earlier profile moves over once: afterwards the DSH home exists.
  if (legacy_profile && !migrate(*node, *entry, *legacy_profile, dsh_home, closing)) {
    return fail(message::migration_failed);
  }

  // 6. Folders, with the default permissions (before the file-creation mask).
  for (const fs::path& folder : {home, workspace_dir, dsh_home}) {
    // The error_code overload clears error on success, so error reflects only the current folder.
    fs::create_directories(folder, error);
    if (error) return fail(message::folders_failed);
  }

  // 7, 8.
  const fs::path web_profile = dsh_home / "profiles/web";
  if (!install_presentation(presentation_dir, web_profile)) return fail(message::presentation_failed);
  const fs::path patch = dsh_home / "gateway.patch.yml";
  if (!write_gateway_patch(patch, base_url, models)) return fail(message::gateway_patch_failed);

  // 9. The launch script takes the first patch path and removes it before the core reads its
  // own command line (web interface on 127.0.0.1, a port the system chooses, no browser).
  Command command = node_command(*node);
  // HOME and the Windows profile variables all point into data_dir/home, so the core's per-user
  // files stay inside the data folder.
  command.set_env("HOME", home.string());
  command.set_env("USERPROFILE", home.string());
  command.set_env("APPDATA", (home / "AppData/Roaming").string());
  command.set_env("LOCALAPPDATA", (home / "AppData/Local").string());
  command.set_env("DSH_HOME", dsh_home.string());
  command.set_env("DSH_TELEMETRY_DISABLED", "1");
  command.set_env("SELVAN_DESKTOP_PARENT_PIPE", "1");
  command.set_env(api_key_variable, key);
  command.working_dir = workspace_dir.string();
  // The core's standard error output is discarded.
  command.standard_error = Stdio::Null;
  command.arg("--input-type=module").arg("--eval").arg(std::string(embedded::launch_script));
  // The patch path appears twice: once right after the entry, for the launch script, and again as
  // the value of --patch for the core.
  command.arg(entry->string()).arg(patch.string());
  for (const char* a : {"web", "--patch"}) command.arg(a);
  command.arg(patch.string());
  for (const char* a : {"--host", "127.0.0.1", "--port", "0", "--no-open"}) command.arg(a);

  // 10, 11.
  auto process = CoreProcess::start_with_parent_pipe(command);
  if (!process) return fail(message::start_failed);
  auto started = CoreProcess::wait_until_http_ready(std::move(*process), kReadyTimeout, kSettleDelay,
                                                    [&closing] { return closing.is_set_relaxed(); });
  // Start-up errors are turned into a message string by launch_message.
  if (!started) return platform::err(launch_message(started.error()));
  return std::move(*started);
}

}  // namespace runtime
