// The recording fake that unit tests of the desktop code stand on: it records in order, fails on
// request, and runs page calls through the permission check before the handler.
#include <gtest/gtest.h>

#include "support/fake_shell/fake_shell.h"

namespace {

using namespace fake_shell;

// fail_once makes only the next "navigate" on the "server" pane fail; the identical second call
// succeeds.
TEST(FakeShell, RecordsOperationsInOrderAndFailsTheOneAskedFor) {
  FakeApplication app;
  auto window = app.add_window("shell");
  WebViewSpec spec;
  spec.label = "server";
  spec.url = "about:blank";
  spec.bounds = LogicalRect{0, 42, 1040, 678};
  app.fail_once("navigate", "server");
  auto view = window->add_child_webview(spec);
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(view.value()->set_cookie(Cookie{"s", "v", "cab.test"}).ok());
  EXPECT_FALSE(view.value()->navigate("https://cab.test/app").ok());
  EXPECT_TRUE(view.value()->navigate("https://cab.test/app").ok());
  // The log keeps the failed attempt as well, so both navigations appear; bounds are written as
  // "x,y wxh" after the label and URL.
  EXPECT_EQ(app.log(), (std::vector<Operation>{
                           {"shell", "add_child_webview", "server about:blank 0,42 1040x678"},
                           {"server", "set_cookie", "s=v; domain=cab.test"},
                           {"server", "navigate", "https://cab.test/app"},
                           {"server", "navigate", "https://cab.test/app"},
                       }));
  // A closed pane frees its label.
  ASSERT_TRUE(view.value()->close().ok());
  EXPECT_EQ(window->webview("server"), nullptr);
  // The same spec, reusing the label "server", can be added again once the pane is closed.
  EXPECT_TRUE(window->add_child_webview(spec).ok());
}

// The permission predicate admits only main-frame calls from the "shell" pane; the handler answers
// only "desktop_status" and returns false for any other command.
TEST(FakeShell, PageCallsPassThePermissionCheckFirst) {
  ShellConfig config;
  config.permissions = [](const PermissionRequest& r) { return r.webview_label == "shell" && r.main_frame; };
  Builder builder;
  builder.commands = [](Invocation& call) {
    if (call.command != "desktop_status") return false;
    call.responder.resolve("{\"phase\":\"x\"}");
    return true;
  };
  FakeApplication app(config, builder);
  app.add_window("shell");
  auto ok = app.invoke("desktop_status", "{}", "shell");
  EXPECT_TRUE(ok.answered() && ok.ok() && ok.reached_handler());
  // The origin is given and main_frame is false, so the predicate refuses: the caller gets
  // refusal_text and the handler never runs.
  auto refused = app.invoke("desktop_status", "{}", "shell", "https://evil.test/", false);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.reached_handler());
  EXPECT_EQ(refused.payload(), refusal_text("desktop_status"));
  // The call passes the permission check, but the handler returns false, which yields
  // not_found_text.
  auto unknown = app.invoke("desktop_fly", "{}", "shell");
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.payload(), not_found_text("desktop_fly"));
}

// The window-event hook sees CloseRequested before Destroyed, and the run callback holds the first
// exit request only, so the first exit leaves no status and the second sets it.
TEST(FakeShell, ClosingTheWindowFiresCloseRequestedThenDestroyedAndExitCanBeHeld) {
  Builder builder;
  std::vector<std::string> seen;
  builder.window_events.push_back([&](Window& w, const WindowEvent& e) {
    if (std::holds_alternative<WindowEvent::CloseRequested>(e.kind)) seen.push_back(w.label() + ":close");
    if (std::holds_alternative<WindowEvent::Destroyed>(e.kind)) seen.push_back(w.label() + ":destroyed");
  });
  FakeApplication app({}, builder);
  int requests = 0;
  app.run([&](Application&, RunEvent& e) {
    // requests counts every ExitRequested; the short-circuit makes hold() run only when the count
    // reaches 1.
    if (auto* r = std::get_if<RunEvent::ExitRequested>(&e.kind); r && ++requests == 1) r->hold();
  });
  auto window = app.add_window("shell");
  ASSERT_TRUE(window->close().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"shell:close", "shell:destroyed"}));
  EXPECT_EQ(app.window("shell"), nullptr);
  app.exit(0);
  EXPECT_FALSE(app.exit_status().has_value());  // the first request was held
  app.exit(0);
  EXPECT_EQ(app.exit_status(), 0);
}

}  // namespace
