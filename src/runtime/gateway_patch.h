// The gateway patch: the rows the agent core reads (as YAML; written as JSON) to reach the
// language-model gateway through the desktop's plug-ins. The key itself is never written: two
// rows name the environment variable that carries it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace runtime {

// A gateway model: id and display name, in the gateway's order.
using GatewayModel = std::pair<std::string, std::string>;

inline constexpr const char* api_key_variable = "DEEPSEEK_API_KEY";

// Seven rows, compact JSON with every object's keys in byte order.
std::string gateway_patch_text(const std::string& base_url, const std::vector<GatewayModel>& models);

// Written in place (created or truncated); no temporary file. Anything but a regular file in
// its place (a FIFO, a device) is an error at once, never a wait.
platform::Result<void, std::error_code> write_gateway_patch(const std::filesystem::path& path,
                                                            const std::string& base_url,
                                                            const std::vector<GatewayModel>& models);

}  // namespace runtime
