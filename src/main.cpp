// «Сельван»: the entry point. It configures the window shell, builds the application context on a
// thread with a large stack, builds the application and runs its event loop for the rest of the
// program's life.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/shell/shell.h"
#if __has_include("updates/updates.h")
#include "updates/updates.h"
#define SELVAN_HAS_UPDATES 1
#endif

namespace {

using platform::shell::Application;
using platform::shell::Invocation;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::exit(101);
}

// The command table. The state commands answer the snapshot of a build without sign-in until the
// desktop state lands, so that the shell page has something real to draw; the other commands are
// not wired yet and refuse.
bool dispatch(Invocation& call) {
  static const std::set<std::string_view> kCommands = {
      "desktop_select_tab",      "desktop_status",          "desktop_retry_core",   "desktop_sign_in",
      "desktop_request_link_code", "desktop_open_appearance", "desktop_sync_appearance",
      "desktop_check_update",    "desktop_open_update",     "desktop_dismiss_update",
  };
  if (kCommands.count(call.command) == 0) {
    return false;
  }
  if (call.command == "desktop_select_tab" || call.command == "desktop_status" ||
      call.command == "desktop_retry_core") {
    if (call.caller.webview_label != "shell") {
      call.responder.reject("Команда доступна только в оболочке.");
      return true;
    }
    nlohmann::ordered_json snapshot;
    snapshot["tab"] = "computer";
    snapshot["phase"] = "auth-unconfigured";
    snapshot["title"] = "Войти в «Сельван»";
    snapshot["detail"] = "Для этой сборки нужен адрес тестового центра авторизации.";
    snapshot["link_available"] = false;
    snapshot["browser_choice"] = false;
    call.responder.resolve(snapshot.dump());
    return true;
  }
  call.responder.reject("Команда пока недоступна.");
  return true;
}

// The start-up of the window: the main window from its definition, hidden, with the product name
// as title, the default menu, then shown.
platform::shell::ShellResult<void> start_up(Application& app, const context::AppContext& ctx) {
  auto window = app.build_main_window(ctx.main_window(), ctx.config.product_name, false);
  if (!window) {
    return platform::err(window.error());
  }
  auto menu = app.default_menu();
  if (!menu) {
    return platform::err(menu.error());
  }
  if (auto installed = app.set_menu(std::move(menu.value())); !installed) {
    return installed;
  }
  return window.value()->show();
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      automation = true;
    }
  }

  // 1-3: the builder, the update state, the hooks.
  platform::shell::Builder builder;
#ifdef SELVAN_HAS_UPDATES
  builder.state->manage(std::make_shared<updates::Updates>());
#endif
  builder.commands = dispatch;

  // 4: the context, on a thread with an 8 MiB stack.
  std::optional<platform::Result<context::AppContext, std::string>> built;
  auto thread = context::run_on_large_stack([&] { built.emplace(context::inner(context::ui_assets())); });
  if (!thread) {
    fatal("unable to create thread with 8MiB stack: " + std::string(std::strerror(thread.error())));
  }
  if (!built || !built->ok()) {
    std::fprintf(stderr, "error while building the generated application context: %s\n",
                 built ? built->error().c_str() : "no result");
    return 101;
  }
  auto ctx = std::make_shared<const context::AppContext>(std::move(built->value()));
  builder.setup = [ctx](Application& app) { return start_up(app, *ctx); };

  // 5: the application.
  platform::shell::ShellConfig config;
  config.identifier = ctx->config.identifier;
  config.product_name = ctx->config.product_name;
  config.version = ctx->config.version;
  config.assets = [ctx](std::string_view path) -> std::optional<platform::shell::ServedFile> {
    auto asset = ctx->assets.serve(path);
    if (!asset) {
      return std::nullopt;
    }
    return platform::shell::ServedFile{std::move(asset->body), std::move(asset->mime),
                                       std::move(asset->content_security_policy)};
  };
  config.permissions = [ctx](const platform::shell::PermissionRequest& request) {
    return ctx->access.check(request);
  };
  config.icon_rgba.assign(ctx->icon_rgba.begin(), ctx->icon_rgba.end());
  config.automation = automation;
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  if (!app) {
    fatal("build desktop preview: " + app.error().message);
  }

  // 6: the event loop.
  return app.value()->run([](Application&, platform::shell::RunEvent&) {});
}
