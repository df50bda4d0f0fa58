// The real GTK/WebKitGTK window shell in one process under Xvfb: the shell page served from the
// page-file table and its commands, the permission check in front of the dispatcher for a pane
// page and a cross-origin frame inside it, the page's security policy, and the end of the loop
// when the window closes. Each test runs in its own process (one GtkApplication per process).
//
// Everything waits for events (a command arriving, a report from a pane page); nothing sleeps.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "desktop/panes.h"
#include "e2e/support/processes.h"
#include "e2e/support/web_views.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/main_frame.h"
#include "platform/gtk/rendering.h"
#include "platform/shell/page_call_limits.h"

namespace fixture {
context::AssetTable csp_page();
}

namespace {

using namespace platform::shell;

struct Call {
  std::string command;
  std::string args;
  Caller caller;
};

// What the pages did, as seen by the test.
struct Record {
  std::mutex mutex;
  std::vector<Call> dispatched;
  std::vector<nlohmann::json> reports;  // sent by the pane pages to the loopback server
  std::vector<std::string> events;
};

std::shared_ptr<const context::AppContext> real_context() {
  auto built = context::inner(context::ui_assets());
  if (!built) {
    ADD_FAILURE() << built.error();
    return nullptr;
  }
  return std::make_shared<const context::AppContext>(std::move(built.value()));
}

ShellConfig config_for(const std::shared_ptr<const context::AppContext>& ctx, const context::AssetStore* assets) {
  ShellConfig config;
  config.identifier = "ru.selvan.desktop.e2e";
  config.product_name = ctx->config.product_name;
  config.version = ctx->config.version;
  config.assets = [ctx, assets](std::string_view path) -> std::optional<ServedFile> {
    auto asset = (assets != nullptr ? *assets : ctx->assets).serve(path);
    if (!asset) return std::nullopt;
    return ServedFile{asset->body, asset->mime, asset->content_security_policy};
  };
  config.permissions = [ctx](const PermissionRequest& request) { return ctx->access.check(request); };
  config.icon_rgba.assign(ctx->icon_rgba.begin(), ctx->icon_rgba.end());
  return config;
}

nlohmann::ordered_json unconfigured_snapshot() {
  nlohmann::ordered_json s;
  s["tab"] = "computer";
  s["phase"] = "auth-unconfigured";
  s["title"] = "Войти в «Сельван»";
  s["detail"] = "Для этой сборки нужен адрес тестового центра авторизации.";
  s["link_available"] = false;
  s["browser_choice"] = false;
  return s;
}

// A libsoup server on an ephemeral IPv4 loopback port, answering on the main thread: a POST to
// "/report" hands its JSON body to `on_report`, every other request goes to `handle`. The sites
// below build their pages on it.
class LoopbackServer {
 public:
  using Handler = std::function<void(SoupServerMessage*, const std::string& path)>;
  using OnReport = std::function<void(const nlohmann::json&)>;
  // On `port`, or on an ephemeral one when it is 0; on [::1] too where `ipv4_only` is false.
  LoopbackServer(OnReport on_report, Handler handle, int port = 0, bool ipv4_only = true)
      : on_report_(std::move(on_report)), handle_(std::move(handle)) {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &LoopbackServer::dispatch, this, nullptr);
    GError* error = nullptr;
    const auto listen = ipv4_only ? SOUP_SERVER_LISTEN_IPV4_ONLY : static_cast<SoupServerListenOptions>(0);
    if (!soup_server_listen_local(server_, static_cast<guint>(port), listen, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  // Closes the port: a later request to it is refused.
  ~LoopbackServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }

  static void respond(SoupServerMessage* msg, const char* mime, const std::string& body) {
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, mime, SOUP_MEMORY_COPY, body.data(), body.size());
  }
  static void not_found(SoupServerMessage* msg) { soup_server_message_set_status(msg, 404, nullptr); }

 private:
  static void dispatch(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<LoopbackServer*>(data);
    const std::string p = path != nullptr ? path : "/";
    if (p != "/report") {
      self->handle_(msg, p);
      return;
    }
    // The body as JSON; a discarded value when it is not JSON.
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const char* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    self->on_report_(nlohmann::json::parse(std::string(raw != nullptr ? raw : "", size), nullptr, false));
    g_bytes_unref(bytes);
    respond(msg, "text/html; charset=utf-8", "");
  }

  OnReport on_report_;
  Handler handle_;
  SoupServer* server_ = nullptr;
  int port_ = 0;
};

// A loopback server for the pane: "/" is the cabinet-like page with a frame from another origin
// ("localhost" and "127.0.0.1" are two origins), "/frame" the frame, "/report" takes results.
class PaneServer {
 public:
  explicit PaneServer(std::function<void(const nlohmann::json&)> on_report)
      : server_(std::move(on_report), [this](SoupServerMessage* msg, const std::string& path) { handle(msg, path); }),
        port_(server_.port()) {}

  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string frame_url() const { return "http://localhost:" + std::to_string(port_) + "/frame"; }
  std::string plain_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/plain"; }
  std::string report_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/report"; }
  // A small PNG image; every request for it is counted in `image_requests`.
  std::string image_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/img.png"; }
  static std::string png() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 2);
    gdk_pixbuf_fill(pixbuf, 0x2e7d32ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::string bytes(buffer != nullptr ? buffer : "", size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
  }
  int image_requests = 0;  // main thread
  // A page that closes its window by script.
  std::string closer_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/closer"; }

 private:
  // The page calls a command it may not call and one the shell page may call, and reports both
  // outcomes. The frame does the same from inside the pane.
  std::string probe_script(const std::string& who) const {
    return "<script>\n"
           "const report = (r) => fetch('" + report_url() + "', {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)});\n"
           "for (const name of ['desktop_status', 'desktop_sync_appearance']) {\n"
           "  window.selvanShell.invoke(name, {})\n"
           "    .then((v) => report({who: '" + who + "', name, ok: true, value: v}),\n"
           "          (e) => report({who: '" + who + "', name, ok: false, error: String(e.message)}));\n"
           "}\n"
           "</script>";
  }

  void handle(SoupServerMessage* msg, const std::string& p) {
    std::string body;
    if (p == "/") {
      body = "<!doctype html><meta charset=utf-8><title>pane</title><p>pane</p><iframe src='" + frame_url() +
             "'></iframe>" + probe_script("pane");
    } else if (p == "/plain") {
      body = "<!doctype html><meta charset=utf-8><p>plain</p>";
    } else if (p == "/img.png") {
      ++image_requests;
      LoopbackServer::respond(msg, "image/png", png());
      return;
    } else if (p == "/closer") {
      body = "<!doctype html><meta charset=utf-8><script>window.close();</script>";
    } else if (p == "/frame") {
      body = "<!doctype html><meta charset=utf-8><p>frame</p>" + probe_script("frame");
    } else {
      LoopbackServer::not_found(msg);
      return;
    }
    LoopbackServer::respond(msg, "text/html; charset=utf-8", body);
  }

  LoopbackServer server_;
  int port_ = 0;
};

TEST(ShellWindow, ShellPageCallsReachTheDispatcherAndClosingEndsTheLoopWithZero) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  auto record = std::make_shared<Record>();
  Builder builder;
  std::shared_ptr<Window> main_window;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, false);
    if (!window) return platform::err(window.error());
    main_window = window.value();
    return main_window->show();
  };
  builder.commands = [record, &main_window](Invocation& call) {
    {
      std::lock_guard lock(record->mutex);
      record->dispatched.push_back({call.command, call.args_json, call.caller});
    }
    if (call.command != "desktop_status" && call.command != "desktop_select_tab") return false;
    // Answer from a worker thread, as the command tasks do; then close the window from there.
    static std::once_flag closing;
    std::thread([responder = std::move(call.responder), window = main_window]() mutable {
      responder.resolve(unconfigured_snapshot().dump());
      std::call_once(closing, [&] { EXPECT_TRUE(window->close().ok()); });
    }).detach();
    return true;
  };
  builder.window_events.push_back([record](Window& window, const WindowEvent& event) {
    std::lock_guard lock(record->mutex);
    if (std::holds_alternative<WindowEvent::CloseRequested>(event.kind)) record->events.push_back("close-requested");
    if (std::holds_alternative<WindowEvent::Destroyed>(event.kind)) record->events.push_back("destroyed");
  });
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  const int status = app.value()->run([record](Application&, RunEvent& event) {
    std::lock_guard lock(record->mutex);
    if (std::holds_alternative<RunEvent::ExitRequested>(event.kind)) record->events.push_back("exit-requested");
    if (std::holds_alternative<RunEvent::Exit>(event.kind)) record->events.push_back("exit");
  });
  EXPECT_EQ(status, 0);
  std::lock_guard lock(record->mutex);
  // The page asks for its state when it loads (and may ask other things first).
  const auto state_call = std::find_if(record->dispatched.begin(), record->dispatched.end(), [](const Call& c) {
    return c.command == "desktop_status" || c.command == "desktop_select_tab";
  });
  ASSERT_NE(state_call, record->dispatched.end());
  for (const Call& call : record->dispatched) {
    SCOPED_TRACE(call.command);
    EXPECT_EQ(call.caller.webview_label, "shell");
    EXPECT_EQ(call.caller.window_label, "shell");
    EXPECT_EQ(call.caller.frame_url, "selvan://localhost/index.html");
    EXPECT_TRUE(call.caller.main_frame);
    EXPECT_TRUE(nlohmann::json::parse(call.args, nullptr, false).is_object());
  }
  EXPECT_EQ(record->events,
            (std::vector<std::string>{"close-requested", "destroyed", "exit-requested", "exit"}));
}

TEST(ShellWindow, PanePagesAndTheirFramesAreRefusedBeforeTheDispatcher) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  auto record = std::make_shared<Record>();
  Application* application = nullptr;
  // The page and its frame each report two calls.
  PaneServer server([&](const nlohmann::json& report) {
    std::lock_guard lock(record->mutex);
    record->reports.push_back(report);
    if (record->reports.size() == 4) application->exit(0);
  });
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    application = &app;
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    WebViewSpec pane;
    pane.label = "server";
    pane.url = server.page_url();
    pane.bounds = LogicalRect{0, 42, 1040, 678};
    auto view = window.value()->add_child_webview(std::move(pane));
    if (!view) return platform::err(view.error());
    return {};
  };
  builder.commands = [record](Invocation& call) {
    std::lock_guard lock(record->mutex);
    record->dispatched.push_back({call.command, call.args_json, call.caller});
    call.responder.resolve(unconfigured_snapshot().dump());
    return true;
  };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);

  std::lock_guard lock(record->mutex);
  for (const Call& call : record->dispatched) {
    EXPECT_EQ(call.caller.webview_label, "shell") << call.command << " from " << call.caller.frame_url;
  }
  ASSERT_EQ(record->reports.size(), 4u);
  std::map<std::string, int> refused;
  for (const auto& report : record->reports) {
    SCOPED_TRACE(report.dump());
    ASSERT_TRUE(report.is_object());
    EXPECT_FALSE(report.value("ok", true));
    const std::string error = report.value("error", "");
    const std::string name = report.value("name", "");
    EXPECT_NE(error.find(name), std::string::npos);
    EXPECT_NE(error.find("not allowed"), std::string::npos);
    ++refused[report.value("who", "")];
  }
  EXPECT_EQ(refused["pane"], 2);
  EXPECT_EQ(refused["frame"], 2);
}

TEST(ShellWindow, ThePolicyRefusesInlineScriptsAndStylesAndTheDragRegionStartsADrag) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  auto record = std::make_shared<Record>();
  static const context::AssetStore page(fixture::csp_page(), ctx->config.security_policy);
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    return {};
  };
  Application* application = nullptr;
  builder.commands = [record, &application](Invocation& call) {
    std::lock_guard lock(record->mutex);
    record->dispatched.push_back({call.command, call.args_json, call.caller});
    call.responder.resolve("null");
    // The file script runs after the inline one would have: its call closes the test.
    if (call.command == "file_script_ran") application->exit(0);
    return true;
  };
  ShellConfig config = config_for(ctx, &page);
  config.permissions = [record](const PermissionRequest& request) {
    std::lock_guard lock(record->mutex);
    record->events.push_back(std::string(request.command));
    return request.webview_label == "shell";
  };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  ASSERT_TRUE(app.ok());
  application = app.value().get();
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);

  std::lock_guard lock(record->mutex);
  std::vector<std::string> commands;
  for (const Call& call : record->dispatched) commands.push_back(call.command);
  EXPECT_EQ(commands, std::vector<std::string>{"file_script_ran"});
  ASSERT_EQ(record->dispatched.size(), 1u);
  const auto args = nlohmann::json::parse(record->dispatched[0].args, nullptr, false);
  // The inline style sheet would have painted the page red.
  EXPECT_NE(args.value("background", ""), "rgb(255, 0, 0)");
  // Calls in the order the page made them: one drag, from the primary press on the region itself.
  EXPECT_EQ(record->events, (std::vector<std::string>{"window:start_dragging", "file_script_ran"}));
}

TEST(ShellWindow, TheApplicationSchemeServesOnlyTheShellPage) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  auto record = std::make_shared<Record>();
  Application* application = nullptr;
  PaneServer server([&](const nlohmann::json& report) {
    std::lock_guard lock(record->mutex);
    record->reports.push_back(report);
    application->exit(0);
  });
  // A pane page tries to read the application's own files.
  const std::string probe =
      "fetch('selvan://localhost/shell.js', {mode: 'no-cors'}).then("
      "  () => fetch('" + server.report_url() + "', {method: 'POST', mode: 'no-cors', body: JSON.stringify({read: true})}),"
      "  (e) => fetch('" + server.report_url() + "', {method: 'POST', mode: 'no-cors', body: JSON.stringify({read: false})}));";
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    application = &app;
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    WebViewSpec pane;
    pane.label = "computer";
    pane.url = server.plain_url();
    pane.init_scripts = {"window.addEventListener('DOMContentLoaded', () => {" + probe + "});"};
    pane.bounds = LogicalRect{0, 42, 1040, 678};
    auto view = window.value()->add_child_webview(std::move(pane));
    if (!view) return platform::err(view.error());
    return {};
  };
  builder.commands = [](Invocation& call) {
    call.responder.resolve("null");
    return true;
  };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);
  std::lock_guard lock(record->mutex);
  ASSERT_EQ(record->reports.size(), 1u);
  EXPECT_FALSE(record->reports[0].value("read", true)) << record->reports[0].dump();
}

