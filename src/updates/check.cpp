/*
 * Decides whether to offer an update. It fetches the channel's manifest, parses it into a Release,
 * reads the running bundle's build number from its Info.plist, and lets `decide` weigh both
 * against the running version. The macOS and Windows channels differ in path, architecture and
 * file name, and in whether a manifest build number is required or forbidden. Every failure yields
 * no offer, never an error.
 */
#include "updates/check.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/file/file.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "selvan/build_config.h"

namespace updates {

namespace {

namespace json = platform::json;
using platform::semver::Version;

// The path segment under the service origin and the architecture in the manifest name. For
// example, `manifest_url(false)` gives origin + "/desktop/mac/tarn-latest-arm64.json".
struct Channel {
  std::string_view platform_path;
  std::string_view architecture;
};

constexpr Channel kMac{"/desktop/mac", "arm64"};
constexpr Channel kWindows{"/desktop/win", "x64"};

const Channel& channel(bool windows) { return windows ? kWindows : kMac; }

// The deleter lets `unique_ptr` free the parsed plist on every return path.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

// A decimal u32 as Rust's and C's unsigned parsers read it: digits, optionally led by one "+".
std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  // "+57" reads as 57. An empty string, a lone "+", "-1" and " 7" all fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The limit is checked after every digit, so the 64-bit accumulator cannot overflow.
    // "4294967296" fails on its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

std::optional<Release> Release::read(std::string_view body) {
  auto record = json::parse_record(body, {"version", "build"}, json::Unknown::Ignore);
  if (!record) return std::nullopt;
  const std::string version_text = record->required_string("version");
  const auto build = record->optional_u32("build", json::Null::Absent);
  if (!record->finish()) return std::nullopt;
  auto version = Version::parse(version_text);
  // The version text is checked as semver only after the whole record has passed `finish`.
  if (!version) return std::nullopt;
  return Release{std::move(*version), build};
}

std::string service_origin() { return "https://" + std::string(build_config::web_host); }

std::string manifest_url(bool windows) {
  const Channel& c = channel(windows);
  return service_origin() + std::string(c.platform_path) + "/tarn-latest-" + std::string(c.architecture) + ".json";
}

std::optional<std::uint32_t> bundle_build(const std::optional<std::filesystem::path>& executable) {
  if (!executable) return std::nullopt;
  // Two real parent levels: the parent of "/" is no parent.
  const std::filesystem::path macos = executable->parent_path();
  // For "/A.app/Contents/MacOS/app" this yields "/A.app/Contents/Info.plist". A path with no real
  // parent (a bare name or "/") stops here.
  if (macos.empty() || macos == *executable) return std::nullopt;
  const std::filesystem::path contents = macos.parent_path();
  if (contents.empty() || contents == macos) return std::nullopt;
  const std::filesystem::path info = contents / "Info.plist";

  auto bytes = platform::file::read_regular(info, kMaxInfoPlistBytes);
  // An empty file is rejected before the size is narrowed and handed to the parser.
  if (!bytes || bytes->empty()) return std::nullopt;
  static_assert(kMaxInfoPlistBytes <= std::numeric_limits<std::uint32_t>::max());

  plist_t raw = nullptr;
  // The parser's result is not checked. `raw` starts null, so a parse that produces nothing is
  // caught by the null test below.
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &raw);
  std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root.get(), "CFBundleVersion");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(node, &text);
  if (text == nullptr) return std::nullopt;
  const std::string value(text);
  // The library's buffer is freed only after its text has been copied into `value`.
  std::free(text);
  return parse_build_number(value);
}

std::optional<Offer> decide(bool windows, const Version& current, const Release& release,
                            std::optional<std::uint32_t> bundle) {
  const Version& v = release.version;
  // A pre-release or build-metadata version such as "1.4.0-beta.1" is never offered.
  if (!v.pre.empty() || !v.build.empty()) return std::nullopt;
  if (v < current) return std::nullopt;

  const std::string version = v.to_string();  // MAJOR.MINOR.PATCH: no pre-release or metadata here
  std::string label;
  std::string file;
  if (!windows) {
    // A macOS offer needs a nonzero build number.
    if (!release.build || *release.build == 0) return std::nullopt;
    // The same version is a rebuild: offered only over a known, lower bundle build.
    if (v == current && !(bundle && *release.build > *bundle)) return std::nullopt;
    const std::string build = std::to_string(*release.build);
    label = version + " (" + build + ")";
    file = "Selvan-" + version + "-build" + build + "-arm64.dmg";
  } else {
    // A Windows manifest that carries a build number is refused outright. Only a strictly higher
    // version is offered.
    if (release.build) return std::nullopt;
    if (v == current) return std::nullopt;
    label = version;
    file = "Selvan-" + version + "-win-x64.exe";
  }
  // The installer sits under the same channel path as the manifest. An address that fails to parse
  // gives no offer.
  auto url = platform::url::Url::parse(service_origin() + std::string(channel(windows).platform_path) + "/" + file);
  if (!url) return std::nullopt;
  return Offer{std::move(label), std::move(*url)};
}

std::optional<Offer> check(bool windows, const Version& current) {
  return check(windows, current, running_executable());
}

std::optional<Offer> check(bool windows, const Version& current,
                           const std::optional<std::filesystem::path>& executable) {
  auto client = platform::http::Client::update();
  if (!client) return std::nullopt;
  platform::http::Request request;
  request.url = manifest_url(windows);
  auto response = client->send(request);
  // A redirect is an ordinary answer here, and only 200 is a manifest. More than 4096 bytes fail
  // in the client (it reads at most one byte past the limit).
  if (!response || response->status != 200 || response->body.size() > kManifestLimit) return std::nullopt;
  const auto bundle = bundle_build(executable);
  auto release = Release::read(response->body);
  if (!release) return std::nullopt;
  return decide(windows, current, *release, bundle);
}

}  // namespace updates
