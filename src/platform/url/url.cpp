/*
 * Url stores each component in its own field and keeps href_ as their serialisation. The parsing
 * factories and the query, fragment and path setters all go through Parser, while reserialise
 * rebuilds href_ from the fields. Each setter clears its component and runs the parser from the
 * matching override state on this URL, but removing a query or fragment only resets the field and
 * reserialises. The origin and port helpers work from the scheme alone or, for blob:, from a
 * second parse.
 */
#include "platform/url/url.h"

#include "platform/url/parser.h"

namespace platform::url {

std::optional<Url> Url::parse(std::string_view input, const Url* base) { return Parser::parse(input, base); }

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  // The base string is parsed with no base of its own, and if that fails the whole call fails
  // before input is looked at.
  const auto parsed_base = Parser::parse(base, nullptr);
  if (!parsed_base) return std::nullopt;
  return Parser::parse(input, &*parsed_base);
}

const std::string& Url::href() const { return href_; }
const std::string& Url::scheme() const { return scheme_; }
const std::string& Url::username() const { return username_; }
const std::string& Url::password() const { return password_; }
const std::optional<std::string>& Url::host() const { return host_; }
std::optional<std::uint16_t> Url::port() const { return port_; }

std::optional<std::uint16_t> Url::port_or_default() const {
  // An explicit port wins; "https" with no port gives 443, and a scheme that default_port does not
  // know gives nullopt.
  if (port_) return port_;
  return default_port(scheme_);
}

// https://url.spec.whatwg.org/#url-path-serializer
std::string Url::pathname() const {
  // An opaque path is kept in the first element of path_ and written without any '/'.
  if (opaque_path_) return path_.empty() ? std::string() : path_.front();
  std::string out;
  // Each segment gets a leading '/': ["a", ""] gives "/a/", and an empty path gives "".
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

const std::optional<std::string>& Url::query() const { return query_; }
const std::optional<std::string>& Url::fragment() const { return fragment_; }
bool Url::has_opaque_path() const { return opaque_path_; }

bool Url::is_special() const {
  return scheme_ == "ftp" || scheme_ == "file" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
         scheme_ == "wss";
}

// https://url.spec.whatwg.org/#concept-url-origin
Origin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob: URL names the document that created it by that document's URL; only an http(s)
    // URL there gives a tuple origin, anything else is opaque.
    const auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin::opaque();
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    // A URL of these schemes with no host gets an empty host string in its tuple.
    return Origin::tuple(scheme_, host_.value_or(std::string()), port_);
  }
  // file: origins are left to the implementation; we keep them opaque, like every other scheme.
  return Origin::opaque();
}

void Url::set_query(std::optional<std::string> query) {
  // Only nullopt removes the query; an empty string is a separate case and still runs the parser.
  if (!query) {
    query_.reset();
    reserialise();
    return;
  }
  query_ = std::string();
  Parser::parse_into(*this, *query, Parser::Override::Query);
}

void Url::set_fragment(std::optional<std::string> fragment) {
  if (!fragment) {
    fragment_.reset();
    reserialise();
    return;
  }
  fragment_ = std::string();
  Parser::parse_into(*this, *fragment, Parser::Override::Fragment);
}

// https://url.spec.whatwg.org/#dom-url-pathname
void Url::set_pathname(std::string_view path) {
  // A URL with an opaque path ignores this setter and stays as it was.
  if (opaque_path_) return;
  // The old segments are dropped first so that the parser builds the new path from nothing.
  path_.clear();
  Parser::parse_into(*this, path, Parser::Override::PathStart);
}

// https://url.spec.whatwg.org/#concept-url-serializer
void Url::reserialise() {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    // Credentials are written only when either one is non-empty, and the ':' only when there is a
    // password: user "u" with no password gives "u@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  }
  // Without a host, a path beginning with an empty segment would read back as an authority.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_.front().empty()) out += "/.";
  out += pathname();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  // href_ is replaced only here, so a field changed outside the parser needs this call before
  // href() agrees with it.
  href_ = std::move(out);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace platform::url
