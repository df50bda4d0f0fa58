// Carrying an earlier agent profile into a new DSH home: the migration script run under a lock of
// the folder that holds the DSH home and the script's staging folders.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/channel/closing_flag.h"

namespace runtime {

// The prefix of the staging folders the migration script makes beside the DSH home.
inline constexpr std::string_view kStagingPrefix = ".dsh-migration-";

// Runs the migration script with Node.js (`node`, the DSH `entry`) from `legacy_profile` into
// `dsh_home`, unless the DSH home exists. One migration at a time per folder: the folder that
// holds the DSH home is locked (flock) before anything else, and the lock goes with the script,
// so it lasts as long as the migration even when the application ends first. Under the lock the
// staging folders of earlier migrations, which ended without clearing them (a logout, a kill, a
// power loss), are removed; with the DSH home made already, too, when nobody holds the lock. A
// closing application stops waiting for the lock. True when the DSH home was there already or
// the script succeeded; false on any failure.
bool migrate(const std::filesystem::path& node, const std::filesystem::path& entry,
             const std::filesystem::path& legacy_profile, const std::filesystem::path& dsh_home,
             const platform::channel::ClosingFlag& closing);

}  // namespace runtime