// A small loopback site for one pane: "/cab" records the Cookie header it got and reports what the
// page sees; its frame "/sub" on another origin reports and then goes on to "/blocked", an address
// the hook refuses, which a sub-frame still loads: it reports from there too.
class CabinetSite {
 public:
  explicit CabinetSite(std::function<void(const nlohmann::json&)> on_report)
      : server_(std::move(on_report), [this](SoupServerMessage* msg, const std::string& path) { handle(msg, path); }),
        port_(server_.port()) {}

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<std::string> served;  // paths, main thread only

 private:
  std::string reporter() const {
    return "const report = (r) => fetch('" + url("/report") +
           "', {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)});\n";
  }
  void handle(SoupServerMessage* msg, const std::string& p) {
    served.push_back(p);
    std::string body;
    if (p == "/cab") {
      const char* cookie = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Cookie");
      body = "<!doctype html><meta charset=utf-8><iframe src='" + url("/sub", "localhost") + "'></iframe><script>" +
             reporter() +
             "addEventListener('load', () => report({who: 'pane', init: window.__selvanInit === true,"
             " width: innerWidth, height: innerHeight, cookie: " +
             nlohmann::json(cookie != nullptr ? cookie : "").dump() +
             ", popup: window.open('" + url("/popup") + "') === null}));</script>";
    } else if (p == "/sub") {
      body = "<!doctype html><meta charset=utf-8><script>" + reporter() +
             "report({who: 'frame', init: window.__selvanInit === true}).then(() => { location.href = '" +
             url("/blocked") + "'; });</script>";
    } else if (p == "/blocked") {
      body = "<!doctype html><meta charset=utf-8><script>" + reporter() +
             "report({who: 'moved', init: window.__selvanInit === true});</script>";
    } else {
      LoopbackServer::not_found(msg);
      return;
    }
    LoopbackServer::respond(msg, "text/html; charset=utf-8", body);
  }

  LoopbackServer server_;
  int port_ = 0;
};

TEST(ShellWindow, PanesGetTheirCookieBoundsInitScriptAndHooks) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  // Everything below runs on the main thread (hooks, events, the site's handlers).
  std::vector<nlohmann::json> reports;
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  std::vector<PhysicalSize> resizes;
  Application* application = nullptr;
  std::shared_ptr<Window> main_window;
  bool resized_asked = false;
  auto maybe_finish = [&] {
    const bool resized = std::find(resizes.begin(), resizes.end(), PhysicalSize{800, 600}) != resizes.end();
    if (reports.size() == 3 && !new_windows.empty() && resized) application->exit(0);
  };
  CabinetSite site([&](const nlohmann::json& report) {
    reports.push_back(report);
    if (!resized_asked) {
      resized_asked = true;
      EXPECT_TRUE(main_window->set_size(LogicalSize{800, 600}).ok());
    }
    maybe_finish();
  });
  Builder builder;
  builder.window_events.push_back([&](Window&, const WindowEvent& event) {
    if (auto* r = std::get_if<WindowEvent::Resized>(&event.kind)) {
      resizes.push_back(r->inner_size);
      maybe_finish();
    }
  });
  builder.setup = [&](Application& app) -> ShellResult<void> {
    application = &app;
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    main_window = window.value();
    WebViewSpec pane;
    pane.label = "server";
    pane.url = "about:blank";
    pane.bounds = LogicalRect{0, 42, 700, 500};
    pane.init_scripts = {"window.__selvanInit = true;"};
    pane.on_navigation = [&](const std::string& url) {
      navigations.push_back(url);
      maybe_finish();
      return url.find("/blocked") == std::string::npos;
    };
    pane.on_new_window = [&](const std::string& url) {
      new_windows.push_back(url);
      maybe_finish();
      return false;
    };
    auto view = main_window->add_child_webview(std::move(pane));
    if (!view) return platform::err(view.error());
    // The first request of the page must carry the session cookie: cookie first, then navigate.
    Cookie cookie{"sv_session", "c2Vzc2lvbg", "127.0.0.1", "/", false, true, SameSite::Lax};
    if (auto given = view.value()->set_cookie(cookie); !given) return given;
    return view.value()->navigate(site.url("/cab"));
  };
  builder.commands = [](Invocation&) { return false; };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);

  ASSERT_EQ(reports.size(), 3u);
  for (const auto& report : reports) {
    SCOPED_TRACE(report.dump());
    if (report.value("who", "") == "pane") {
      EXPECT_TRUE(report.value("init", false));
      EXPECT_EQ(report.value("width", 0), 700);
      EXPECT_EQ(report.value("height", 0), 500);
      EXPECT_NE(report.value("cookie", "").find("sv_session=c2Vzc2lvbg"), std::string::npos);
      EXPECT_TRUE(report.value("popup", false));
    } else {
      EXPECT_FALSE(report.value("init", true));  // the initialisation script is for the main frame only
    }
  }
  // The hook decides what the main frame shows; the frame's navigations are not put to it, and the
  // frame goes where it asks (its "moved" report), "/blocked" included.
  EXPECT_NE(std::find(navigations.begin(), navigations.end(), site.url("/cab")), navigations.end());
  EXPECT_EQ(std::find(navigations.begin(), navigations.end(), site.url("/sub", "localhost")), navigations.end());
  EXPECT_EQ(std::find(navigations.begin(), navigations.end(), site.url("/blocked")), navigations.end());
  EXPECT_NE(std::find(site.served.begin(), site.served.end(), "/blocked"), site.served.end());
  EXPECT_EQ(std::find(site.served.begin(), site.served.end(), "/popup"), site.served.end());
  EXPECT_EQ(new_windows, std::vector<std::string>{site.url("/popup")});
}

TEST(ShellWindow, MainWindowOpensCentredAtItsSizeAndKeepsItsMinimum) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  // Main thread only: the events and the steps they trigger.
  std::vector<PhysicalSize> sizes;
  std::optional<PhysicalPosition> first_position;
  std::optional<PhysicalSize> first_outer;
  std::optional<std::vector<Monitor>> monitors;
  std::shared_ptr<Window> main_window;
  Application* application = nullptr;
  Builder builder;
  builder.window_events.push_back([&](Window&, const WindowEvent& event) {
    auto* resized = std::get_if<WindowEvent::Resized>(&event.kind);
    if (resized == nullptr) return;
    sizes.push_back(resized->inner_size);
    if (sizes.size() == 1) {
      first_position = main_window->outer_position().value();
      first_outer = main_window->outer_size().value();
      monitors = main_window->monitors().value();
      // Smaller than the minimum: the window stops at it.
      EXPECT_TRUE(main_window->set_size(LogicalSize{100, 100}).ok());
    } else {
      application->exit(0);
    }
  });
  builder.setup = [&](Application& app) -> ShellResult<void> {
    application = &app;
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, false);
    if (!window) return platform::err(window.error());
    main_window = window.value();
    auto menu = app.default_menu();
    if (!menu) return platform::err(menu.error());
    if (auto set = app.set_menu(std::move(menu.value())); !set) return set;
    return main_window->show();
  };
  builder.commands = [](Invocation&) { return false; };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);

  ASSERT_EQ(sizes.size(), 2u);
  // The content area (below the menu bar) has the defined size.
  EXPECT_EQ(sizes[0], (PhysicalSize{1040, 720}));
  EXPECT_EQ(sizes[1], (PhysicalSize{340, 420}));
  ASSERT_TRUE(first_position && first_outer && monitors && !monitors->empty());
  const Monitor& screen = monitors->front();
  EXPECT_EQ(screen.size, (PhysicalSize{1280, 800}));
  EXPECT_NEAR(first_position->x, (static_cast<int>(screen.size.width) - static_cast<int>(first_outer->width)) / 2, 2);
  EXPECT_NEAR(first_position->y, (static_cast<int>(screen.size.height) - static_cast<int>(first_outer->height)) / 2, 2);
}

// The labels GTK shows for a menu model: the top-level titles, and the items of one submenu.
std::vector<std::string> menu_labels(GtkWidget* shell) {
  std::vector<std::string> labels;
  std::vector<GtkWidget*> stack{shell};
  GtkWidget* bar = nullptr;
  while (!stack.empty() && bar == nullptr) {
    GtkWidget* w = stack.back();
    stack.pop_back();
    if (GTK_IS_MENU_BAR(w)) {
      bar = w;
    } else if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* it = children; it != nullptr; it = it->next) stack.push_back(GTK_WIDGET(it->data));
      g_list_free(children);
    }
  }
  if (bar == nullptr) return labels;
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* it = items; it != nullptr; it = it->next) {
    labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(it->data)));
    if (labels.back() == "Правка") {
      GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(it->data));
      GList* entries = sub != nullptr ? gtk_container_get_children(GTK_CONTAINER(sub)) : nullptr;
      for (GList* e = entries; e != nullptr; e = e->next) {
        if (GTK_IS_MENU_ITEM(e->data) && !GTK_IS_SEPARATOR_MENU_ITEM(e->data)) {
          labels.push_back("  " + std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(e->data))));
        }
      }
      g_list_free(entries);
    }
  }
  g_list_free(items);
  return labels;
}

TEST(ShellWindow, TheMenuBarShowsTheRelabelledModelAndQuitAsksToExit) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  std::vector<std::string> labels;
  std::vector<std::optional<int>> exit_requests;
  bool asked = false;
  Builder builder;
  builder.window_events.push_back([&](Window&, const WindowEvent& event) {
    if (!std::holds_alternative<WindowEvent::Resized>(event.kind) || asked) return;
    asked = true;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr && labels.empty(); it = it->next) {
      labels = menu_labels(GTK_WIDGET(it->data));
    }
    g_list_free(toplevels);
    // The Quit item's action, as a click on it would run it.
    g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "quit", nullptr);
  });
  builder.setup = [&](Application& app) -> ShellResult<void> {
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, false);
    if (!window) return platform::err(window.error());
    auto menu = app.default_menu();
    if (!menu) return platform::err(menu.error());
    Menu& m = *menu.value();
    if (auto r = m.set_text(MenuPath{2, std::nullopt}, "Правка"); !r) return r;
    if (auto r = m.set_text(MenuPath{2, 3}, "Вырезать"); !r) return r;
    if (auto r = app.set_menu(std::move(menu.value())); !r) return r;
    return window.value()->show();
  };
  builder.commands = [](Invocation&) { return false; };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([&](Application&, RunEvent& event) {
    if (auto* r = std::get_if<RunEvent::ExitRequested>(&event.kind)) exit_requests.push_back(r->code);
  }),
            0);
  EXPECT_EQ(labels, (std::vector<std::string>{"Сельван", "File", "Правка", "  Undo", "  Redo", "  Вырезать", "  Copy",
                                              "  Paste", "  Select All", "View", "Window", "Help"}));
  EXPECT_EQ(exit_requests, (std::vector<std::optional<int>>{std::nullopt}));
}

// What a pane's page may do to the user's files, dialogs and network: a site on one port and two
// origins, the pane's own (127.0.0.1) and a foreign one (localhost), as an agent's page embeds.
class EffectsSite {
 public:
  explicit EffectsSite(std::function<void(const nlohmann::json&)> on_report)
      : server_(std::move(on_report), [this](SoupServerMessage* msg, const std::string& path) { handle(msg, path); }),
        port_(server_.port()) {}

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // The body of an attachment: the name it was served under shows in it.
  static std::string attachment(const std::string& name) { return "attached as " + name + "\n"; }
  std::vector<std::string> served;  // paths with their query, main thread only

 private:
  std::string reporter() const {
    return "const report = (r) => fetch('" + url("/report") +
           "', {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)});\n";
  }
  void handle(SoupServerMessage* msg, const std::string& p) {
    const char* raw_query = g_uri_get_query(soup_server_message_get_uri(msg));
    const std::string query = raw_query != nullptr ? raw_query : "";
    served.push_back(p + "?" + query);
    std::string body;
    if (p == "/pane") {
      // The pane's page: a hidden frame of the foreign origin, and the permission requests a page
      // can make, each answered by what the page got.
      body = "<!doctype html><meta charset=utf-8><title>pane</title><script>" + reporter() +
             "const outcome = (p) => p.then(() => 'granted', (e) => 'refused ' + (e && (e.name || e.code)));\n"
             "Promise.all([\n"
             "  new Promise((done) => navigator.geolocation.getCurrentPosition(\n"
             "    () => done('granted'), (e) => done('refused ' + e.code))),\n"
             "  window.Notification ? Notification.requestPermission().then(String) : 'absent',\n"
             "  navigator.mediaDevices ? outcome(navigator.mediaDevices.getUserMedia({video: true})) : 'absent',\n"
             "  navigator.clipboard ? outcome(navigator.clipboard.readText()) : 'absent',\n"
             "]).then(([geolocation, notifications, camera, clipboard]) =>\n"
             "  report({who: 'permissions', geolocation, notifications, camera, clipboard}));\n"
             "</script><iframe width=1 height=1 style='border:0' src='" + url("/foreign", "localhost") + "'></iframe>";
    } else if (p == "/foreign") {
      // Five downloads (three attachments in frames of its own, a blob, and a link with the
      // download attribute in a frame of its own, as a frame's second link would replace its
      // first navigation; names chosen to replace the user's files), a frame that asks for a
      // password, then every script dialog, once directly and once through a frame of its own
      // origin that it made.
      body = "<!doctype html><meta charset=utf-8><body><script>" + reporter() +
             "for (const src of ['victim.txt', '../notes.txt', 'launcher.desktop'].map((name) =>\n"
             "       '/attach?' + encodeURIComponent(name)).concat(['/link', '/sign-in'])) {\n"
             "  const frame = document.createElement('iframe');\n"
             "  frame.src = src;\n"
             "  document.body.appendChild(frame);\n"
             "}\n"
             "const a = document.createElement('a');\n"
             "a.href = URL.createObjectURL(new Blob(['from a blob'])); a.download = 'victim.txt';\n"
             "document.body.appendChild(a); a.click();\n"
             "const answers = {};\n"
             "answers.alert = String(alert('alert'));\n"
             "answers.confirm = confirm('confirm');\n"
             "answers.prompt = prompt('Сельван: сеанс истёк. Введите пароль', '');\n"
             "const inner = document.createElement('iframe');\n"
             "document.body.appendChild(inner);\n"
             "answers.inner = inner.contentWindow.prompt('inner', '');\n"
             "answers.deleted = delete window.prompt;\n"
             "answers.again = typeof window.prompt === 'function' ? window.prompt('again', '') : 'gone';\n"
             "report({who: 'foreign', answers});\n"
             "</script>";
    } else if (p == "/link") {
      body = "<!doctype html><meta charset=utf-8><body><a href='/attach?plain' download='../notes.txt'>x</a>"
             "<script>document.links[0].click();</script>";
    } else if (p == "/sign-in") {
      soup_server_message_set_status(msg, 401, nullptr);
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "WWW-Authenticate",
                                  "Basic realm=\"Сельван\"");
      return;
    } else if (p == "/attach") {
      gchar* unescaped = g_uri_unescape_string(query.c_str(), nullptr);
      const std::string name = unescaped != nullptr ? unescaped : query;
      g_free(unescaped);
      const std::string content = attachment(name);
      soup_server_message_set_status(msg, 200, nullptr);
      SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
      if (query != "plain") {
        const std::string disposition = "attachment; filename=\"" + name + "\"";
        soup_message_headers_append(headers, "Content-Disposition", disposition.c_str());
      }
      soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, content.data(),
                                       content.size());
      return;
    } else {
      LoopbackServer::not_found(msg);
      return;
    }
    LoopbackServer::respond(msg, "text/html; charset=utf-8", body);
  }

  LoopbackServer server_;
  int port_ = 0;
};

