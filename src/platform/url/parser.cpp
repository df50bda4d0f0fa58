/*
 * Implements the WHATWG URL parsing state machine over UTF-8 bytes. parse cleans and trims the
 * input, then runs from SchemeStart against an optional base. parse_into runs on an existing Url
 * from the path, query or fragment state. Both call reserialise only after run returns. run keeps
 * one buffer and three flags across states and writes the Url's fields directly. Each pass reads
 * the byte at pointer and then advances. A state that hands the current byte on to the next state
 * first steps pointer back by one, so that byte is read again.
 */
#include "platform/url/parser.h"

#include <cstddef>
#include <string>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/url/host.h"
#include "platform/url/percent_encoding.h"
#include "platform/url/unicode.h"

namespace platform::url {

using platform::text::equal_ignoring_ascii_case;

enum class Parser::State : int {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

namespace {

// at() returns this for any position outside the input, including -1 after a restart.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// An ASCII-only mapping, so scheme lower-casing does not depend on the process locale.
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot(std::string_view s) { return s == "." || equal_ignoring_ascii_case(s, "%2e"); }

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot(std::string_view s) {
  // "%2E%2e" matches too, since the comparison ignores ASCII case.
  return s == ".." || equal_ignoring_ascii_case(s, ".%2e") || equal_ignoring_ascii_case(s, "%2e.") ||
         equal_ignoring_ascii_case(s, "%2e%2e");
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) {
  // Both "c:" and "c|" count; only the ':' form is normalised.
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) {
  // "c:/x", "c:" and "c:#x" qualify, but "c:x" does not.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

// https://url.spec.whatwg.org/#c0-control-or-space
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The standard's input is already a string of scalar values, so bytes that are not UTF-8 are
// replaced first: a tab inside a broken sequence must not join its halves into a character.
std::string preprocess(std::string_view bytes, bool trim) {
  const std::string valid = to_valid_utf8(bytes);
  std::string_view input = valid;
  if (trim) {
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  }
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void shorten_path(const std::string& scheme, std::vector<std::string>& path) {
  if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

void percent_encode_into(std::string& out, std::string_view input, EncodeSet set) {
  for (const char c : input) append_percent_encoded(out, static_cast<unsigned char>(c), set);
}

}  // namespace

std::optional<Url> Parser::parse(std::string_view input, const Url* base) {
  Url url;
  // On failure nothing is reserialised and nullopt is returned.
  if (!run(url, base, preprocess(input, true), State::SchemeStart, Override::None)) return std::nullopt;
  url.reserialise();
  return url;
}

void Parser::parse_into(Url& url, std::string_view input, Override state_override) {
  State state = State::PathStart;
  switch (state_override) {
    case Override::None:
    case Override::PathStart:
      state = State::PathStart;
      break;
    case Override::Query:
      state = State::Query;
      break;
    case Override::Fragment:
      state = State::Fragment;
      break;
  }
  // Starting in the path, query or fragment state nothing can fail: every input is encoded.
  const bool ok = run(url, nullptr, preprocess(input, false), state, state_override);
  (void)ok;
  url.reserialise();
}

// The machine runs over UTF-8 bytes rather than code points: every byte of a multi-byte sequence
// is above 0x7E and so in every percent-encode set, and none is a delimiter, so encoding byte by
// byte gives the standard's result, and the host parser decodes the same UTF-8 it was given.
bool Parser::run(Url& url, const Url* base, std::string_view input, State state, Override state_override) {
  // With an override, '?' and '#' are not delimiters in the path states and '#' is not one in the
  // query, so they are encoded as data.
  const bool has_override = state_override != Override::None;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::ptrdiff_t pointer = 0;

  const auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  // Returns the bytes after the current one, or empty at or past the last byte.
  const auto remaining = [&]() -> std::string_view {
    return pointer + 1 < size ? input.substr(static_cast<std::size_t>(pointer + 1)) : std::string_view{};
  };
  // The scheme is read again on each call, because the Relative and File states set it during the
  // run.
  const auto special = [&]() { return is_special_scheme(url.scheme_); };

  while (true) {
    const int c = at(pointer);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // pointer becomes -1 and the increment at the loop's end brings it back to 0, so
          // NoScheme sees the first byte.
          --pointer;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          url.scheme_ = buffer;
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special() && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            url.opaque_path_ = true;
            url.path_ = {std::string()};
            state = State::OpaquePath;
          }
        } else {
          // No scheme after all: start over from the first byte.
          buffer.clear();
          state = State::NoScheme;
          // -1 plus the loop's increment restarts at byte 0, so "a b:c" is parsed as a relative
          // reference.
          pointer = -1;
        }
        break;

      case State::NoScheme:
        // Without a base, or with an opaque-path base, only a fragment-only reference succeeds:
        // "#x" against "mailto:a" gives "mailto:a#x".
        if (base == nullptr || (base->opaque_path_ && c != '#')) return false;
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --pointer;
        } else {
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        // c is the first byte of the reference here. "?q" keeps the base path and replaces the
        // query, while "x" drops the base's last segment and then parses "x".
        url.scheme_ = base->scheme_;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            // A new path does not inherit the base's query.
            url.query_.reset();
            shorten_path(url.scheme_, url.path_);
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Special schemes reach the authority even without slashes: "http:h" against a non-http
        // base has host "h".
        if (c == '/' && remaining().starts_with('/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A later '@' shows that the earlier one was part of the userinfo, so it is restored as
          // "%40" in front of the text since then.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            // Only the first ':' of the whole userinfo starts the password; later colons are
            // encoded into it.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password_ : url.username_,
                                   static_cast<unsigned char>(b), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          // Moving back by the buffer length plus one makes the Host state re-read the buffered
          // text from its first byte.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // A ':' inside brackets belongs to an IPv6 address, not the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          auto host = parse_host(buffer, !special());
          if (!host) return false;
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer;
          if (special() && buffer.empty()) return false;
          auto host = parse_host(buffer, !special());
          if (!host) return false;
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            // Leading zeros are allowed ("http://h:0080/"), so the value is bounded, not the length.
            std::uint32_t value = 0;
            for (const char digit : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(digit - '0');
              // Checking at every digit keeps the value below 65535 * 10 + 9, so it cannot
              // overflow.
              if (value > 65535) return false;
            }
            const auto port = static_cast<std::uint16_t>(value);
            // A port equal to default_port(scheme) is stored as nullopt.
            url.port_ = port == default_port(url.scheme_) ? std::nullopt : std::optional(port);
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          // Any other byte in the port, as in "h:8a", fails.
          return false;
        }
        break;

      case State::File:
        url.scheme_ = "file";
        // A file URL always gets a host, empty if nothing else sets it.
        url.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // "C:/x" against a file base replaces the whole base path; any other path drops the
            // base's last segment.
            if (!starts_with_windows_drive_letter(input.substr(static_cast<std::size_t>(pointer)))) {
              shorten_path(url.scheme_, url.path_);
            } else {
              url.path_.clear();
            }
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            const std::string_view rest =
                pointer < size ? input.substr(static_cast<std::size_t>(pointer)) : std::string_view{};
            if (!starts_with_windows_drive_letter(rest) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // A drive letter where the host would be: it is kept in buffer and becomes the
            // first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return false;
            // "localhost" is stored as an empty host.
            if (*host == "localhost") host = std::string();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          // A special path's leading slash or backslash is consumed here; any other byte is read
          // again by Path.
          if (c != '/' && c != '\\') --pointer;
        } else if (!has_override && c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (!has_override && c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer;
        } else if (has_override && !url.host_) {
          url.path_.emplace_back();
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || (!has_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          // "/a/b/.." yields segments [a, ""], serialised "/a/"; a trailing ".." or "." leaves an
          // empty last segment.
          if (is_double_dot(buffer)) {
            shorten_path(url.scheme_, url.path_);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          }
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded as they arrive, and '.' passes unencoded, so the dot tests above see
          // both "." and "%2e" forms.
          append_percent_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded, so that removing them later
          // cannot leave a trailing space that a re-parse would strip.
          const std::string_view rest = remaining();
          if (rest.starts_with('?') || rest.starts_with('#')) {
            // For "foo:a ?q" the path becomes "a%20".
            url.path_[0] += "%20";
          } else {
            url.path_[0].push_back(' ');
          }
        } else if (c != kEof) {
          append_percent_encoded(url.path_[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // The query is buffered until '#' or the end, then encoded in one pass, with the stricter
        // SpecialQuery set for special schemes.
        if ((!has_override && c == '#') || c == kEof) {
          // query_ may still be unset when the run began through the Query override.
          if (!url.query_) url.query_ = std::string();
          percent_encode_into(*url.query_, buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          // fragment_ may still be unset when the run began through the Fragment override.
          if (!url.fragment_) url.fragment_ = std::string();
          append_percent_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        }
        break;
    }
    if (pointer >= size) break;
    ++pointer;
  }
  return true;
}

}  // namespace platform::url
