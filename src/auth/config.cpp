/*
 * Builds and checks the sign-in configuration. Text checks (UTF-8 decoding, Unicode white space
 * trimming, the e-mail syntax and the legacy device id) feed AuthConfig::create, which accepts
 * only a few address shapes, picks the AuthKind from scheme, host, port and path, and rebuilds the
 * address as origin plus the kind's base path. from_launch uses either the fixed production
 * address or, otherwise, environment variables or preview-auth.json read through LocalPilot::read,
 * and hands them to create. The address helpers resolve fixed relative paths against that
 * normalised base, so they rely on the trailing "/" that create puts on it.
 */
#include "auth/config.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "platform/file/file.h"
#include "selvan/build_config.h"

namespace auth {

namespace json = platform::json;
using platform::url::Url;

namespace {

// Each base path must end in "/": path_is drops the last byte to get the form without the slash,
// and resolve appends relative names under the base instead of replacing its last segment.
constexpr std::string_view kLabBase = "/lab/native-api/";
constexpr std::string_view kPreviewOwnerBase = "/preview-owner/";
constexpr std::string_view kDesktopAuthBase = "/desktop-auth/";

// Decodes one UTF-8 sequence at `i`; nullopt when it is not valid (RFC 3629 §4: no overlong
// forms, no surrogates, nothing above U+10FFFF).
std::optional<std::uint32_t> decode(std::string_view s, std::size_t& i) {
  // The caller keeps i below s.size(); on every failure i is left unchanged.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The lead byte sets the sequence length and its payload bits; a lone continuation byte (0x80 to
  // 0xBF) and 0xF8 to 0xFF match no branch and are refused.
  int len;
  std::uint32_t cp;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused before any continuation byte is read.
  if (i + len > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length: for example C0 80 decodes to 0, below 0x80, so this overlong form is
  // refused; slots 0 and 1 are never used.
  static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

// Unicode's White_Space property (PropList.txt).
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// Empty text counts as valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!decode(text, i)) return false;
  }
  return true;
}

// For "  a b  ", begin becomes 2 and end 5, giving "a b"; begin starts at text.size() to mean that
// no content has been seen yet.
std::string trim_white_space(std::string_view text) {
  // Code point boundaries of the text; invalid bytes count as non-space characters.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    auto cp = decode(text, i);
    // decode does not move i on failure, so the bad byte is stepped over by hand and kept as
    // content.
    if (!cp) i = at + 1;
    if (!cp || !is_white_space(*cp)) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  // Covers empty text and text made only of white space: begin stays at size and end stays 0.
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

// The 254 limit counts bytes after trimming, and "@" is searched bytewise. Bytes that are not
// valid UTF-8 are skipped rather than refused, while inner white space such as "a b@c" fails.
bool valid_email(std::string_view text) {
  std::string trimmed = trim_white_space(text);
  if (trimmed.size() > 254) return false;
  auto at = trimmed.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == trimmed.size()) return false;
  if (trimmed.find('@', at + 1) != std::string::npos) return false;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    std::size_t before = i;
    auto cp = decode(trimmed, i);
    if (!cp) {
      i = before + 1;
      continue;
    }
    if (is_white_space(*cp)) return false;
  }
  return true;
}

// Counts and checks bytes, so any non-ASCII byte fails.
bool valid_legacy_device_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

// The switch names every enumerator; the trailing return is reached only by a value outside the
// enum.
std::string_view base_path(AuthKind kind) {
  switch (kind) {
    case AuthKind::Lab:
      return kLabBase;
    case AuthKind::PreviewOwner:
      return kPreviewOwnerBase;
    case AuthKind::DesktopAuth:
      return kDesktopAuthBase;
  }
  return kDesktopAuthBase;
}

// ---- Provider ----

std::string_view provider_name(Provider provider) {
  switch (provider) {
    case Provider::Yandex:
      return "yandex";
    case Provider::Vk:
      return "vk";
    case Provider::Mail:
      return "mail";
  }
  return "yandex";
}

std::optional<Provider> provider_from_name(std::string_view name) {
  if (name == "yandex") return Provider::Yandex;
  if (name == "vk") return Provider::Vk;
  if (name == "mail") return Provider::Mail;
  return std::nullopt;
}

// {"vk": null} gives Vk; {"vk": 1}, {} or an object with two keys gives nullopt.
std::optional<Provider> provider_from_json(const json::Value& value) {
  if (value.is_string()) return provider_from_name(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return provider_from_name(value.begin().key());
  }
  return std::nullopt;
}

json::Value provider_to_json(Provider provider) { return std::string(provider_name(provider)); }

// ---- LocalPilot ----

std::optional<LocalPilot> LocalPilot::read(std::string_view text) {
  // Unparsable text gives nullopt straight away.
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  // The array form may leave out its last value, yandex_browser.
  if (value->is_array() && value->size() == 3) value->push_back(false);
  // Unknown keys are refused.
  auto reader = json::Reader::record(std::move(*value), {"url", "owner_email", "profile", "yandex_browser"},
                                     json::Unknown::Refuse);
  if (!reader) return std::nullopt;
  LocalPilot pilot;
  pilot.url = reader->required_string("url");
  pilot.owner_email = reader->optional_string("owner_email");
  auto profile = reader->optional_value("profile");
  // An absent value means false.
  pilot.yandex_browser = reader->optional_bool("yandex_browser", json::Null::Refuse).value_or(false);
  // profile is kept as a raw value and becomes a Provider only after finish succeeds; null or
  // absent leaves it unset, but a name that is no provider refuses the whole file.
  if (!reader->finish()) return std::nullopt;
  if (profile && !profile->is_null()) {
    pilot.profile = provider_from_json(*profile);
    if (!pilot.profile) return std::nullopt;
  }
  return pilot;
}

// The returned lambda reads the environment afresh at each call and copies the value out.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// ---- AuthConfig ----

std::optional<AuthConfig> AuthConfig::create(std::string_view address,
                                              std::optional<std::string_view> owner_email) {
  auto parsed = Url::parse(address);
  if (!parsed) return std::nullopt;
  const Url& u = *parsed;
  // Any user name, password, query or fragment refuses the address, even before the host is looked
  // at.
  if (!u.username().empty() || !u.password().empty() || u.query() || u.fragment()) return std::nullopt;
  if (!u.host()) return std::nullopt;
  const std::string& host = *u.host();
  const std::string path = u.pathname();
  // Accepts the base with or without its final slash, for example "/lab/native-api/" or
  // "/lab/native-api".
  auto path_is = [&](std::string_view base) {
    std::string_view without = base.substr(0, base.size() - 1);
    return path == base || path == without;
  };
  // port_or_default lets both an unwritten port and a written 443 pass.
  const bool https_443 = u.scheme() == "https" && u.port_or_default() == 443;

  AuthKind kind;
  if (u.scheme() == "http" && host == "127.0.0.1" && u.port() && *u.port() != 0 && path_is(kLabBase)) {
    // The parser drops a written 80, so an explicit port here is never the default.
    kind = AuthKind::Lab;
  } else if (https_443 && host == build_config::auth_host && path_is(kLabBase)) {
    kind = AuthKind::Lab;
  } else if (https_443 && host == build_config::web_host && path_is(kDesktopAuthBase)) {
    kind = AuthKind::DesktopAuth;
  } else if (https_443 && host == build_config::web_host && path_is(kPreviewOwnerBase)) {
    kind = AuthKind::PreviewOwner;
  } else {
    return std::nullopt;
  }

  // DesktopAuth refuses any owner e-mail, even an empty one; PreviewOwner needs one that passes
  // valid_email and keeps it trimmed.
  std::optional<std::string> owner;
  switch (kind) {
    case AuthKind::Lab:
      break;  // ignored and not kept
    case AuthKind::DesktopAuth:
      if (owner_email) return std::nullopt;
      break;
    case AuthKind::PreviewOwner:
      if (!owner_email || !valid_email(*owner_email)) return std::nullopt;
      owner = trim_white_space(*owner_email);
      break;
  }

  // Rebuilding from the origin drops everything but scheme, host and port and adds the trailing
  // slash, so "/desktop-auth" comes out as "/desktop-auth/".
  auto normalised = Url::parse(u.origin().serialize() + std::string(base_path(kind)));
  if (!normalised) return std::nullopt;
  // Aggregate order follows the fields in config.h: url, owner_email, legacy_device_id,
  // yandex_browser, kind, profile; from_launch fills the later ones.
  return AuthConfig{*normalised, std::move(owner), std::nullopt, false, kind, std::nullopt};
}

std::optional<AuthConfig> AuthConfig::from_launch(const std::filesystem::path& data_dir,
                                                  bool production,
                                                  std::optional<std::string> legacy_device_id,
                                                  const EnvLookup& env) {
  // The production build reads neither environment nor file; a legacy id that fails its rule is
  // dropped without failing the launch.
  if (production) {
    auto config = create("https://" + std::string(build_config::web_host) + std::string(kDesktopAuthBase),
                         std::nullopt);
    if (!config) return std::nullopt;
    if (legacy_device_id && valid_legacy_device_id(*legacy_device_id)) {
      config->legacy_device_id = std::move(legacy_device_id);
    }
    return config;
  }

  std::string address;
  std::optional<std::string> owner;
  std::optional<Provider> profile;
  bool yandex_browser = false;
  // The environment variable wins over the file. A URL that is not UTF-8 fails the launch, while a
  // non-UTF-8 owner e-mail is dropped, which then makes create refuse a PreviewOwner address; an
  // unknown profile name leaves profile unset.
  if (auto from_env = env("SELVAN_DESKTOP_PREVIEW_AUTH_URL")) {
    if (!valid_utf8(*from_env)) return std::nullopt;
    address = std::move(*from_env);
    if (auto e = env("SELVAN_DESKTOP_PREVIEW_OWNER_EMAIL"); e && valid_utf8(*e)) owner = std::move(*e);
    if (auto p = env("SELVAN_DESKTOP_PREVIEW_AUTH_PROFILE")) profile = provider_from_name(*p);
  } else {
    // A file that is missing, not a regular file or over kMaxLocalPilotBytes gives nullopt.
    auto text = platform::file::read_regular(data_dir / "preview-auth.json", kMaxLocalPilotBytes);
    if (!text) return std::nullopt;
    auto pilot = LocalPilot::read(*text);
    if (!pilot) return std::nullopt;
    address = std::move(pilot->url);
    owner = std::move(pilot->owner_email);
    profile = pilot->profile;
    yandex_browser = pilot->yandex_browser;
  }

  auto config = create(address, owner ? std::optional<std::string_view>(*owner) : std::nullopt);
  if (!config) return std::nullopt;
  // The environment is read only when the file did not already ask for it, and only the exact
  // value "yandex" counts.
  if (!yandex_browser) yandex_browser = env("SELVAN_DESKTOP_PREVIEW_BROWSER") == std::optional<std::string>("yandex");
  config->yandex_browser = yandex_browser;
  config->profile = profile;
  return config;
}

// Parses relative against the base url, so a relative path lands under the base path.
Url AuthConfig::resolve(std::string_view relative) const {
  auto resolved = Url::parse(relative, &url);
  assert(resolved && "fixed relative API path");
  // assert disappears under NDEBUG, so the abort keeps release builds from going on with no
  // address.
  if (!resolved) std::abort();  // fixed relative API path
  return *resolved;
}

Url AuthConfig::native_url(std::string_view name) const {
  // For Lab the call sits under the base path, for example
  // ".../lab/native-api/api/auth/center/native/start"; the other kinds resolve the bare name under
  // their base path.
  if (kind == AuthKind::Lab) return resolve("api/auth/center/native/" + std::string(name));
  return resolve(name);
}

Url AuthConfig::desktop_url(std::string_view name) const {
  if (kind == AuthKind::Lab) return resolve("api/desktop/" + std::string(name));
  // The leading "/" resolves from the host root, so the base path is dropped: "/api/desktop/renew"
  // on the web host.
  return resolve("/api/desktop/" + std::string(name));
}

Url AuthConfig::account_url() const {
  return resolve(kind == AuthKind::Lab ? "api/auth/center/account" : "account");
}

bool AuthConfig::link_enabled() const {
  if (kind != AuthKind::Lab) return false;
  // Reads the process environment directly rather than through an EnvLookup.
  const char* v = std::getenv("SELVAN_DESKTOP_PREVIEW_AUTH_LINK");
  return v && std::string_view(v) == "1";
}

}  // namespace auth