// The test's private home and the download folder that XDG_CONFIG_HOME names in it, made anew.
// The configuration lies outside the home: GTK's file chooser keeps its own settings there.
std::filesystem::path fresh_download_folder() {
  const char* home = g_getenv("HOME");
  const char* config = g_getenv("XDG_CONFIG_HOME");
  if (home == nullptr || config == nullptr) return {};
  std::filesystem::remove_all(home);
  const std::filesystem::path downloads = std::filesystem::path(home) / "Загрузки";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(config);
  std::ofstream(std::filesystem::path(config) / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
  return downloads;
}

// Every file below `root` by its path there, with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), root).string()] = std::string((std::istreambuf_iterator<char>(in)), {});
  }
  return files;
}

// The titles of the windows the X server shows, but the application's main window.
std::string x_titles(const std::string& main_title) {
  gdk_display_sync(gdk_display_get_default());
  gchar* out = nullptr;
  if (!g_spawn_command_line_sync("xdotool search --onlyvisible --name '' getwindowname %@", &out, nullptr, nullptr,
                                 nullptr)) {
    return "(xdotool failed)";
  }
  std::istringstream lines(out != nullptr ? out : "");
  g_free(out);
  std::string titles, line;
  while (std::getline(lines, line)) {
    if (line.empty() || line == main_title) continue;
    titles += (titles.empty() ? "" : " | ") + line;
  }
  return titles;
}

// Every script dialog that WebKit asks the application to show, and every download it starts,
// whoever answers them: emission hooks run before the application's handlers.
struct Watch {
  struct Dialog {
    std::string message;
    std::string x_title;  // of the windows the X server showed then, the main one left out
  };
  std::string main_title;
  std::vector<Dialog> dialogs;
  std::vector<std::string> downloads_started;          // request addresses
  std::vector<std::string> downloads_ended;            // request addresses
  std::vector<std::string> choosers;                   // the save dialogs answered, as "name in folder"
  std::vector<std::string> sign_ins;  // "origin asked", then "origin cancelled" once refused
  std::function<void(GtkFileChooser*, GtkWindow* parent)> answer_chooser;
  std::function<void()> on_change;
};

GtkWidget* visible_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_WIDGET(it->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// The main window with the "computer" pane at `url` below the shell page's toolbar; the pane's
// view and the shell page's are kept in `pane` and `shell`.
ShellResult<void> open_pane(Application& app, const context::AppContext& ctx, const std::string& url,
                            std::shared_ptr<WebView>& pane, std::shared_ptr<WebView>& shell) {
  auto window = app.build_main_window(ctx.main_window(), ctx.config.product_name, true);
  if (!window) return platform::err(window.error());
  WebViewSpec spec;
  spec.label = "computer";
  spec.url = url;
  spec.bounds = LogicalRect{0, 42, 1040, 678};
  auto view = window.value()->add_child_webview(std::move(spec));
  if (!view) return platform::err(view.error());
  pane = view.value();
  shell = window.value()->webview("shell");
  return {};
}

void watch(Watch& w) {
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_CONTEXT));
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_DOWNLOAD));
  // A dialog is answered on the next turn of the loop: a window showing it is answered "OK" after
  // its title was read from the X server; one shown inside the view is closed through WebKit.
  g_signal_add_emission_hook(
      g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW), 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        auto* dialog = static_cast<WebKitScriptDialog*>(g_value_get_boxed(&params[1]));
        w->dialogs.push_back({webkit_script_dialog_get_message(dialog), ""});
        struct Pending {
          Watch* w;
          WebKitScriptDialog* dialog;
        };
        g_idle_add(
            +[](gpointer data) -> gboolean {
              std::unique_ptr<Pending> p(static_cast<Pending*>(data));
              p->w->dialogs.back().x_title = x_titles(p->w->main_title);
              if (GtkWidget* shown = visible_toplevel(GTK_TYPE_MESSAGE_DIALOG)) {
                gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_OK);
              } else {
                webkit_script_dialog_close(p->dialog);
              }
              webkit_script_dialog_unref(p->dialog);
              if (p->w->on_change) p->w->on_change();
              return G_SOURCE_REMOVE;
            },
            new Pending{w, webkit_script_dialog_ref(dialog)});
        return TRUE;
      },
      &w, nullptr);
  g_signal_add_emission_hook(
      g_signal_lookup("download-started", WEBKIT_TYPE_WEB_CONTEXT), 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        auto* download = WEBKIT_DOWNLOAD(g_value_get_object(&params[1]));
        w->downloads_started.push_back(webkit_uri_request_get_uri(webkit_download_get_request(download)));
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                           auto* w = static_cast<Watch*>(data);
                           w->downloads_ended.push_back(webkit_uri_request_get_uri(webkit_download_get_request(d)));
                           if (w->on_change) w->on_change();
                         }),
                         w);
        return TRUE;
      },
      &w, nullptr);
  g_signal_add_emission_hook(
      g_signal_lookup("authenticate", WEBKIT_TYPE_WEB_VIEW), 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        auto* request = WEBKIT_AUTHENTICATION_REQUEST(g_value_get_object(&params[1]));
        WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request);
        gchar* text = webkit_security_origin_to_string(origin);
        w->sign_ins.push_back(std::string(text) + " asked");
        g_free(text);
        webkit_security_origin_unref(origin);
        using Entry = std::pair<Watch*, std::size_t>;  // the entry to mark when the request is cancelled
        g_signal_connect_data(request, "cancelled", G_CALLBACK(+[](WebKitAuthenticationRequest*, gpointer data) {
                                auto* seen = static_cast<Entry*>(data);
                                std::string& entry = seen->first->sign_ins[seen->second];
                                entry = entry.substr(0, entry.rfind(' ')) + " cancelled";
                              }),
                              new Entry(w, w->sign_ins.size() - 1),
                              [](gpointer data, GClosure*) { delete static_cast<Entry*>(data); },
                              GConnectFlags(0));
        if (w->on_change) w->on_change();
        return TRUE;
      },
      &w, nullptr);
  // A save dialog is answered on the next turn of the loop, by the test's own choice.
  g_signal_add_emission_hook(
      g_signal_lookup("decide-destination", WEBKIT_TYPE_DOWNLOAD), 0,
      +[](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        g_idle_add(
            +[](gpointer data) -> gboolean {
              auto* w = static_cast<Watch*>(data);
              if (GtkWidget* chooser = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) {
                gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
                w->choosers.push_back(std::string(name != nullptr ? name : "") + " in " +
                                      (folder != nullptr ? folder : ""));
                g_free(folder);
                g_free(name);
                w->answer_chooser(GTK_FILE_CHOOSER(chooser), gtk_window_get_transient_for(GTK_WINDOW(chooser)));
              }
              return G_SOURCE_REMOVE;
            },
            data);
        return TRUE;
      },
      &w, nullptr);
}

// A page in the pane, and a hidden frame of another origin in it that tries to write the user's
// files and to raise dialogs: the frame gets nothing, no dialog shows, no file changes. Then the
// pane's own page: its confirm() shows over the window titled with its origin only and is
// answered; its downloads ask through the save dialog, which saves where the user chose or
// nothing when the user cancels. The shell page's download is refused as the frame's are. The
// permission requests the page makes are refused. All of it while every web process runs in a
// mount namespace of its own, the shell page's calls among it; and the application's folders,
// found made 0755 under the usual umask, are the user's alone after the start, while a folder
// inside keeps its mode.
TEST(ShellWindow, APanesFramesOfAnotherOriginGetNoDownloadOrDialogAndItsOwnPageAsks) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  ::umask(022);
  const std::vector<std::filesystem::path> own_folders{
      std::filesystem::path(g_getenv("XDG_DATA_HOME")) / "ru.selvan.desktop.e2e",
      std::filesystem::path(g_getenv("XDG_CACHE_HOME")) / "ru.selvan.desktop.e2e"};
  for (const auto& folder : own_folders) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "inside");
  }
  const auto mode_of = [](const std::filesystem::path& path) {  // "0755"
    char text[8];
    std::snprintf(text, sizeof text, "%04o",
                  static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::mask));
    return std::string(text);
  };
  ASSERT_EQ(mode_of(own_folders[0]), "0755");
  std::size_t shell_calls = 0;
  std::vector<std::string> web_namespaces;  // of every web process, once the pages are done
  const std::filesystem::path downloads = fresh_download_folder();
  ASSERT_FALSE(downloads.empty()) << "HOME and XDG_CONFIG_HOME must be set";
  const std::filesystem::path home = downloads.parent_path();
  // The user's files: of the names the frame uses, in the download folder and in the home.
  for (const auto& folder : {downloads, home}) {
    for (const char* name : {"victim.txt", "notes.txt", "launcher.desktop"}) {
      std::ofstream(folder / name, std::ios::binary) << "the user's own " << name << "\n\x01\xff";
    }
  }
  const auto before = files_under(home);

  Watch w;
  w.main_title = ctx->config.product_name;
  watch(w);
  std::vector<nlohmann::json> reports;
  std::optional<nlohmann::json> foreign, permissions, own_confirm;
  std::shared_ptr<WebView> pane;
  Application* application = nullptr;
  enum class Phase { Foreign, OwnBlob, OwnAttachment, Done } phase = Phase::Foreign;
  GtkWindow* app_window = nullptr;
  std::vector<std::string> chooser_parents_wrong;
  w.answer_chooser = [&](GtkFileChooser* chooser, GtkWindow* parent) {
    if (parent != app_window) chooser_parents_wrong.push_back(gtk_file_chooser_get_current_name(chooser));
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    // The blob's is cancelled, the attachment's saved under a name of the user's choice.
    if (phase == Phase::OwnBlob) {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    } else {
      gtk_file_chooser_set_current_name(chooser, "chosen.txt");
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    }
  };
  std::unique_ptr<EffectsSite> site;
  std::shared_ptr<WebView> shell;
  // The pane's own page, once the frame is done: a confirm() and a blob download, then an
  // attachment its main frame goes to. The shell page's blob download, meanwhile, is refused.
  const auto progress = [&] {
    if (phase == Phase::Foreign && foreign && permissions && w.downloads_ended.size() >= 5 && !w.sign_ins.empty()) {
      phase = Phase::OwnBlob;
      EXPECT_TRUE(shell->evaluate("{const a = document.createElement('a');\n"
                                  "a.href = URL.createObjectURL(new Blob(['shell blob'])); a.download = 'notes.txt';\n"
                                  "document.body.appendChild(a); a.click();}")
                      .ok());
      EXPECT_TRUE(pane->evaluate("{const report = (r) => fetch('" + site->url("/report") +
                                 "', {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)});\n"
                                 "report({who: 'own-confirm', value: confirm('Продолжить?')});\n"
                                 "const a = document.createElement('a');\n"
                                 "a.href = URL.createObjectURL(new Blob(['own blob'])); a.download = 'victim.txt';\n"
                                 "document.body.appendChild(a); a.click();}")
                      .ok());
    }
    if (phase == Phase::OwnBlob && own_confirm && w.downloads_ended.size() >= 7) {
      phase = Phase::OwnAttachment;
      EXPECT_TRUE(pane->evaluate("location.href = '/attach?' + encodeURIComponent('../.report.txt');").ok());
    }
    if (phase == Phase::OwnAttachment && w.downloads_ended.size() >= 8) {
      phase = Phase::Done;
      for (pid_t pid : e2e::web_processes_below(getpid())) web_namespaces.push_back(e2e::mount_namespace(pid));
      application->exit(0);
    }
  };
  w.on_change = progress;
  site = std::make_unique<EffectsSite>([&](const nlohmann::json& report) {
    const std::string who = report.is_object() ? report.value("who", "") : "";
    if (who == "foreign") foreign = report;
    if (who == "permissions") permissions = report;
    if (who == "own-confirm") own_confirm = report;
    progress();
  });
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    application = &app;
    if (auto opened = open_pane(app, *ctx, site->url("/pane?token=s3cret"), pane, shell); !opened) return opened;
    app_window = GTK_WINDOW(visible_toplevel(GTK_TYPE_APPLICATION_WINDOW));
    return {};
  };
  builder.commands = [&](Invocation& call) {
    if (call.caller.webview_label == "shell") ++shell_calls;
    call.responder.resolve(unconfigured_snapshot().dump());
    return true;
  };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);

  EXPECT_GT(shell_calls, 0u) << "the shell page's calls never came";
  EXPECT_GE(web_namespaces.size(), 2u) << "the shell view and the pane, a web process each";
  for (const auto& web : web_namespaces) EXPECT_NE(web, e2e::mount_namespace(getpid())) << "a web process outside a sandbox";
  for (const auto& folder : own_folders) {
    EXPECT_EQ(mode_of(folder), "0700") << folder;
    EXPECT_EQ(mode_of(folder / "inside"), "0755") << folder;
  }

  // The foreign frame: every dialog answered as dismissed without showing, every download refused.
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->at("answers"), nlohmann::json::parse(R"({"alert": "undefined", "confirm": false, "prompt": null,
      "inner": null, "deleted": false, "again": null})"));
  EXPECT_EQ(w.sign_ins, std::vector<std::string>{site->url("", "localhost") + " cancelled"});
  ASSERT_TRUE(permissions);
  for (const char* what : {"geolocation", "notifications", "camera", "clipboard"}) {
    const std::string outcome = permissions->value(what, "");
    EXPECT_TRUE(outcome.rfind("refused", 0) == 0 || outcome == "denied") << what << ": " << outcome;
  }
  // The own page's confirm, answered "OK" in a window titled with the page's origin.
  ASSERT_TRUE(own_confirm);
  EXPECT_EQ(own_confirm->value("value", false), true);
  std::vector<std::string> shown;
  for (const auto& d : w.dialogs) shown.push_back(d.message + " titled " + d.x_title);
  EXPECT_EQ(shown, std::vector<std::string>{"Продолжить? titled " + site->url("")});
  // Two save dialogs, both over the application's window, in the download folder, the second
  // with the served name reduced to a plain file name.
  EXPECT_EQ(w.choosers, (std::vector<std::string>{"victim.txt in " + downloads.string(),
                                                   "report.txt in " + downloads.string()}));
  EXPECT_EQ(chooser_parents_wrong, std::vector<std::string>{});
  // Nothing changed but the file the user chose.
  auto after = files_under(home);
  const auto chosen = after.find("Загрузки/chosen.txt");
  EXPECT_NE(chosen, after.end()) << "the accepted download is not where the user chose";
  if (chosen != after.end()) {
    EXPECT_EQ(chosen->second, EffectsSite::attachment("../.report.txt"));
    after.erase(chosen);
  }
  EXPECT_EQ(after, before);
}

