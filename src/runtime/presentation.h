// Copies the Russian presentation files into the agent's web profile before every launch.
#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

#include "platform/result.h"

namespace runtime {

// The presentation files are small scripts and pages; a larger file in either folder is not one.
inline constexpr std::size_t kMaxPresentationFileBytes = 16 << 20;

// Recursive copy that rewrites only files whose bytes differ (so repeated launches touch
// nothing unchanged) and deletes nothing in the target. Links in the source are read through.
platform::Result<void, std::error_code> install_presentation(const std::filesystem::path& source,
                                                             const std::filesystem::path& target);

}  // namespace runtime
