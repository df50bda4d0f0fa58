// The application context: the built-in, read-only description of the application, built once at
// start from the configuration of config/ (embedded at build time) and never changed afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/assets.h"
#include "context/permissions.h"
#include "platform/result.h"
#include "platform/semver/semver.h"
#include "platform/shell/shell.h"

namespace context {

// The product name shown as the window title, in the menu and in messages.
inline constexpr std::string_view kProductName = "Сельван";
inline constexpr std::string_view kProductionIdentifier = "ru.selvan.desktop";

using SemanticVersion = platform::semver::Version;

// The configured version as a semantic version (semver.org §2); nullopt when it is not one.
std::optional<SemanticVersion> parse_version(std::string_view text);

struct ProductConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // the build's identifier (build configuration), not the file's
  std::vector<platform::shell::MainWindowSpec> windows;
  std::string security_policy;
  std::vector<std::string> capabilities;
  bool global_api = true;
  std::string frontend_dist;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  ProductConfig config;
  PackageInfo package;
  CommandAccessTable access;
  AssetStore assets;
  std::span<const std::uint8_t> icon_rgba;  // 256 x 256, 8-bit RGBA rows
  bool global_api = true;

  bool is_production() const { return config.identifier == kProductionIdentifier; }
  const platform::shell::MainWindowSpec& main_window() const { return config.windows.front(); }
};

// The texts the context is built from; `embedded()` gives those of config/ as compiled in.
struct ConfigSources {
  std::string_view product;
  std::string_view commands;
  std::vector<std::string_view> capabilities;  // every capability file; the product enables some
  std::string identifier;
  Hosts hosts;
};
ConfigSources embedded_sources();

// Builds the context: the record, the parsed version, the permission table, the icon and the page
// files. Fails with one line of text when the version or a pattern does not compile.
platform::Result<AppContext, std::string> inner(AssetTable assets, const ConfigSources& sources);
platform::Result<AppContext, std::string> inner(AssetTable assets);

// The table of the ui/ files compiled into the program.
AssetTable ui_assets();

// Runs `work` on a new thread with an 8 MiB stack and waits for it. An error (errno of
// pthread_create or pthread_attr_setstacksize) when the thread cannot be made.
platform::Result<void, int> run_on_large_stack(const std::function<void()>& work);

}  // namespace context
