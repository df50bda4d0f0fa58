// The permission table as built from config/: every command and window operation against every
// kind of caller, origin and frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/app_context.h"
#include "context/permissions.h"
#include "selvan/build_config.h"

namespace {

using platform::shell::PermissionRequest;

// Built once and shared by every test here. On failure it records the error and aborts, since
// there is no context to return a reference to.
const context::AppContext& ctx() {
  static const auto built = context::inner(context::ui_assets());
  if (!built) {
    ADD_FAILURE() << built.error();
    std::abort();
  }
  return built.value();
}

// App is the app's own scheme on localhost without a port. PermittedRemote is https on the web or
// cabinet host at the default port, and Other is everything else.
enum class Where { App, PermittedRemote, Other };

struct OriginCase {
  std::string url;
  Where where;
};

// Hosts come from build_config, so the cases follow the configured names. An explicit port 443 and
// upper-case scheme are tolerated. Other ports, http, added subdomains, suffixes and any user part
// are not.
std::vector<OriginCase> origins() {
  const std::string web(build_config::web_host);
  const std::string cab(build_config::cabinet_host);
  return {
      {"selvan://localhost/index.html", Where::App},
      {"selvan://localhost/", Where::App},
      {"selvan://localhost", Where::App},
      {"selvan://localhost:8080/index.html", Where::Other},
      {"selvan://evil/index.html", Where::Other},
      {"https://" + web + "/app", Where::PermittedRemote},
      {"https://" + web + ":443/app", Where::PermittedRemote},
      {"https://" + cab + "/settings?tab=look#top", Where::PermittedRemote},
      {"https://" + cab + ":443/", Where::PermittedRemote},
      {"HTTPS://" + cab + "/", Where::PermittedRemote},
      {"https://" + cab + ":8443/", Where::Other},
      {"https://" + web + ":444/app", Where::Other},
      {"http://" + web + "/app", Where::Other},
      {"http://" + cab + "/app", Where::Other},
      {"https://www." + web + "/app", Where::Other},
      {"https://evil." + cab + "/app", Where::Other},
      {"https://" + cab + ".evil.test/app", Where::Other},
      {"https://user@" + cab + "/app", Where::Other},
      {"https://user:pw@" + web + "/app", Where::Other},
      {"http://127.0.0.1:3000/app", Where::Other},
      {"about:blank", Where::Other},
      {"", Where::Other},
      {"not a url", Where::Other},
  };
}

// The commands granted to the shell web view at the app origin; desktop_sync_appearance is not
// among them.
const std::vector<std::string> kShellCommands = {
    "desktop_check_update", "desktop_dismiss_update", "desktop_open_appearance",
    "desktop_open_update",  "desktop_request_link_code", "desktop_retry_core",
    "desktop_select_tab",   "desktop_sign_in",        "desktop_status",
    "window:minimize",      "window:toggle_maximize", "window:close",
    "window:start_dragging",
};

TEST(PermissionTable, DecidesEveryCommandByLabelOriginAndFrame) {
  std::vector<std::string> commands = kShellCommands;
  // This command is granted only to the server web view, so shell must be refused it.
  commands.push_back("desktop_sync_appearance");
  // Names no grant covers: refused as not allowed, never reaching the dispatcher.
  for (const char* extra : {"desktop_unknown", "Desktop_status", "desktop_status ", "window:maximize",
                            "window:internal_toggle_maximize", "allow-desktop-status", ""}) {
    commands.push_back(extra);
  }
  // Only shell and server ever get a yes; main and the empty label check that no other name does.
  const std::vector<std::string> labels = {"shell", "computer", "server", "main", ""};
  int checked = 0;
  for (const auto& command : commands) {
    for (const auto& label : labels) {
      for (const auto& origin : origins()) {
        for (bool main_frame : {true, false}) {
          const bool shell_command =
              std::find(kShellCommands.begin(), kShellCommands.end(), command) != kShellCommands.end();
          // A request passes only from the main frame. It must then be shell at the app origin
          // with a shell command, or server at a permitted remote origin asking for
          // desktop_sync_appearance.
          const bool expected =
              main_frame && ((label == "shell" && origin.where == Where::App && shell_command) ||
                             (label == "server" && origin.where == Where::PermittedRemote &&
                              command == "desktop_sync_appearance"));
          SCOPED_TRACE(command + " from " + label + " at " + origin.url + (main_frame ? " (main)" : " (sub-frame)"));
          // The third field is held at shell throughout; only the label in the second field
          // varies.
          EXPECT_EQ(ctx().access.check(PermissionRequest{command, label, "shell", origin.url, main_frame}), expected);
          ++checked;
        }
      }
    }
  }
  // 21 commands × 5 labels × 23 origins × 2 frame kinds = 4830 checks.
  EXPECT_GT(checked, 1000);
}

TEST(PermissionTable, GrantsNameWebViewsNeverTheWindow) {
  // Every web view lies in the window "shell": a grant by window label would reach the panes.
  for (const auto& [command, grants] : ctx().access.allowed()) {
    for (const auto& grant : grants) {
      SCOPED_TRACE(command);
      EXPECT_TRUE(grant.windows.empty());
      EXPECT_FALSE(grant.webviews.empty());
    }
  }
  // The shipped configuration has no deny entries at all.
  EXPECT_TRUE(ctx().access.denied().empty());
  // computer sits in the same window but has no grant of its own. So even from the app origin and
  // the main frame, desktop_status stays closed to it.
  EXPECT_FALSE(ctx().access.check(PermissionRequest{"desktop_status", "computer", "shell",
                                                    "selvan://localhost/index.html", true}));
}

TEST(PermissionTable, PermissionIdentifiersFollowTheCommandNames) {
  // allow- or deny- is prefixed and underscores become hyphens.
  EXPECT_EQ(context::allow_permission("desktop_request_link_code"), "allow-desktop-request-link-code");
  EXPECT_EQ(context::deny_permission("desktop_sync_appearance"), "deny-desktop-sync-appearance");
}

struct BuildCase {
  std::string name;
  std::string commands;
  std::string capability;
  bool builds;
};

// Remote patterns must be https on the bare host with a wildcard path. A port, http, a fixed path,
// a user part, an unknown permission, a non-boolean local, a non-object capability or a broken
// command list each make build fail.
TEST(PermissionTable, RefusesToBuildFromBrokenDefinitions) {
  const std::string commands = R"({"commands":["desktop_status","desktop_sync_appearance"]})";
  const std::vector<BuildCase> cases = {
      {"valid", commands,
       R"({"identifier":"c","webviews":["server"],"remote":["https://{cabinet_host}/*"],"permissions":["allow-desktop-sync-appearance"]})",
       true},
      {"pattern with a port", commands,
       R"({"identifier":"c","webviews":["server"],"remote":["https://{cabinet_host}:8443/*"],"permissions":["allow-desktop-sync-appearance"]})",
       false},
      {"pattern over http", commands,
       R"({"identifier":"c","webviews":["server"],"remote":["http://{cabinet_host}/*"],"permissions":["allow-desktop-sync-appearance"]})",
       false},
      {"pattern without a path wildcard", commands,
       R"({"identifier":"c","webviews":["server"],"remote":["https://{cabinet_host}/app"],"permissions":["allow-desktop-sync-appearance"]})",
       false},
      {"pattern with a user", commands,
       R"({"identifier":"c","webviews":["server"],"remote":["https://u@{cabinet_host}/*"],"permissions":["allow-desktop-sync-appearance"]})",
       false},
      {"unknown permission", commands,
       R"({"identifier":"c","webviews":["shell"],"local":true,"permissions":["allow-desktop-fly"]})", false},
      {"local not a boolean", commands,
       R"({"identifier":"c","webviews":["shell"],"local":"yes","permissions":["allow-desktop-status"]})", false},
      {"capability not an object", commands, R"([1,2])", false},
      {"command list broken", R"({"commands":[1]})", R"({"identifier":"c"})", false},
      {"command list not JSON", R"({"commands":)", R"({"identifier":"c"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case supplies one capability and the same test host pair.
    auto table = context::CommandAccessTable::build(c.commands, {c.capability}, {"web.test", "cab.test"});
    EXPECT_EQ(table.ok(), c.builds) << (table.ok() ? "" : table.error());
  }
}

// The deny grant names a web view that never asks, yet it still blocks shell. A denial applies by
// origin whatever label it lists, and it outweighs the allow.
TEST(PermissionTable, DenialMatchesByOriginWhateverTheLabel) {
  auto table = context::CommandAccessTable::build(
      R"({"commands":["desktop_status"]})",
      {R"({"identifier":"a","webviews":["shell"],"local":true,"permissions":["allow-desktop-status"]})",
       R"({"identifier":"d","webviews":["nobody"],"local":true,"permissions":["deny-desktop-status"]})"},
      {"web.test", "cab.test"});
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_FALSE(table->check(PermissionRequest{"desktop_status", "shell", "shell", "selvan://localhost/", true}));
}

}  // namespace
