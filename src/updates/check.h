// The update check: the service's release manifest against the running version and the build
// number of the application bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/semver/semver.h"
#include "updates/updates.h"

namespace updates {

// The release manifest: {"version": "1.3.2", "build": 57}, or ["1.3.2", 57]. At most 4096 bytes.
struct Release {
  platform::semver::Version version;
  std::optional<std::uint32_t> build;  // null counts as absent

  // Strict: a key twice, a wrong type, an invalid version (a leading "v", leading zeros, white
  // space), or anything but white space after the value makes it unreadable. Other keys are
  // ignored.
  static std::optional<Release> read(std::string_view body);
};

inline constexpr std::size_t kManifestLimit = 4096;

// "https://" and the service's web host: no port, path or trailing "/".
std::string service_origin();
// The manifest address of the macOS channel (`windows` false) or of the Windows channel.
std::string manifest_url(bool windows);

// A bundle's Info.plist is a few kilobytes; a larger file leaves the build unknown.
inline constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

// The build number of the running bundle: "Info.plist" two levels above the executable (from the
// bundle's MacOS folder up to Contents), XML or binary, whose dictionary root has a
// "CFBundleVersion" string of decimal digits, optionally led by "+", that fits in 32 bits.
// Anything else leaves it unknown.
std::optional<std::uint32_t> bundle_build(const std::optional<std::filesystem::path>& executable);

// Steps after the manifest has been read: whether it is an offer for this version and bundle.
std::optional<Offer> decide(bool windows, const platform::semver::Version& current, const Release& release,
                            std::optional<std::uint32_t> bundle_build);

// One request to the manifest address (8 s, no redirects, default proxies, at most 4097 bytes
// read), then `decide`. Every failure gives no offer. Blocking: run it on the blocking pool.
// The bundle build is read from the running executable, or from `executable` when given.
std::optional<Offer> check(bool windows, const platform::semver::Version& current);
std::optional<Offer> check(bool windows, const platform::semver::Version& current,
                           const std::optional<std::filesystem::path>& executable);

}  // namespace updates
