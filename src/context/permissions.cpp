/*
 * Compiles the command list and capability files into allow and deny grants, then answers
 * permission requests from them. build first collects every permission identifier that may be
 * named: the allow- and deny- forms of each listed command, plus the shell's window operations. It
 * then turns each capability into origin rules and stores one grant per named permission and
 * origin, under the command's name, in the allow or deny map. check consults the deny map by
 * origin only, then needs an allow grant whose origin and label both match. Any parse error, bad
 * pattern or unknown permission fails the whole build.
 */
#include "context/permissions.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/url/url.h"

namespace context {
namespace {

// Underscores become hyphens: "retry_core" gives "retry-core".
std::string with_hyphens(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A remote pattern is the scheme "https://", a host and the path "/*"; nothing else compiles.
std::optional<RemotePattern> compile_pattern(std::string_view text) {
  constexpr std::string_view prefix = "https://";
  constexpr std::string_view suffix = "/*";
  if (text.size() <= prefix.size() + suffix.size() || text.substr(0, prefix.size()) != prefix ||
      text.substr(text.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view host = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  // The reparse rejects hosts the URL parser would change. An uppercase host comes back
  // lowercased, and for "a.b:443" the parsed host is "a.b", so neither equals the text.
  auto parsed = platform::url::Url::parse("https://" + std::string(host) + "/");
  // The host must come back from the parser as written: no port, no user, no path of its own.
  if (!parsed || !parsed->host() || *parsed->host() != host || parsed->port() || !parsed->username().empty() ||
      !parsed->password().empty() || parsed->pathname() != "/") {
    return std::nullopt;
  }
  return RemotePattern{"https", std::string(host)};
}

bool origin_matches(const OriginRule& rule, std::string_view url) {
  // Dispatches on the rule's alternative: the local rule checks the application origin, and a
  // remote rule compares the address with its scheme and host.
  return std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, LocalOrigin>) {
          return is_local_origin(url);
        } else {
          return matches(r, url);
        }
      },
      rule);
}

bool grant_matches(const AccessGrant& grant, const platform::shell::PermissionRequest& request) {
  if (!origin_matches(grant.origin, request.frame_url)) {
    return false;
  }
  const auto has = [](const std::vector<std::string>& labels, std::string_view label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  // Either label list is enough: the web view's label or the window's label.
  return has(grant.webviews, request.webview_label) || has(grant.windows, request.window_label);
}

}  // namespace

std::string allow_permission(std::string_view command) { return "allow-" + with_hyphens(command); }
std::string deny_permission(std::string_view command) { return "deny-" + with_hyphens(command); }

bool is_local_origin(std::string_view url) {
  auto parsed = platform::url::Url::parse(url);
  // selvan: is not a special scheme, so its WHATWG origin is opaque; the application origin is
  // recognised by scheme, host and the absence of a port and of credentials instead.
  return parsed && parsed->scheme() == platform::shell::kAppScheme && parsed->host() &&
         *parsed->host() == "localhost" && !parsed->port() && parsed->username().empty() &&
         parsed->password().empty();
}

bool matches(const RemotePattern& pattern, std::string_view url) {
  auto parsed = platform::url::Url::parse(url);
  // The parser drops a port equal to the scheme's default, so "no port" is exactly port 443.
  // Credentials in an address are refused wherever an origin is checked.
  return parsed && parsed->scheme() == pattern.scheme && parsed->host() && *parsed->host() == pattern.host &&
         !parsed->port() && parsed->username().empty() && parsed->password().empty();
}

platform::Result<CommandAccessTable, std::string> CommandAccessTable::build(
    std::string_view commands_json, const std::vector<std::string_view>& capabilities, const Hosts& hosts) {
  // The list must be an object with a commands array; a missing or malformed list fails before any
  // capability is read.
  const auto commands_doc = nlohmann::json::parse(commands_json, nullptr, false);
  if (!commands_doc.is_object() || !commands_doc.contains("commands") || !commands_doc["commands"].is_array()) {
    return platform::err(std::string("command list: not an object with a \"commands\" array"));
  }
  // Every permission identifier that exists: allow-/deny- of each command, and the window
  // operations of the shell.
  std::map<std::string, std::pair<std::string, bool>> known;  // id -> (command, allow)
  for (const auto& command : commands_doc["commands"]) {
    // An empty name is refused along with non-text entries. A repeated name just overwrites its
    // own two entries.
    if (!command.is_string() || command.get<std::string>().empty()) {
      return platform::err(std::string("command list: a name that is not a text"));
    }
    const std::string name = command.get<std::string>();
    known[allow_permission(name)] = {name, true};
    known[deny_permission(name)] = {name, false};
  }
  for (std::string_view op : {platform::shell::kWindowMinimize, platform::shell::kWindowToggleMaximize,
                              platform::shell::kWindowClose, platform::shell::kWindowStartDragging}) {
    // Each window operation is its own identifier and its own command key, and it can only allow.
    known[std::string(op)] = {std::string(op), true};
  }

  CommandAccessTable table;
  for (std::string_view text : capabilities) {
    const auto cap = nlohmann::json::parse(text, nullptr, false);
    // value() gives null for a missing identifier, so absence and a non-text identifier fail
    // alike. The object test runs first because value() on a non-object throws.
    if (!cap.is_object() || !cap.value("identifier", nlohmann::json()).is_string()) {
      return platform::err(std::string("capability: not an object with an identifier"));
    }
    const std::string id = cap["identifier"].get<std::string>();
    // An absent list counts as empty. A present non-array, or any non-text element, fails the
    // capability.
    const auto strings = [&](const char* key, std::vector<std::string>& out) {
      if (!cap.contains(key)) {
        return true;
      }
      if (!cap[key].is_array()) {
        return false;
      }
      for (const auto& v : cap[key]) {
        if (!v.is_string()) {
          return false;
        }
        out.push_back(v.get<std::string>());
      }
      return true;
    };
    std::vector<std::string> webviews, windows, remote, permissions;
    if (!strings("webviews", webviews) || !strings("windows", windows) || !strings("remote", remote) ||
        !strings("permissions", permissions)) {
      return platform::err("capability " + id + ": a list that is not a list of texts");
    }
    if (cap.contains("local") && !cap["local"].is_boolean()) {
      return platform::err("capability " + id + ": \"local\" is not a boolean");
    }
    // A missing "local" key means false.
    const bool local = cap.contains("local") && cap["local"].get<bool>();
    std::vector<OriginRule> origins;
    if (local) {
      origins.emplace_back(LocalOrigin{});
    }
    for (std::string pattern : remote) {
      replace_all(pattern, "{web_host}", hosts.web_host);
      replace_all(pattern, "{cabinet_host}", hosts.cabinet_host);
      auto compiled = compile_pattern(pattern);
      if (!compiled) {
        return platform::err("capability " + id + ": the address pattern " + pattern + " does not compile");
      }
      origins.emplace_back(std::move(*compiled));
    }
    // Grants are multiplied out: two permissions over three origins store six grants. A capability
    // with no origins stores none, yet an unknown permission in it still fails the build.
    for (const std::string& permission : permissions) {
      auto it = known.find(permission);
      if (it == known.end()) {
        return platform::err("capability " + id + ": unknown permission " + permission);
      }
      // Deny grants also copy the label lists, though check ignores them.
      auto& target = it->second.second ? table.allowed_ : table.denied_;
      for (const OriginRule& origin : origins) {
        target[it->second.first].push_back(AccessGrant{origin, webviews, windows});
      }
    }
  }
  return table;
}

bool CommandAccessTable::check(const platform::shell::PermissionRequest& request) const {
  // Sub-frame requests are refused before any table lookup.
  if (!request.main_frame) {
    return false;
  }
  // A denial matches by origin alone; labels play no part in it.
  if (auto it = denied_.find(std::string(request.command)); it != denied_.end()) {
    for (const AccessGrant& grant : it->second) {
      if (origin_matches(grant.origin, request.frame_url)) {
        return false;
      }
    }
  }
  // Deny has already won over allow; a command with no allow grant is refused by default.
  auto it = allowed_.find(std::string(request.command));
  if (it == allowed_.end()) {
    return false;
  }
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const AccessGrant& grant) { return grant_matches(grant, request); });
}

}  // namespace context
