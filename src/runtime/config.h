// Prepares and starts the agent core: finds Node.js and the DSH package in the core kit,
// migrates an earlier profile once, creates the agent's folders, installs the Russian
// presentation files, writes the gateway patch and starts Node.js with the launch script in a
// cleared environment that carries the gateway key; then waits until the core answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/command.h"
#include "lib/core_process.h"
#include "platform/channel/closing_flag.h"
#include "platform/result.h"
#include "runtime/gateway_patch.h"

namespace runtime {

struct RuntimeConfig {
  std::filesystem::path runtime_dir;                     // <resources>/runtime, the kit shipped with the app
  std::optional<std::filesystem::path> runtime_override; // SELVAN_DESKTOP_PREVIEW_RUNTIME, test builds only
  std::filesystem::path data_dir;                        // the agent state directory
  std::filesystem::path presentation_dir;                // <resources>/dsh-presentation
  std::optional<std::filesystem::path> legacy_profile;   // an earlier agent profile to migrate from
  std::filesystem::path workspace_dir;                   // the core's working directory

  // Touches no file. The override is read (any value, empty too) only when not production.
  static RuntimeConfig from_resources(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                                      std::optional<std::filesystem::path> legacy_profile,
                                      std::optional<std::filesystem::path> workspace, bool production);

  // One launch, blocking for up to about 45 seconds after the child starts. The result is the
  // running core with its report, or one Russian sentence. Takes the gateway's key, base
  // address and models (id, name).
  platform::Result<selvan_runtime::StartedCore, std::string> start(const platform::channel::ClosingFlag& closing,
                                                                   const std::string& key,
                                                                   const std::string& base_url,
                                                                   const std::vector<GatewayModel>& models) const;
};

// A command for the node program whose environment holds only PATH, TMPDIR, TEMP, TMP, LANG,
// SystemRoot and WINDIR, each copied from the application when it has it.
selvan_runtime::Command node_command(const std::filesystem::path& node);

}  // namespace runtime