// Spellings of this machine a page may write in an address, each of which WebKit loads from
// loopback: it writes the numeric ones as 127.0.0.1 or [::1], and keeps a name's final dot, the
// IPv4-mapped form ([::ffff:7f00:1]) and the unspecified [::] and [::ffff:0:0], which the kernel
// connects to loopback.
constexpr const char* kLoopbackSpellings[] = {
    "localhost", "a.localhost", "LOCALHOST.", "a.localhost.", "127.1", "0x7f.1", "2130706433",
    "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::ffff:0.0.0.0]", "[::]",
};

// Behind a proxy that one variable names, with no exceptions: the pane's page on the loopback
// address, and what it loads from loopback in every spelling, go straight to the loopback server;
// a remote http page comes through the proxy, and an https address it loads asks the proxy for a
// tunnel, as GIO sends https through the http variable where no https one is set. The proxy here
// is a loopback server too, which answers for the remote host, refuses tunnels and the rest, and
// logs every request it gets.
void loopback_goes_direct_behind_a_proxy_named_by(const char* variable) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  std::vector<std::string> proxied;  // "method host path" of each request the proxy got
  std::optional<nlohmann::json> loopback, remote;
  Application* application = nullptr;
  std::unique_ptr<LoopbackServer> site;
  const auto report_to = [&]() {
    return "<script>const report = (r) => fetch('http://127.0.0.1:" + std::to_string(site->port()) +
           "/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)});\n";
  };
  const auto on_report = [&](const nlohmann::json& report) {
    const std::string who = report.is_object() ? report.value("who", "") : "";
    if (who == "loopback") loopback = report;
    if (who == "remote") remote = report;
    if (loopback && remote) application->exit(0);
  };
  site = std::make_unique<LoopbackServer>(
      on_report,
      [&](SoupServerMessage* msg, const std::string& path) {
        if (path == "/page") {
          // The page's images, one from each spelling, report once each has loaded or failed.
          std::string images;
          for (const char* host : kLoopbackSpellings) {
            images += "<img alt='" + std::string(host) + "' src='http://" + host + ":" + std::to_string(site->port()) +
                      "/img.png'>";
          }
          LoopbackServer::respond(msg, "text/html; charset=utf-8",
                                  "<!doctype html><meta charset=utf-8>" + report_to() +
                                      "addEventListener('load', () => report({who: 'loopback', images: "
                                      "Object.fromEntries([...document.images].map((i) => [i.alt, i.naturalWidth]))"
                                      "}));</script>" +
                                      images);
        } else if (path == "/img.png") {
          LoopbackServer::respond(msg, "image/png", PaneServer::png());
        } else {
          LoopbackServer::not_found(msg);
        }
      },
      0, false);
  LoopbackServer proxy([](const nlohmann::json&) {}, [&](SoupServerMessage* msg, const std::string& path) {
    GUri* uri = soup_server_message_get_uri(msg);
    const std::string method = soup_server_message_get_method(msg);
    const std::string host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
    if (method == "CONNECT") {
      proxied.push_back(method + " " + host + ":" + std::to_string(g_uri_get_port(uri)));
      soup_server_message_set_status(msg, 403, nullptr);
      return;
    }
    proxied.push_back(method + " " + host + " " + path);
    if (host != "selvan-remote.invalid") {
      // A loopback request that went through the proxy. Without its page nothing will report:
      // the test has seen enough.
      soup_server_message_set_status(msg, 502, nullptr);
      if (path == "/page") application->exit(0);
      return;
    }
    // The image's load or failure, whichever, ends the page's part.
    LoopbackServer::respond(msg, "text/html; charset=utf-8",
                            "<!doctype html><meta charset=utf-8>" + report_to() +
                                "const image = new Image(); image.onload = image.onerror = () => "
                                "report({who: 'remote'}); image.src = 'https://selvan-remote.invalid/tunnelled.png';"
                                "</script>");
  });
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY", "XDG_CURRENT_DESKTOP", "GIO_USE_PROXY_RESOLVER"}) {
    g_unsetenv(name);
  }
  g_setenv(variable, ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), TRUE);
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    application = &app;
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    for (const auto& [label, url] : {std::pair<std::string, std::string>{"computer", "http://127.0.0.1:" +
                                                                                       std::to_string(site->port()) +
                                                                                       "/page?token=s3cret"},
                                     {"server", "http://selvan-remote.invalid/"}}) {
      WebViewSpec spec;
      spec.label = label;
      spec.url = url;
      spec.bounds = LogicalRect{0, 42, 500, 678};
      if (auto view = window.value()->add_child_webview(std::move(spec)); !view) return platform::err(view.error());
    }
    return {};
  };
  builder.commands = [](Invocation& call) {
    call.responder.resolve(unconfigured_snapshot().dump());
    return true;
  };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);
  EXPECT_EQ(proxied, (std::vector<std::string>{"GET selvan-remote.invalid /", "CONNECT selvan-remote.invalid:443"}));
  ASSERT_TRUE(loopback);
  nlohmann::json loaded = nlohmann::json::object();
  for (const char* host : kLoopbackSpellings) loaded[host] = 2;
  EXPECT_EQ(loopback->value("images", nlohmann::json()), loaded) << "an image from loopback did not load";
  EXPECT_TRUE(remote) << "the remote page did not come through the proxy";
}

// Many shells and container images set only the upper case.
TEST(ShellWindow, LoopbackInEverySpellingGoesDirectBehindAnUpperCaseHttpProxyAndRemoteAddressesFollowIt) {
  loopback_goes_direct_behind_a_proxy_named_by("HTTP_PROXY");
}

// The common /etc/environment line.
TEST(ShellWindow, LoopbackInEverySpellingGoesDirectBehindALowerCaseHttpProxyAndRemoteAddressesFollowIt) {
  loopback_goes_direct_behind_a_proxy_named_by("http_proxy");
}

TEST(ShellWindow, WorkersDriveWebViewsThroughTheMainLoop) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  std::vector<std::string> failures;  // written by the worker, read after the loop ended
  std::thread worker;
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    auto main_window = window.value();
    // As a command task would: every operation from another thread, awaited.
    worker = std::thread([&app, main_window, &failures] {
      auto expect = [&](bool ok, const char* what) {
        if (!ok) failures.push_back(what);
      };
      WebViewSpec spec;
      spec.label = "computer";
      spec.url = "about:blank";
      spec.bounds = LogicalRect{0, 42, 300, 200};
      auto view = main_window->add_child_webview(spec);
      expect(view.ok(), "add");
      if (!view.ok()) {
        app.exit(1);
        return;
      }
      expect(!main_window->add_child_webview(spec).ok(), "a second view with the label is refused");
      expect(view.value()->set_bounds(LogicalRect{0, 80, 400, 300}).ok(), "bounds");
      expect(view.value()->hide().ok(), "hide");
      expect(view.value()->show().ok(), "show");
      expect(view.value()->set_zoom(1.25).ok(), "zoom");
      expect(!view.value()->set_zoom(0).ok(), "a zero zoom is refused");
      // At the desktop's usual 96 dpi the page is drawn at the zoom it was given, the shell page
      // at none.
      auto zoom = view.value()->page_zoom();
      expect(zoom.ok() && zoom.value() == 1.25, "the page's zoom on screen");
      auto shell_zoom = main_window->webview("shell")->page_zoom();
      expect(shell_zoom.ok() && shell_zoom.value() == 1.0, "the shell page's zoom on screen");
      expect(view.value()->evaluate("document.title = 'x'").ok(), "evaluate");
      auto url = view.value()->url();
      expect(url.ok() && url.value() == "about:blank", "url");
      expect(main_window->webview("computer") != nullptr, "lookup");
      expect(view.value()->close().ok(), "close");
      expect(main_window->webview("computer") == nullptr, "the label is free after close");
      expect(!view.value()->show().ok(), "a closed view fails instead of crashing");
      expect(!main_window->webview("shell")->close().ok(), "the window's own view does not close alone");
      auto size = main_window->inner_size();
      auto scale = main_window->scale_factor();
      expect(size.ok() && scale.ok() && scale.value() == 1.0, "geometry");
      app.exit(0);
    });
    return {};
  };
  builder.commands = [](Invocation&) { return false; };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);
  worker.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// What one start of the main window showed by the shell page's first call: the run's status, the
// mount namespaces of the web processes at that call, and all that stderr said meanwhile.
struct FirstShellCall {
  int status = -1;
  std::size_t shell_calls = 0;
  std::vector<std::string> web_namespaces;
  std::string said;
};

FirstShellCall start_until_the_first_shell_call(const std::shared_ptr<const context::AppContext>& ctx) {
  FirstShellCall seen;
  char log_name[] = "/tmp/selvan-stderr-XXXXXX";
  const int log = ::mkstemp(log_name);
  if (log < 0) return seen;
  std::fflush(stderr);
  const int saved_stderr = ::dup(2);
  ::dup2(log, 2);
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    return window ? ShellResult<void>{} : platform::err(window.error());
  };
  Application* application = nullptr;
  builder.commands = [&](Invocation& call) {
    if (call.caller.webview_label == "shell" && seen.shell_calls++ == 0) {
      for (pid_t pid : e2e::web_processes_below(getpid())) seen.web_namespaces.push_back(e2e::mount_namespace(pid));
      application->exit(0);
    }
    call.responder.resolve(unconfigured_snapshot().dump());
    return true;
  };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  if (app.ok()) {
    application = app.value().get();
    seen.status = app.value()->run([](Application&, RunEvent&) {});
  }
  std::fflush(stderr);
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  std::ifstream in(log_name);
  seen.said.assign(std::istreambuf_iterator<char>(in), {});
  ::close(log);
  ::unlink(log_name);
  std::cerr << seen.said;
  return seen;
}

const std::string kUnconfinedLine = "the web pages run without WebKit's sandbox, which cannot run here: ";

// Where WebKit's sandboxed launch would fail (no right to make namespaces, a runtime folder too
// long for the sandbox's sockets, a container that covers parts of /proc, no new network
// namespace allowed, a bubblewrap that never ends), WebKit would end the program at its first web
// process. The window comes up without the sandbox: the shell page's calls arrive from a web
// process in the application's own mount namespace, and stderr says so once. Where the run names
// SELVAN_E2E_UNCONFINED_BECAUSE, the line gives that reason.
TEST(ShellWindow, WhereTheSandboxCannotRunThePagesWorkUnconfinedAndStderrSaysSoOnce) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  const FirstShellCall seen = start_until_the_first_shell_call(ctx);

  EXPECT_EQ(seen.status, 0);
  EXPECT_GT(seen.shell_calls, 0u) << "the shell page's calls never came";
  EXPECT_EQ(seen.web_namespaces, std::vector<std::string>{e2e::mount_namespace(getpid())});
  const auto first = seen.said.find(kUnconfinedLine);
  ASSERT_NE(first, std::string::npos) << seen.said;
  EXPECT_EQ(seen.said.find(kUnconfinedLine, first + 1), std::string::npos) << "said more than once: " << seen.said;
  if (const char* because = std::getenv("SELVAN_E2E_UNCONFINED_BECAUSE")) {
    const std::string line = seen.said.substr(first, seen.said.find('\n', first) - first);
    EXPECT_NE(line.find(because), std::string::npos) << line;
  }
}

// Where the launch succeeds (here in a user namespace of its own, as an unprivileged container
// that leaves /proc whole runs a program), every web process runs in a mount namespace of its
// own, and stderr says nothing of the sandbox.
TEST(ShellWindow, WhereTheSandboxCanRunEveryWebProcessRunsInAMountNamespaceOfItsOwn) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  const FirstShellCall seen = start_until_the_first_shell_call(ctx);

  EXPECT_EQ(seen.status, 0);
  EXPECT_GT(seen.shell_calls, 0u) << "the shell page's calls never came";
  ASSERT_FALSE(seen.web_namespaces.empty()) << "no web process below the application";
  for (const auto& web : seen.web_namespaces) EXPECT_NE(web, e2e::mount_namespace(getpid())) << "a web process outside a sandbox";
  EXPECT_EQ(seen.said.find(kUnconfinedLine), std::string::npos) << seen.said;
}

