// WHATWG URL Standard: https://url.spec.whatwg.org/
// A parsed absolute URL, its origin and its serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url/origin.h"

namespace platform::url {

class Url {
 public:
  // https://url.spec.whatwg.org/#concept-url-parser: nullopt is failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // https://url.spec.whatwg.org/#concept-url-serializer
  const std::string& href() const;
  // Scheme without the ":", lower case ("https").
  const std::string& scheme() const;
  const std::string& username() const;  // percent-encoded as serialised
  const std::string& password() const;
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); nullopt when the URL has none.
  const std::optional<std::string>& host() const;
  // The port when one is set and differs from the scheme's default.
  std::optional<std::uint16_t> port() const;
  // The explicit port or else the scheme's default (nullopt for schemes without a default).
  std::optional<std::uint16_t> port_or_default() const;
  std::string pathname() const;                   // serialised path
  const std::optional<std::string>& query() const;     // without "?"
  const std::optional<std::string>& fragment() const;  // without "#"
  bool has_opaque_path() const;
  bool is_special() const;

  // https://url.spec.whatwg.org/#concept-url-origin
  Origin origin() const;

  // Setters that keep the URL valid; each re-serialises href.
  void set_query(std::optional<std::string> query);        // percent-encodes as the query state does
  void set_fragment(std::optional<std::string> fragment);  // percent-encodes as the fragment state does
  void set_pathname(std::string_view path);

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class Parser;
  void reserialise();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme: http 80, https 443, ws 80, wss 443, ftp 21.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// https://url.spec.whatwg.org/#concept-urlencoded-parser
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);
// https://url.spec.whatwg.org/#concept-urlencoded-serializer
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);
// https://url.spec.whatwg.org/#percent-decode (bytes; invalid sequences stay as they are)
std::string percent_decode(std::string_view input);

}  // namespace platform::url
