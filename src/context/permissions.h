// The command permission table: which web view, on which origin, may call which page command or
// window operation. Built once from the command list and the enabled capabilities of config/;
// read-only afterwards, from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/shell/shell.h"

namespace context {

// The application origin selvan://localhost, where the embedded page files are served.
struct LocalOrigin {
  bool operator==(const LocalOrigin&) const = default;
};

// A remote address pattern "https://<host>/*": scheme https, exactly that host, the default port,
// any path, query and fragment.
struct RemotePattern {
  std::string scheme;
  std::string host;
  bool operator==(const RemotePattern&) const = default;
};

using OriginRule = std::variant<LocalOrigin, RemotePattern>;

struct AccessGrant {
  OriginRule origin;
  std::vector<std::string> webviews;  // labels that may call
  std::vector<std::string> windows;   // window labels that may call (none are granted by label)
};

// The hosts a capability's remote patterns name as {web_host} and {cabinet_host}.
struct Hosts {
  std::string web_host;
  std::string cabinet_host;
};

class CommandAccessTable {
 public:
  // commands_json: {"commands": ["desktop_status", ...]};
  // capabilities: the enabled capability files' texts, each
  //   {"identifier", "webviews": [...], "local": bool, "remote": ["https://{web_host}/*", ...],
  //    "permissions": ["allow-desktop-status", "window:close", ...]}.
  // A pattern that does not compile or a permission nobody declares fails the build.
  static platform::Result<CommandAccessTable, std::string> build(std::string_view commands_json,
                                                                const std::vector<std::string_view>& capabilities,
                                                                const Hosts& hosts);

  // True when some grant of the command matches the caller. Sub-frame calls are refused: a frame
  // inside a page must not speak for the page that holds it.
  bool check(const platform::shell::PermissionRequest& request) const;

  const std::map<std::string, std::vector<AccessGrant>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<AccessGrant>>& denied() const { return denied_; }

 private:
  std::map<std::string, std::vector<AccessGrant>> allowed_;
  std::map<std::string, std::vector<AccessGrant>> denied_;
};

// "desktop_select_tab" -> "allow-desktop-select-tab".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// Whether an address lies on the application origin, and whether it matches a remote pattern.
bool is_local_origin(std::string_view url);
bool matches(const RemotePattern& pattern, std::string_view url);

}  // namespace context