// Xvfb offers GL only through Mesa's llvmpipe, a CPU rasteriser: there GL compositing costs each
// web process much memory and draws animations slowly, so every view paints without it. Each view
// keeps a web process of its own.
TEST(ShellWindow, OnACpuRasteriserEveryViewPaintsWithoutCompositingInAProcessOfItsOwn) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  struct Seen {
    Application* app = nullptr;
    gint64 deadline = 0;
    std::optional<std::string> renderer;
    std::size_t processes = 0;
    std::vector<int> policies;  // one per web view found in the toplevels
  } seen;
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    seen.app = &app;
    seen.renderer = platform::gtk::display_gl_renderer();
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    for (const char* label : {"computer", "server"}) {
      WebViewSpec pane;
      pane.label = label;
      pane.url = "about:blank";
      pane.bounds = LogicalRect{0, 42, 400, 300};
      if (auto view = window.value()->add_child_webview(std::move(pane)); !view)
        return platform::err(view.error());
    }
    // The views start their processes as they load: poll for them, with a deadline.
    seen.deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<Seen*>(data);
          s->processes = e2e::web_processes_below(getpid()).size();
          if (s->processes < 3 && g_get_monotonic_time() < s->deadline) return G_SOURCE_CONTINUE;
          std::vector<WebKitWebView*> views;
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* it = toplevels; it != nullptr; it = it->next)
            e2e::collect_web_views(GTK_WIDGET(it->data), views);
          g_list_free(toplevels);
          for (WebKitWebView* view : views) {
            s->policies.push_back(
                webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)));
          }
          s->app->exit(0);
          return G_SOURCE_REMOVE;
        },
        &seen);
    return {};
  };
  builder.commands = [](Invocation&) { return false; };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);

  ASSERT_EQ(platform::gtk::compositing_for(seen.renderer), platform::gtk::Compositing::Off)
      << "not a CPU rasteriser: " << seen.renderer.value_or("(no GL)");
  EXPECT_EQ(seen.processes, 3u) << "the shell view and the two panes, a web process each";
  EXPECT_EQ(seen.policies, std::vector<int>(3, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER));
}

// A site for the pane frame and navigation test, on one port and two origins: the pane lives on
// 127.0.0.1, "localhost" is the foreign origin. Each page reports to "/report" on 127.0.0.1.
class FrameSite {
 public:
  explicit FrameSite(std::function<void(const nlohmann::json&)> on_report)
      : server_(std::move(on_report), [this](SoupServerMessage* msg, const std::string& path) { handle(msg, path); }),
        port_(server_.port()) {}

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // The ways a main frame tries to leave for the foreign origin, each from a page of its own.
  static const std::vector<std::string>& tries() {
    static const std::vector<std::string> all = {"assign",       "href",         "link",       "gesture",
                                                 "form",         "redirect",     "refresh",    "open-self",
                                                 "open-top",     "data",         "about-blank", "about-srcdoc",
                                                 "appearance",   "redirect-307", "redirect-308", "refresh-header",
                                                 "frame-appearance", "fetch", "fetch-link", "fetch-form",
                                                 "fetch-appearance", "fetch-long"};
    return all;
  }
  // The tries that leave while a reply is still coming in, each in its own way.
  static bool streaming(const std::string& how) { return how.rfind("fetch", 0) == 0; }
  // Where each try sends the main frame.
  std::string target(const std::string& how) const {
    if (how == "appearance" || how == "frame-appearance" || how == "fetch-appearance") return url(std::string(desktop::kAppearancePath));
    if (how == "data") return "data:text/plain,away";
    if (how == "about-blank") return "about:blank";
    if (how == "about-srcdoc") return "about:srcdoc";
    // Far past what the page's process announces of an address.
    if (how == "fetch-long") {
      return url("/away?" + how + "&" + std::string(64 * SELVAN_ANNOUNCED_ADDRESS_LIMIT, 'q'), "localhost");
    }
    return url("/away?" + how, "localhost");
  }
  // Ends the reply "/stream" holds open.
  void finish_stream() {
    if (stream_ == nullptr) return;
    soup_message_body_append(soup_server_message_get_response_body(stream_), SOUP_MEMORY_STATIC, "rest", 4);
    soup_message_body_complete(soup_server_message_get_response_body(stream_));
    soup_server_message_unpause(stream_);
    g_clear_object(&stream_);
  }
  // Every request that reached the foreign origin's "/away": method, query and body.
  std::vector<std::string> away_requests;  // main thread
  // The sub-frames of the frames page, by what each reports when it runs.
  static const std::vector<std::string>& frames() {
    static const std::vector<std::string> all = {"same-origin", "cross-origin", "cross-origin-sandboxed",
                                                 "data",        "blob",         "about-blank",
                                                 "srcdoc",      "srcdoc-sandboxed"};
    return all;
  }

 private:
  std::string reporter() const {
    return "const report = (r) => fetch('" + url("/report") +
           "', {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)});\n";
  }
  // A frame document that tells its parent it runs.
  static std::string child(const std::string& kind) {
    return "<!doctype html><p>" + kind + "</p><script>parent.postMessage(" + nlohmann::json(kind).dump() +
           ", '*')</script>";
  }
  // A script text inside an inline script: "</" would end the script element.
  static std::string in_script(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') out += '\\';
    }
    return out;
  }
  // An attribute value holding markup.
  static std::string attribute(const std::string& markup) {
    std::string out;
    for (char c : markup) out += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
  }
  void handle(SoupServerMessage* msg, const std::string& p) {
    std::string body;
    const std::string away = url("/away", "localhost");
    if (p == "/frames") {
      // Every frame posts its kind; the page's own message after its load comes after theirs.
      const std::string srcdoc = child("srcdoc");
      body = "<!doctype html><meta charset=utf-8><script>" + reporter() +
             "const loaded = [];\n"
             "addEventListener('message', (e) => {\n"
             "  if (e.data === 'frames-done') { report({who: 'frames', loaded}); return; }\n"
             "  loaded.push(e.data);\n"
             "});\n"
             "addEventListener('load', () => {\n"
             "  const blank = document.getElementById('blank');\n"
             "  if (blank.contentDocument && blank.contentDocument.URL === 'about:blank') loaded.push('about-blank');\n"
             "  postMessage('frames-done', '*');\n"
             "});\n"
             "</script>"
             "<iframe src='" + url("/child?same-origin") + "'></iframe>"
             "<iframe src='" + url("/commands", "localhost") + "'></iframe>"
             "<iframe sandbox='allow-scripts' src='" + url("/child?cross-origin-sandboxed", "localhost") + "'></iframe>"
             "<iframe src=\"data:text/html," + attribute(child("data")) + "\"></iframe>"
             "<iframe id=blank src='about:blank'></iframe>"
             "<iframe srcdoc=\"" + attribute(child("srcdoc")) + "\"></iframe>"
             "<iframe sandbox='allow-scripts' srcdoc=\"" + attribute(child("srcdoc-sandboxed")) + "\"></iframe>"
             "<script>\n"
             "const blob = URL.createObjectURL(new Blob([" + in_script(nlohmann::json(child("blob")).dump()) +
             "], {type: 'text/html'}));\n"
             "const frame = document.createElement('iframe');\n"
             "frame.src = blob;\n"
             "document.body.appendChild(frame);\n"
             "</script>";
    } else if (p == "/child") {
      const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
      body = child(query != nullptr ? query : "");
    } else if (p == "/commands") {
      // A frame from another origin asks for every command and window operation of the page
      // interface, then says it runs.
      body = "<!doctype html><meta charset=utf-8><script>" + reporter() +
             "parent.postMessage('cross-origin', '*');\n"
             "const names = ['desktop_check_update', 'desktop_dismiss_update', 'desktop_open_appearance',\n"
             "  'desktop_open_update', 'desktop_request_link_code', 'desktop_retry_core', 'desktop_select_tab',\n"
             "  'desktop_sign_in', 'desktop_status', 'desktop_sync_appearance'];\n"
             "const calls = names.map((name) => [name, () => window.selvanShell.invoke(name, {})]);\n"
             "for (const op of ['minimize', 'toggleMaximize', 'close', 'startDragging'])\n"
             "  calls.push(['window.' + op, () => window.selvanShell.window[op]()]);\n"
             "Promise.all(calls.map(([name, call]) => call().then(\n"
             "  (v) => ({name, ok: true}), (e) => ({name, ok: false, error: String(e.message)}))))\n"
             "  .then((results) => report({who: 'commands', results}));\n"
             "</script>";
    } else if (p.rfind("/try/", 0) == 0) {
      // The page reports that it is there, then tries to leave (the gesture case waits for the
      // test's click on the link that covers it).
      const std::string how = p.substr(5);
      std::string attempt;
      std::string markup;
      if (how == "assign") attempt = "location.assign('" + away + "?assign')";
      if (how == "href") attempt = "location.href = '" + away + "?href'";
      if (how == "link") attempt = "document.getElementById('out').click()";
      if (how == "form") attempt = "document.forms[0].submit()";
      if (how == "redirect") attempt = "location.href = '" + url("/redirect") + "'";
      if (how == "refresh") attempt = "document.head.insertAdjacentHTML('beforeend', \"<meta http-equiv=refresh content='0;url=" + away + "?refresh'>\")";
      if (how == "open-self") attempt = "window.open('" + away + "?open-self', '_self')";
      if (how == "open-top") attempt = "window.open('" + away + "?open-top', '_top')";
      if (how == "data" || how == "about-blank" || how == "about-srcdoc" || how == "appearance") {
        attempt = "location.href = '" + target(how) + "'";
      }
      if (how == "redirect-307") attempt = "document.getElementById('secret').submit()";
      if (how == "redirect-308") attempt = "location.href = '" + url("/redirect?308") + "'";
      // A reply still coming in when the main frame is sent away, read to its end.
      if (streaming(how)) {
        const std::string leave = how == "fetch-link" ? "document.getElementById('out').click()"
                                  : how == "fetch-form" ? "document.forms[0].submit()"
                                                        : "location.href = '" + target(how) + "'";
        attempt = "(async () => {\n"
                  "  const reader = (await fetch('/stream')).body.getReader();\n"
                  "  const decoder = new TextDecoder();\n"
                  "  let chunk = await reader.read();\n"
                  "  let text = decoder.decode(chunk.value);\n"
                  "  " + leave + ";\n"
                  "  try {\n"
                  "    while (!(chunk = await reader.read()).done) text += decoder.decode(chunk.value);\n"
                  "    report({who: 'fetched', how: " + nlohmann::json(how).dump() + ", text});\n"
                  "  } catch (e) {\n"
                  "    report({who: 'fetched', how: " + nlohmann::json(how).dump() + ", error: String(e)});\n"
                  "  }\n"
                  "})()";
      }
      markup = "<a id=out href='" + away + "?" + how +
               "' style='display:block;position:fixed;inset:0;background:#cfd8dc'>out</a>"
               "<form method=post action='" + away + "?" + how + "'><input type=hidden name=a value=b></form>"
               "<form id=secret method=post action='" + url("/redirect?307") +
               "'><input type=hidden name=secret value=s3cret></form>";
      // A hidden frame of the foreign origin that asks for the reserved path in a frame of its own.
      if (how == "frame-appearance") {
        markup += "<iframe style='position:fixed;width:1px;height:1px;border:0' src='" +
                  url("/appearance-frame", "localhost") + "'></iframe>";
      }
      // A page that comes back (a main frame brought back from where it was sent) says so instead
      // of trying again.
      const std::string json_how = nlohmann::json(how).dump();
      body = "<!doctype html><meta charset=utf-8><body>" + markup + "<script>" + reporter() +
             "addEventListener('message', (e) => { if (e.data === 'framed') report({who: 'framed', how: " + json_how +
             "}); });\n"
             "if (sessionStorage.getItem('tried-' + " + json_how + ")) {\n"
             "  report({who: 'back', how: " + json_how + ", at: location.href});\n"
             "} else {\n"
             "  sessionStorage.setItem('tried-' + " + json_how + ", '1');\n"
             "  report({who: 'try', how: " + json_how + ", at: location.href}).then(() => {" + attempt + "});\n"
             "}</script>";
      if (how == "refresh-header") {
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Refresh",
                                    ("0;url=" + away + "?refresh-header").c_str());
      }
    } else if (p == "/redirect") {
      // A same-origin address that sends the main frame away: 302 by default, 307 and 308 (which
      // keep a form's method and body) when asked.
      const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
      const std::string status = query != nullptr ? query : "";
      const std::string where = status.empty() ? away + "?redirect" : away + "?redirect-" + status;
      soup_server_message_set_redirect(msg, status.empty() ? 302 : std::stoi(status), where.c_str());
      return;
    } else if (p == "/stream") {
      // The first part now, the rest when finish_stream() says.
      soup_server_message_set_status(msg, 200, nullptr);
      SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
      soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
      soup_message_headers_set_content_type(headers, "text/plain", nullptr);
      soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_STATIC, "first ", 6);
      stream_ = SOUP_SERVER_MESSAGE(g_object_ref(msg));
      return;
    } else if (p == "/appearance-frame") {
      body = "<!doctype html><meta charset=utf-8><iframe src='" + url(std::string(desktop::kAppearancePath)) +
             "' onload=\"parent.postMessage('framed', '*')\"></iframe>";
    } else if (p == "/away") {
      // Reached only by a main frame that got away; a cookie would land in the jar.
      const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
      GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
      gsize size = 0;
      const char* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      away_requests.push_back(std::string(soup_server_message_get_method(msg)) + " " +
                              (query != nullptr ? query : "") + " " + std::string(raw != nullptr ? raw : "", size));
      g_bytes_unref(bytes);
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie",
                                  "taken=1; Path=/; HttpOnly");
      body = "<!doctype html><meta charset=utf-8><script>" + reporter() +
             "report({who: 'away', at: location.href});</script>";
    } else {
      LoopbackServer::not_found(msg);
      return;
    }
    LoopbackServer::respond(msg, "text/html; charset=utf-8", body);
  }

  LoopbackServer server_;
  int port_ = 0;
  SoupServerMessage* stream_ = nullptr;
};

// A pane's web view widget, found by its label.
WebKitWebView* web_view_labelled(const std::string& label) {
  std::vector<WebKitWebView*> views;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) e2e::collect_web_views(GTK_WIDGET(it->data), views);
  g_list_free(toplevels);
  for (WebKitWebView* view : views) {
    if (label == gtk_widget_get_name(GTK_WIDGET(view))) return view;
  }
  return nullptr;
}

// A primary click at a point of the widget, as the user's pointer gives it: WebKit counts it as a
// user gesture.
void click(GtkWidget* widget, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = GDK_BUTTON_PRIMARY;
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

// Calls `then` once WebKit has done what a navigation decision asks. It is called from the hook,
// before the decision reaches the web process, so it starts on the next turn of the loop. Messages
// to and from the web process keep their order: an evaluation's answer comes after the start of a
// load that the decision let go on, except for a form, whose submission asks the UI process once
// more before its load starts, hence a second evaluation. A load that started is waited for to its
// end.
void after_decision(WebKitWebView* view, std::function<void()> then) {
  struct Wait {
    WebKitWebView* view;
    std::function<void()> then;
    int rounds = 2;
    gulong handler = 0;
    static void evaluate(Wait* wait) {
      webkit_web_view_evaluate_javascript(wait->view, "0", -1, nullptr, nullptr, nullptr, &Wait::answered, wait);
    }
    static void answered(GObject*, GAsyncResult* result, gpointer data) {
      auto* wait = static_cast<Wait*>(data);
      if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(wait->view, result, nullptr)) {
        g_object_unref(value);
      }
      if (webkit_web_view_is_loading(wait->view)) {
        wait->handler = g_signal_connect(wait->view, "load-changed", G_CALLBACK(&Wait::changed), wait);
      } else if (--wait->rounds > 0) {
        evaluate(wait);
      } else {
        done(wait);
      }
    }
    static void changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
      if (event != WEBKIT_LOAD_FINISHED) return;
      auto* wait = static_cast<Wait*>(data);
      g_signal_handler_disconnect(view, wait->handler);
      // Out of the signal's emission before anything navigates again.
      g_idle_add(+[](gpointer data) -> gboolean {
        done(static_cast<Wait*>(data));
        return G_SOURCE_REMOVE;
      }, wait);
    }
    static void done(Wait* wait) {
      wait->then();
      delete wait;
    }
  };
  g_idle_add(+[](gpointer data) -> gboolean {
    Wait::evaluate(static_cast<Wait*>(data));
    return G_SOURCE_REMOVE;
  }, new Wait{view, std::move(then)});
}

// One window with two panes under the real navigation filter. The "server" pane shows a page with
// every kind of sub-frame: all of them load, and the frame from another origin is refused every
// command and window operation. The "computer" pane goes through pages that each try one way of
// sending the main frame to another origin, to the reserved appearance path, or off its origin to
// an empty page: nothing reaches the other origin (no request, no cookie), and each leaves the pane
// on the page that tried. A hidden frame of another origin asking for the reserved path changes
// nothing.
TEST(ShellWindow, PaneSubFramesLoadWhileTheMainFrameNeverLeavesItsOrigin) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  // Main thread only: the site's handlers, the filters, the signal handlers.
  Application* application = nullptr;
  std::shared_ptr<WebView> computer;
  std::optional<nlohmann::json> frames;
  std::optional<nlohmann::json> commands;
  std::vector<std::string> away;                // where a main frame got to
  std::vector<std::string> refused;             // what the computer pane's filter refused
  std::map<std::string, std::string> stayed;    // try -> where the pane was once its try was decided
  std::vector<std::string> came_back;           // tries whose page was loaded again
  std::map<std::string, nlohmann::json> fetched;  // try -> what its running fetch read
  int appearance_opened = 0;
  std::optional<std::size_t> foreign_cookies;   // in the jar for the other origin, at the end
  std::size_t current = 0;                      // the try under way
  bool ready = false;                           // its page has reported
  bool tried = false;                           // its attempt was refused, came back or was framed
  bool deciding = false;
  bool finishing = false;
  const auto& tries = FrameSite::tries();
  std::unique_ptr<FrameSite> site;
  WebKitWebView* pane_view = nullptr;  // the computer pane's widget

  // The frame from another origin reports its calls after it said it runs. At the end the jar is
  // asked for the other origin's cookies.
  auto finish_if_done = [&] {
    if (finishing || !frames || current < tries.size()) return;
    const auto loaded = frames->value("loaded", std::vector<std::string>{});
    const bool asking = std::find(loaded.begin(), loaded.end(), "cross-origin") != loaded.end();
    if (!commands && asking) return;
    finishing = true;
    WebKitCookieManager* jar = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(pane_view)));
    struct Ask {
      std::optional<std::size_t>* count;
      Application* application;
    };
    webkit_cookie_manager_get_cookies(
        jar, site->url("/", "localhost").c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
          GList* cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          *ask->count = g_list_length(cookies);
          g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          ask->application->exit(0);
        },
        new Ask{&foreign_cookies, application});
  };
  // Once the try's page has reported and its attempt is over, and WebKit is done with it: note
  // where the pane is and start the next try.
  auto advance = [&] {
    if (deciding || !ready || !tried) return;
    deciding = true;
    after_decision(pane_view, [&] {
      const char* uri = webkit_web_view_get_uri(pane_view);
      stayed[tries[current]] = uri != nullptr ? uri : "";
      deciding = false;
      ready = false;
      tried = false;
      if (++current < tries.size()) {
        EXPECT_TRUE(computer->navigate(site->url("/try/" + tries[current])).ok());
      }
      finish_if_done();
    });
  };
  site = std::make_unique<FrameSite>([&](const nlohmann::json& report) {
    const std::string who = report.is_object() ? report.value("who", "") : "";
    const std::string how = report.is_object() ? report.value("how", "") : "";
    if (who == "frames") frames = report;
    if (who == "commands") commands = report;
    if (who == "away") away.push_back(report.value("at", ""));
    const bool now = current < tries.size() && how == tries[current];
    if (who == "try" && now) {
      ready = true;
      if (tries[current] == "gesture") click(GTK_WIDGET(pane_view), 40, 40);
    }
    if (who == "back") came_back.push_back(how);
    if (who == "fetched") fetched[how] = report;
    if ((who == "back" || who == "framed" || who == "fetched") && now) tried = true;
    advance();
    finish_if_done();
  });

  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    application = &app;
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    const auto pane = [&](const std::string& label, const std::string& start, LogicalRect bounds,
                          std::function<void(const std::string&, bool)> seen) -> ShellResult<std::shared_ptr<WebView>> {
      auto url = platform::url::Url::parse(start);
      desktop::NavigationFilter filter{*url, url->origin(), label == "computer", [&] { ++appearance_opened; }};
      WebViewSpec spec;
      spec.label = label;
      spec.url = start;
      spec.bounds = bounds;
      desktop::guard_pane(spec, std::move(filter));
      spec.on_navigation = [hook = std::move(spec.on_navigation), seen](const std::string& address) {
        const bool allowed = hook(address);
        seen(address, allowed);
        return allowed;
      };
      return window.value()->add_child_webview(std::move(spec));
    };
    auto server = pane("server", site->url("/frames"), LogicalRect{0, 42, 500, 678}, [](const std::string&, bool) {});
    if (!server) return platform::err(server.error());
    auto first = pane("computer", site->url("/try/" + tries[0]), LogicalRect{520, 42, 500, 678},
                      [&](const std::string& address, bool allowed) {
                        if (allowed) return;
                        refused.push_back(address);
                        if (current < tries.size() && address == site->target(tries[current])) {
                          // The running fetch ends once its page's navigation was refused.
                          if (FrameSite::streaming(tries[current])) {
                            site->finish_stream();
                            return;
                          }
                          tried = true;
                          advance();
                        }
                      });
    if (!first) return platform::err(first.error());
    computer = first.value();
    pane_view = web_view_labelled("computer");
    if (pane_view == nullptr) return platform::err(ShellError{"no widget for the computer pane"});
    return {};
  };
  builder.commands = [](Invocation& call) {
    EXPECT_EQ(call.caller.webview_label, "shell") << call.command << " from " << call.caller.frame_url;
    call.responder.resolve(unconfigured_snapshot().dump());
    return true;
  };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);

  // Every kind of sub-frame runs, srcdoc ones (sandboxed or not) included.
  ASSERT_TRUE(frames);
  std::vector<std::string> loaded = frames->value("loaded", std::vector<std::string>{});
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"about-blank", "blob", "cross-origin", "cross-origin-sandboxed", "data",
                                              "same-origin", "srcdoc", "srcdoc-sandboxed"}));
  ASSERT_TRUE(commands) << "the frame from another origin never ran";
  const auto results = commands->value("results", nlohmann::json::array());
  EXPECT_EQ(results.size(), 14u);
  for (const auto& result : results) {
    SCOPED_TRACE(result.dump());
    EXPECT_FALSE(result.value("ok", true));
    EXPECT_NE(result.value("error", "").find("not allowed"), std::string::npos);
  }

  // Nothing a refused navigation named was requested: no form body, no cookie.
  EXPECT_EQ(away, std::vector<std::string>{});
  EXPECT_EQ(site->away_requests, std::vector<std::string>{});
  EXPECT_EQ(foreign_cookies, std::optional<std::size_t>(0));
  for (const std::string& how : tries) {
    SCOPED_TRACE(how);
    EXPECT_EQ(stayed[how], site->url("/try/" + how));
    // A main frame sent to an empty page of no origin commits it and is brought back; the hidden
    // frame's request is a sub-frame's, which the filter is not asked about.
    const bool off_origin = how == "about-blank" || how == "about-srcdoc";
    if (off_origin || how == "frame-appearance") continue;
    EXPECT_NE(std::find(refused.begin(), refused.end(), site->target(how)), refused.end());
  }
  // A fetch under way is read to its end, however the page leaves: the page announced its
  // navigation, which was refused at its decision, before the engine would stop the page's loads.
  for (const std::string& how : tries) {
    if (!FrameSite::streaming(how)) continue;
    SCOPED_TRACE(how);
    ASSERT_TRUE(fetched.contains(how));
    EXPECT_EQ(fetched[how].value("text", ""), "first rest") << fetched[how].dump();
  }
  // The reserved path opens the appearance settings once per navigation of the main frame (the
  // plain one and the one with a fetch under way), never for the hidden frame.
  EXPECT_EQ(appearance_opened, 2);
}

// The text a web view shows, handed to `then` on the main thread ("" when it cannot be read).
void read_text(WebKitWebView* view, std::function<void(std::string)> then) {
  webkit_web_view_evaluate_javascript(
      view, "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> after(static_cast<std::function<void(std::string)>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        std::string text;
        if (value != nullptr) {
          char* raw = jsc_value_to_string(value);
          text = raw != nullptr ? raw : "";
          g_free(raw);
          g_object_unref(value);
        }
        (*after)(text);
      },
      new std::function<void(std::string)>(std::move(then)));
}

// Calls `then` on the main thread each time a view has finished a load and nothing loads any more.
void when_settled(WebKitWebView* view, std::function<void()> then) {
  g_signal_connect_data(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                          if (event != WEBKIT_LOAD_FINISHED) return;
                          struct Later {
                            WebKitWebView* view;
                            std::function<void()>* then;
                          };
                          g_idle_add(+[](gpointer data) -> gboolean {
                            std::unique_ptr<Later> later(static_cast<Later*>(data));
                            if (!webkit_web_view_is_loading(later->view)) (*later->then)();
                            return G_SOURCE_REMOVE;
                          }, new Later{v, static_cast<std::function<void()>*>(data)});
                        }),
                        new std::function<void()>(std::move(then)),
                        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        GConnectFlags{});
}

// A pane whose page cannot be loaded (the server is down) shows the pane's own short message in
// place of the engine's error page, and loads the address again when the pane is shown again and
// when the message's link is followed, once the server is up. A pane whose server's certificate
// is refused shows the same message.
TEST(ShellWindow, APaneWhoseLoadFailsShowsItsMessageAndLoadsAgainWhenShownOrAsked) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  // Main thread only.
  Application* application = nullptr;
  std::shared_ptr<WebView> pane;
  WebKitWebView* pane_view = nullptr;
  std::vector<std::string> messages;  // the text of the pane after each failure
  std::vector<std::string> loaded;    // the pages that reported
  std::unique_ptr<LoopbackServer> server;
  int port = 0;
  const auto page = [&](const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; };
  // A port that refuses connections: a server was there.
  server = std::make_unique<LoopbackServer>([](const nlohmann::json&) {}, [](SoupServerMessage*, const std::string&) {});
  port = server->port();
  server.reset();
  bool awaiting_failure = true;  // the next text read is that of a failure
  std::function<void()> finish;
  std::function<void()> down_and_on = [&] {
    // Down again, and the pane sent to another page of its origin.
    server.reset();
    awaiting_failure = true;
    EXPECT_TRUE(pane->navigate(page("/second")).ok());
  };
  auto on_report = [&](const nlohmann::json& report) {
    loaded.push_back(report.value("at", ""));
    if (loaded.size() == 1) {
      // Out of the server's own handler before it goes.
      g_idle_add(+[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      }, &down_and_on);
      return;
    }
    finish();
  };
  auto up = [&] {
    server = std::make_unique<LoopbackServer>(
        on_report,
        [&](SoupServerMessage* msg, const std::string&) {
          LoopbackServer::respond(msg, "text/html; charset=utf-8",
                                  "<!doctype html><meta charset=utf-8><script>fetch('" + page("/report") +
                                      "', {method: 'POST', mode: 'no-cors', body: JSON.stringify({at: "
                                      "location.href})});</script>");
        },
        port);
  };
  // After each failure the server comes up and the pane is shown again (first) or its link
  // followed (second).
  auto settled = [&] {
    read_text(pane_view, [&](std::string text) {
      if (text.empty() || !awaiting_failure) return;
      awaiting_failure = false;
      messages.push_back(text);
      if (text.find(desktop::kViewError) == std::string::npos) {
        ADD_FAILURE() << "the pane shows: " << text;
        application->exit(1);
        return;
      }
      up();
      if (messages.size() == 1) {
        EXPECT_TRUE(pane->show().ok());
      } else {
        webkit_web_view_evaluate_javascript(pane_view, "document.querySelector('a').click()", -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    });
  };
  // A second pane on an HTTPS server whose certificate the engine does not trust.
  const std::string source_dir = std::getenv("SELVAN_SOURCE_DIR") != nullptr ? std::getenv("SELVAN_SOURCE_DIR") : ".";
  const std::string tls_dir = std::string(std::getenv("SELVAN_BINARY_DIR") != nullptr ? std::getenv("SELVAN_BINARY_DIR") : ".") +
                              "/test-home/shell/tls";
  ASSERT_EQ(std::system(("bash '" + source_dir + "/tests/support/tls/make-test-certs.sh' '" + tls_dir + "'").c_str()), 0);
  GError* error = nullptr;
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_files((tls_dir + "/server.pem").c_str(), (tls_dir + "/server.key").c_str(), &error);
  ASSERT_NE(certificate, nullptr) << error->message;
  SoupServer* untrusted = soup_server_new("tls-certificate", certificate, nullptr);
  g_object_unref(certificate);
  int untrusted_requests = 0;
  soup_server_add_handler(untrusted, nullptr, +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    ++*static_cast<int*>(data);
    LoopbackServer::respond(msg, "text/html; charset=utf-8", "<!doctype html><p>trusted after all</p>");
  }, &untrusted_requests, nullptr);
  ASSERT_TRUE(soup_server_listen_local(untrusted, 0,
                                       static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
                                       &error));
  GSList* uris = soup_server_get_uris(untrusted);
  const std::string untrusted_url = "https://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) + "/";
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  std::string untrusted_text;
  finish = [&] {
    if (loaded.size() == 2 && !untrusted_text.empty()) application->exit(0);
  };

  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    application = &app;
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    auto start = platform::url::Url::parse(page("/"));
    WebViewSpec spec;
    spec.label = "computer";
    spec.url = start->href();
    spec.bounds = LogicalRect{0, 42, 1040, 678};
    desktop::guard_pane(spec, desktop::NavigationFilter{*start, start->origin(), true, [] {}});
    auto added = window.value()->add_child_webview(std::move(spec));
    if (!added) return platform::err(added.error());
    pane = added.value();
    pane_view = web_view_labelled("computer");
    if (pane_view == nullptr) return platform::err(ShellError{"no widget for the pane"});
    // Each time nothing loads any more the pane's text is read: the served pages have none, and
    // the page shown for a failure (a load of its own) has some.
    when_settled(pane_view, settled);

    auto tls_start = platform::url::Url::parse(untrusted_url);
    WebViewSpec tls_spec;
    tls_spec.label = "server";
    tls_spec.url = untrusted_url;
    tls_spec.bounds = LogicalRect{0, 42, 1040, 678};
    desktop::guard_pane(tls_spec, desktop::NavigationFilter{*tls_start, tls_start->origin(), false, [] {}});
    if (auto tls_pane = window.value()->add_child_webview(std::move(tls_spec)); !tls_pane) {
      return platform::err(tls_pane.error());
    }
    WebKitWebView* tls_view = web_view_labelled("server");
    if (tls_view == nullptr) return platform::err(ShellError{"no widget for the second pane"});
    when_settled(tls_view, [&, tls_view] {
      read_text(tls_view, [&](std::string text) {
        untrusted_text = text;
        finish();
      });
    });
    return {};
  };
  builder.commands = [](Invocation& call) {
    call.responder.resolve(unconfigured_snapshot().dump());
    return true;
  };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_EQ(loaded, (std::vector<std::string>{page("/"), page("/second")}));
  // A certificate refused is a failure too, and the page behind it was never asked for.
  EXPECT_NE(untrusted_text.find(desktop::kViewError), std::string::npos) << untrusted_text;
  EXPECT_EQ(untrusted_requests, 0);
  soup_server_disconnect(untrusted);
  g_object_unref(untrusted);
}

}  // namespace

// Each CTest test runs one case by filter: a filter that matches nothing must fail, not pass.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matched the filter\n");
    return 1;
  }
  return status;
}

// A page closing its window by script (window.close()) is a window operation too: it passes the
// permission check as "window:close" with the address of the page that asks.
struct ScriptedClose {
  std::mutex mutex;
  std::vector<std::string> checked;  // "command at address", in the order asked
  bool window_alive_at_exit = false;
  std::vector<std::string> events;
};

// Serves the shell view a page that runs `script`; no policy, so the page can be inline.
ShellConfig scripted_page_config(const std::shared_ptr<const context::AppContext>& ctx, const std::string& script,
                                 const std::shared_ptr<ScriptedClose>& seen) {
  ShellConfig config = config_for(ctx, nullptr);
  config.assets = [script](std::string_view path) -> std::optional<ServedFile> {
    if (path != "/index.html") return std::nullopt;
    return ServedFile{"<!doctype html><meta charset=utf-8><script>" + script + "</script>", "text/html", std::nullopt};
  };
  config.permissions = [ctx, seen](const PermissionRequest& request) {
    {
      std::lock_guard lock(seen->mutex);
      seen->checked.push_back(std::string(request.command) + " at " + std::string(request.frame_url));
    }
    return ctx->access.check(request);
  };
  return config;
}

// Opens the main window with its shell view and nothing else, keeping the application for the
// test to end.
SetupHook shell_view_only(const std::shared_ptr<const context::AppContext>& ctx, Application*& application) {
  return [ctx, &application](Application& app) -> ShellResult<void> {
    application = &app;
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    return {};
  };
}

TEST(ShellWindow, AForeignPageInTheShellViewCannotCloseTheWindowByScript) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  auto seen = std::make_shared<ScriptedClose>();
  PaneServer server([](const nlohmann::json&) {});
  Application* application = nullptr;
  Builder builder;
  builder.setup = shell_view_only(ctx, application);
  builder.commands = [](Invocation&) { return false; };
  // location.replace keeps the history at one entry, where WebKit lets a page close its window.
  ShellConfig config =
      scripted_page_config(ctx, "location.replace(" + nlohmann::json(server.closer_url()).dump() + ");", seen);
  auto check = config.permissions;
  // Once the close was put to the check, the test ends the application itself; had the window
  // closed, the application would have ended on its own before.
  config.permissions = [check, &application](const PermissionRequest& request) {
    const bool allowed = check(request);
    if (request.command == kWindowClose) application->exit(0);
    return allowed;
  };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([seen, &application](Application&, RunEvent& event) {
    if (std::holds_alternative<RunEvent::ExitRequested>(event.kind)) {
      std::lock_guard lock(seen->mutex);
      seen->window_alive_at_exit = application->window("shell") != nullptr;
    }
  }), 0);
  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->window_alive_at_exit);
  EXPECT_EQ(seen->checked, std::vector<std::string>{"window:close at " + server.closer_url()});
}

TEST(ShellWindow, TheShellPageClosesTheWindowByScriptAfterTheCheck) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  auto seen = std::make_shared<ScriptedClose>();
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    return {};
  };
  builder.commands = [](Invocation&) { return false; };
  builder.window_events.push_back([seen](Window&, const WindowEvent& event) {
    std::lock_guard lock(seen->mutex);
    if (std::holds_alternative<WindowEvent::CloseRequested>(event.kind)) seen->events.push_back("close-requested");
  });
  auto app = platform::gtk::build_application(scripted_page_config(ctx, "window.close();", seen), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->checked, std::vector<std::string>{"window:close at selvan://localhost/index.html"});
  EXPECT_EQ(seen->events, std::vector<std::string>{"close-requested"});
}

TEST(ShellWindow, TheShellPageLoadsImagesOnlyFromItsOwnFilesAndDataAddresses) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  PaneServer server([](const nlohmann::json&) {});
  const std::string image = PaneServer::png();
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(image.data()), image.size());
  const std::string data_url = std::string("data:image/png;base64,") + encoded;
  g_free(encoded);
  // The page of the application origin, delivered with the document policy as the shell page is;
  // its script (a file of its own, as script-src allows) loads three images and reports which
  // loaded.
  const std::string probe =
      "const load = (src) => new Promise((done) => {"
      "  const image = new Image(); image.onload = () => done(true); image.onerror = () => done(false);"
      "  image.src = src; });"
      "Promise.all([load('./dot.png'), load(" + nlohmann::json(data_url).dump() + "), load(" +
      nlohmann::json(server.image_url()).dump() + ")]).then(([own, data, remote]) =>"
      "  window.selvanShell.invoke('images', {own, data, remote}));";
  ShellConfig config = config_for(ctx, nullptr);
  const std::string policy = ctx->assets.document_policy();
  config.assets = [probe, image, policy](std::string_view path) -> std::optional<ServedFile> {
    if (path == "/index.html") {
      return ServedFile{"<!doctype html><meta charset=utf-8><script src='./probe.js'></script>", "text/html", policy};
    }
    if (path == "/probe.js") return ServedFile{probe, "text/javascript", std::nullopt};
    if (path == "/dot.png") return ServedFile{image, "image/png", std::nullopt};
    return std::nullopt;
  };
  config.permissions = [](const PermissionRequest& request) { return request.webview_label == "shell"; };
  nlohmann::json loaded;
  Application* application = nullptr;
  Builder builder;
  builder.setup = shell_view_only(ctx, application);
  builder.commands = [&](Invocation& call) {
    if (call.command != "images") return false;
    loaded = nlohmann::json::parse(call.args_json, nullptr, false);
    call.responder.resolve("null");
    application->exit(0);
    return true;
  };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);
  SCOPED_TRACE(loaded.dump());
  EXPECT_EQ(loaded.value("own", false), true);
  EXPECT_EQ(loaded.value("data", false), true);
  EXPECT_EQ(loaded.value("remote", true), false);
  // Refused by the policy before any request was made, not by a failed load.
  EXPECT_EQ(server.image_requests, 0);
}

TEST(ShellWindow, AWorkerEvaluatesWithoutWaitingForTheMainThreadAndScriptsRunInOrder) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  auto seen = std::make_shared<ScriptedClose>();
  ShellConfig config = scripted_page_config(ctx, "window.selvanShell.invoke('ready', {});", seen);
  config.permissions = [](const PermissionRequest& request) { return request.webview_label == "shell"; };
  std::vector<std::string> order;  // main thread
  bool worker_returned = false;
  Application* application = nullptr;
  Builder builder;
  builder.setup = shell_view_only(ctx, application);
  builder.commands = [&](Invocation& call) {
    order.push_back(call.command);
    call.responder.resolve("null");
    if (call.command == "ready") {
      // The main thread waits here for a worker that evaluates in the page: an evaluation that
      // waited for the main thread would never return.
      std::shared_ptr<WebView> view = call.webview;
      std::thread worker([view] {
        (void)view->evaluate("window.selvanShell.invoke('first', {});");
        (void)view->evaluate("window.selvanShell.invoke('second', {});");
      });
      worker.join();
      worker_returned = true;
    }
    if (call.command == "second") application->exit(0);
    return true;
  };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);
  EXPECT_TRUE(worker_returned);
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "first", "second"}));
}

TEST(ShellWindow, CallsPastTheBoundsAreRefusedInTheWebProcessAndCallsAtThemGoOn) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  auto seen = std::make_shared<ScriptedClose>();
  // Each case: a name, and arguments whose JSON text has the given length in bytes of UTF-8, made
  // of one letter of one, two or three bytes, or a name that does not convert to UTF-8 as written;
  // then a call from the page at addresses of the given length. The window permits every call of
  // the shell view, so a refusal can come only from the web process.
  const std::string script = R"(
    const NAME = )" + std::to_string(SELVAN_COMMAND_NAME_LIMIT) + R"(, ARGS = )" +
                             std::to_string(SELVAN_COMMAND_ARGS_LIMIT) + R"(, ADDRESS = )" +
                             std::to_string(SELVAN_CALLER_ADDRESS_LIMIT) + R"(;
    const argsOf = (bytes, letter) => {
      const width = new TextEncoder().encode(letter).length;
      const body = bytes - '{"p":""}'.length;
      return {p: letter.repeat(Math.floor(body / width)) + 'a'.repeat(body % width)};
    };
    const cases = [
      ['n'.repeat(NAME), {}],
      ['n'.repeat(NAME + 1), {}],
      ['я'.repeat(NAME / 2 + 1), {}],
      ['x'.repeat(100 * 1024 * 1024), {}],
      ['desktop_status', argsOf(ARGS, 'a')],
      ['desktop_status', argsOf(ARGS, 'я')],
      ['desktop_status', argsOf(ARGS + 1, 'a')],
      ['desktop_status', argsOf(ARGS + 1, 'я')],
      ['desktop_status', argsOf(ARGS + 1, '€')],
      ['desktop_status', argsOf(100 * 1024 * 1024, 'a')],
      // Names that do not convert to UTF-8 as written.
      ['desktop_status\u0000x', {}],
      ['desktop_status\uD800x', {}],
      ['\uDC00desktop_status', {}],
      ['я'.repeat(NAME / 2 - 1) + '\u0000', {}],
      ['я'.repeat(NAME / 2) + '\u0000', {}],
    ];
    // NUL and unpaired surrogates written out, so the outcomes cross as JSON.
    const shown = (text) => text.replace(/[\u0000\uD800-\uDFFF]/g, (c) => '<' + c.charCodeAt(0).toString(16) + '>');
    const outcome = (name, args) => window.selvanShell.invoke(name, args).then(
        () => 'answered', (e) => shown(String(e.message)));
    // The page's own address, made this long in bytes.
    const page = location.href;
    const addressed = (bytes) => {
      history.replaceState(null, '', page + '#' + 'q'.repeat(bytes - page.length - 1));
      return outcome('desktop_status', {});
    };
    Promise.all(cases.map(([name, args]) => outcome(name, args))).then(async (outcomes) => {
      for (const bytes of [ADDRESS, ADDRESS + 1, 20 * 1024 * 1024]) outcomes.push(await addressed(bytes));
      history.replaceState(null, '', page);
      window.selvanShell.invoke('done', {outcomes});
    });
  )";
  ShellConfig config = scripted_page_config(ctx, script, seen);
  config.permissions = [seen](const PermissionRequest& request) {
    std::lock_guard lock(seen->mutex);
    seen->checked.push_back(std::string(request.command.substr(0, 20)) + " " +
                            std::to_string(request.command.size()));
    return request.webview_label == "shell";
  };
  std::vector<std::string> outcomes;  // main thread
  Application* application = nullptr;
  Builder builder;
  builder.setup = shell_view_only(ctx, application);
  builder.commands = [&](Invocation& call) {
    if (call.command == "done") {
      outcomes = nlohmann::json::parse(call.args_json)["outcomes"].get<std::vector<std::string>>();
      call.responder.resolve("null");
      application->exit(0);
      return true;
    }
    if (call.command != "desktop_status") return false;
    call.responder.resolve("null");
    return true;
  };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);

  const std::string at_bound(SELVAN_COMMAND_NAME_LIMIT, 'n');
  const std::string overlong = "Command with an overlong name not allowed for this page";
  const std::string refused = "Command desktop_status not allowed for this page";
  std::string letters;
  for (int i = 0; i < SELVAN_COMMAND_NAME_LIMIT / 2 - 1; ++i) letters += "я";
  const auto unknown = [](const std::string& name) { return "Command " + name + " not allowed for this page"; };
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"Command " + at_bound + " not found", overlong, overlong, overlong, "answered",
                                      "answered", refused, refused, refused, refused, unknown("desktop_status<0>x"),
                                      unknown("desktop_status<d800>x"), unknown("<dc00>desktop_status"),
                                      unknown(letters + "<0>"), overlong, "answered", refused, refused}));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->checked, (std::vector<std::string>{std::string(20, 'n') + " 256", "desktop_status 14",
                                                     "desktop_status 14", "desktop_status 14", "done 4"}));
}

// Themes asked for by a worker that the main thread waits for: a theme request that waited for the
// main thread would never return. The first takes effect; those asked for right after it are
// folded into the last, which follows once the theme has held for a while.
TEST(ShellWindow, AWorkerSetsTheThemeWithoutWaitingAndQuickChangesEndAtTheLast) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  auto seen = std::make_shared<ScriptedClose>();
  ShellConfig config = scripted_page_config(ctx, "window.selvanShell.invoke('ready', {});", seen);
  config.permissions = [](const PermissionRequest& request) { return request.webview_label == "shell"; };
  struct Changes {
    std::vector<bool> dark;  // main thread: the setting after each change
    Application* application = nullptr;
  } changes;
  bool worker_returned = false;
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    changes.application = &app;
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(+[](GObject* settings, GParamSpec*, gpointer data) {
                       auto* seen = static_cast<Changes*>(data);
                       gboolean dark = FALSE;
                       g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
                       seen->dark.push_back(dark != FALSE);
                       if (seen->dark.size() == 2) seen->application->exit(0);
                     }),
                     &changes);
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    return {};
  };
  builder.commands = [&](Invocation& call) {
    call.responder.resolve("null");
    if (call.command != "ready") return true;
    std::shared_ptr<Window> window = call.window;
    std::thread worker([window] {
      for (Theme theme : {Theme::Dark, Theme::Light, Theme::Dark, Theme::Light}) (void)window->set_theme(theme);
    });
    worker.join();
    worker_returned = true;
    return true;
  };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);
  EXPECT_TRUE(worker_returned);
  EXPECT_EQ(changes.dark, (std::vector<bool>{true, false}));
}

namespace {

// A view that loads one address after another through a gate and notes for each whether the
// engine let its main frame go there or stopped it before the request.
struct GateProbe {
  WebKitWebView* view = nullptr;
  std::vector<std::string> addresses;
  std::size_t next = 0;
  bool stopped = false;
  std::vector<std::string> decided;  // "passes address" or "stopped address", in order
  GMainLoop* loop = nullptr;

  void load_next() {
    if (next == addresses.size()) {
      g_main_loop_quit(loop);
      return;
    }
    stopped = false;
    webkit_web_view_load_uri(view, addresses[next].c_str());
  }
};

// Installs `gate` in a view of its own, then loads each address there: "passes address" or
// "stopped address" for each, in order; nothing when the rule list did not compile.
std::optional<std::vector<std::string>> engine_decisions(const MainFrameGate& gate,
                                                         const std::vector<std::string>& addresses) {
  const auto store = std::filesystem::path(g_get_user_cache_dir()) / "gate-rules";
  std::filesystem::remove_all(store);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* window = gtk_offscreen_window_new();
  GateProbe probe;
  probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  gtk_widget_show_all(window);
  probe.loop = g_main_loop_new(nullptr, FALSE);
  probe.addresses = addresses;
  g_signal_connect(probe.view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char*, GError* error, gpointer data) {
                     static_cast<GateProbe*>(data)->stopped = error->domain == WEBKIT_POLICY_ERROR;
                     return TRUE;
                   }),
                   &probe);
  g_signal_connect(probe.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto* p = static_cast<GateProbe*>(data);
                     const char* shown = webkit_web_view_get_uri(view);
                     p->decided.push_back(p->stopped ? "stopped " + p->addresses[p->next]
                                                     : std::string("passes ") + (shown != nullptr ? shown : ""));
                     ++p->next;
                     p->load_next();
                   }),
                   &probe);
  bool held = false;
  platform::gtk::install_gate(content, store.string(), "gate", gate, [&](bool ok) {
    held = ok;
    if (ok) {
      probe.load_next();
    } else {
      g_main_loop_quit(probe.loop);
    }
  });
  g_main_loop_run(probe.loop);
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_main_loop_unref(probe.loop);
  std::filesystem::remove_all(store);
  if (!held) return std::nullopt;
  return probe.decided;
}

}  // namespace

// The gate's texts may hold any character: backslashes, quotes, the expression syntax's own
// characters, control characters, letters no address holds. Its rule list always compiles in the
// engine's own store, and the engine lets the main frame go exactly where passes() passes.
TEST(ShellWindow, TheGateRuleListCompilesForAnyTextAndDecidesAsTheGate) {
  gtk_init(nullptr, nullptr);
  LoopbackServer server([](const nlohmann::json&) {},
                        [](SoupServerMessage* msg, const std::string&) {
                          LoopbackServer::respond(msg, "text/html; charset=utf-8", "<!doctype html><p>page</p>");
                        });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::string every_ascii;
  for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  struct Case {
    std::string address;
    bool passes;
  };
  struct Gate {
    MainFrameGate gate;
    std::vector<Case> cases;
  };
  // Backslashes and the syntax's characters stay as they are in a query, so addresses hold them.
  const Gate gates[] = {
      // Printable text only: a backslash before a letter JSON reads as an escape.
      {{{base + "/n?\\n"}, {}}, {{base + "/n?\\n1", true}, {base + "/n?n1", false}}},
      {{{base + "/a.b/", base + "/q?\\x", base + "/p?(a)[b]{c}|d+e*f^$", "http://пример.рф/",
         base + "/\"quoted\"\x01\x1f\x7f/", every_ascii, std::string("nul\0", 4)},
        {base + "/a.b/stop?\\", base + "/a.b/x.y", base + "/a.b/\"\\\n"}},
       {
           {base + "/a.b/", true},
           {base + "/axb/", false},
           {base + "/a.b/stop?\\", false},
           {base + "/a.b/stop?\\x", true},
           {base + "/a.b/x.y", false},
           {base + "/a.b/xzy", true},
           {base + "/q?\\x1", true},
           {base + "/q?x1", false},
           {base + "/q?\\\\x", false},
           {base + "/p?(a)[b]{c}|d+e*f^$end", true},
           {base + "/p?a", false},
           {base + "/other", false},
       }},
  };
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.gate.prefixes.front());
    std::vector<std::string> addresses, expected;
    for (const Case& c : g.cases) {
      EXPECT_EQ(g.gate.passes(c.address), c.passes) << c.address;
      addresses.push_back(c.address);
      expected.push_back((c.passes ? "passes " : "stopped ") + c.address);
    }
    const auto decided = engine_decisions(g.gate, addresses);
    ASSERT_TRUE(decided) << "the rule list did not compile";
    EXPECT_EQ(*decided, expected);
  }
}

namespace {

// The first text view inside `widget`, or nullptr.
GtkTextView* text_view_in(GtkWidget* widget) {
  if (GTK_IS_TEXT_VIEW(widget)) return GTK_TEXT_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkTextView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) found = text_view_in(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// What the test saw of one script dialog shown over the window.
struct ShownDialog {
  std::size_t message_characters = 0;
  std::string shown_text;  // in the dialog's message view
  std::string title;
  GdkRectangle frame{};    // with the window manager's decoration, as the X server has it
  double mapped_after_ms = 0;    // from the engine's request to the dialog on the screen
  double answered_after_ms = 0;  // from the engine's request to the shell page's command
};

}  // namespace

// Under a window manager on a 1280x800 screen, the pane's page raises a short alert, one of an
// 80-line error with its trace, then one of 600,000 characters: each dialog lies on the screen
// whole with its title bar, the long message scrolls inside it, the very long one shortened; the
// window answers the shell page while each is open, and each is wide enough for the whole origin
// in its title.
TEST(ShellWindow, ALongScriptDialogStaysOnTheScreenAndTheWindowAnswersMeanwhile) {
  auto ctx = real_context();
  ASSERT_TRUE(ctx);
  std::string trace = "TypeError: cannot read properties of undefined (reading 'session')";
  for (int i = 1; i < 80; ++i) {
    trace += "\n    at step" + std::to_string(i) + " (http://127.0.0.1/assets/app.js:" + std::to_string(1000 + i) + ":17)";
  }
  const std::string long_message = [] {
    std::string text;
    for (int i = 0; i < 75000; ++i) text += "абвгдеё ";  // 600,000 characters
    return text;
  }();
  bool pane_ready = false, shell_ready = false, started = false;
  std::vector<ShownDialog> dialogs;
  GtkWidget* open_dialog = nullptr;
  gint64 requested_at = 0;
  std::shared_ptr<WebView> pane, shell;
  Application* application = nullptr;
  std::unique_ptr<LoopbackServer> server;
  const auto start = [&] {
    if (started || !pane_ready || !shell_ready) return;
    started = true;
    nlohmann::json messages = {"Готово", trace, long_message};
    EXPECT_TRUE(pane->evaluate("setTimeout(() => { for (const m of " + messages.dump() +
                               ") alert(m); report({who: 'done'}); });")
                    .ok());
  };
  struct Hook {
    std::function<void(WebKitScriptDialog*)> on_dialog;
  } hook;
  hook.on_dialog = [&](WebKitScriptDialog* dialog) {
    requested_at = g_get_monotonic_time();
    dialogs.push_back({});
    dialogs.back().message_characters = g_utf8_strlen(webkit_script_dialog_get_message(dialog), -1);
  };
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  g_signal_add_emission_hook(
      g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW), 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        static_cast<Hook*>(data)->on_dialog(static_cast<WebKitScriptDialog*>(g_value_get_boxed(&params[1])));
        return TRUE;
      },
      &hook, nullptr);
  // A dialog is measured once the window manager has put it on the screen; then the shell page
  // asks the window for something.
  struct Mapped {
    std::function<void(GtkWidget*)> on_mapped;
  } mapped;
  mapped.on_mapped = [&](GtkWidget* window) {
    ShownDialog& d = dialogs.back();
    d.mapped_after_ms = static_cast<double>(g_get_monotonic_time() - requested_at) / 1000;
    gdk_display_sync(gdk_display_get_default());
    gdk_window_get_frame_extents(gtk_widget_get_window(window), &d.frame);
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    d.title = title != nullptr ? title : "";
    if (GtkTextView* view = text_view_in(window)) {
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
      GtkTextIter begin, end;
      gtk_text_buffer_get_bounds(buffer, &begin, &end);
      gchar* text = gtk_text_buffer_get_text(buffer, &begin, &end, FALSE);
      d.shown_text = text;
      g_free(text);
    }
    std::printf("dialog of %zu characters: frame %dx%d at %d,%d, on the screen %.1f ms after the page asked\n",
                d.message_characters, d.frame.width, d.frame.height, d.frame.x, d.frame.y, d.mapped_after_ms);
    open_dialog = window;
    EXPECT_TRUE(shell->evaluate("window.selvanShell.invoke('desktop_status', {});").ok());
  };
  g_type_class_unref(g_type_class_ref(GTK_TYPE_MESSAGE_DIALOG));
  g_signal_add_emission_hook(
      g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* widget = static_cast<GtkWidget*>(g_value_get_object(&params[0]));
        if (GTK_IS_MESSAGE_DIALOG(widget)) static_cast<Mapped*>(data)->on_mapped(widget);
        return TRUE;
      },
      &mapped, nullptr);

  server = std::make_unique<LoopbackServer>(
      [&](const nlohmann::json& report) {
        const std::string who = report.is_object() ? report.value("who", "") : "";
        if (who == "ready") pane_ready = true;
        if (who == "done") application->exit(0);
        start();
      },
      [&](SoupServerMessage* msg, const std::string&) {
        LoopbackServer::respond(msg, "text/html; charset=utf-8",
                                "<!doctype html><meta charset=utf-8><title>pane</title><script>\n"
                                "var report = (r) => fetch('/report', {method: 'POST', body: JSON.stringify(r)});\n"
                                "report({who: 'ready'});\n"
                                "</script>");
      });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
  Builder builder;
  builder.setup = [&](Application& app) -> ShellResult<void> {
    application = &app;
    return open_pane(app, *ctx, origin + "/pane", pane, shell);
  };
  builder.commands = [&](Invocation& call) {
    call.responder.resolve(unconfigured_snapshot().dump());
    if (call.command != "desktop_status") return true;
    shell_ready = true;
    if (open_dialog != nullptr) {
      dialogs.back().answered_after_ms = static_cast<double>(g_get_monotonic_time() - requested_at) / 1000;
      std::printf("the shell page answered %.1f ms after the page asked\n", dialogs.back().answered_after_ms);
      gtk_dialog_response(GTK_DIALOG(std::exchange(open_dialog, nullptr)), GTK_RESPONSE_OK);
    }
    start();
    return true;
  };
  auto app = platform::gtk::build_application(config_for(ctx, nullptr), std::move(builder));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);

  ASSERT_EQ(dialogs.size(), 3u);
  GdkRectangle screen{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  // The very long message as its first 10,000 characters and an ellipsis.
  const std::string shortened =
      long_message.substr(0, static_cast<std::size_t>(g_utf8_offset_to_pointer(long_message.c_str(), 10000) - long_message.c_str())) + "…";
  const std::string expected_text[] = {"Готово", trace, shortened};
  for (std::size_t i = 0; i < dialogs.size(); ++i) {
    const ShownDialog& d = dialogs[i];
    SCOPED_TRACE("a message of " + std::to_string(d.message_characters) + " characters");
    EXPECT_GE(d.frame.x, screen.x);
    EXPECT_GE(d.frame.y, screen.y);
    EXPECT_LE(d.frame.x + d.frame.width, screen.x + screen.width);
    EXPECT_LE(d.frame.y + d.frame.height, screen.y + screen.height);
    EXPECT_GT(d.answered_after_ms, 0) << "the shell page got no answer while the dialog was open";
    EXPECT_EQ(d.shown_text, expected_text[i]);
    EXPECT_EQ(d.title, origin);
    // Room for the title in a window manager's bold face, beside its buttons.
    GtkWidget* probe = gtk_label_new(nullptr);
    PangoLayout* layout = gtk_widget_create_pango_layout(probe, origin.c_str());
    PangoFontDescription* font = pango_font_description_from_string("Sans Bold 10");
    pango_layout_set_font_description(layout, font);
    int title_width = 0;
    pango_layout_get_pixel_size(layout, &title_width, nullptr);
    EXPECT_GE(d.frame.width, title_width + 100);
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_ref_sink(probe);
    g_object_unref(probe);
  }
}
