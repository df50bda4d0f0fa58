// «Сельван»: the entry point. It configures the window shell, builds the application context on a
// thread with a large stack, builds the application and runs its event loop for the rest of the
// program's life.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/app_context.h"
#include "desktop/commands.h"
#include "desktop/events.h"
#include "desktop/startup.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/pool/pool.h"
#include "platform/semver/semver.h"
#include "platform/shell/shell.h"
#include "updates/updates.h"

namespace {

// freedesktop.org's XDG base directories must be absolute paths; a relative value is invalid and
// is ignored. GLib and the libraries below GTK (Mesa's shader cache, for one) take a relative value
// as it is, a folder under wherever the program was started. So the invalid values go before any
// thread starts or any library reads them: every folder of the process and of its children then
// follows the rule. An empty value already counts as unset.
void drop_invalid_xdg_paths() {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '/') ::unsetenv(name);
  }
  for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string kept;
    for (std::string_view rest = value; !rest.empty();) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') kept += (kept.empty() ? "" : ":") + std::string(entry);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (kept.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, kept.c_str(), 1);
    }
  }
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::exit(101);
}

// Ends the process once the loop has ended. What must outlive it is written by now: the window
// placement at the exit request, and every credential-store record a sign-in stored (those writes
// are synchronous). The exit thread has stopped the core. Work still running on other threads (a
// link-code request or an update check on the blocking pool, a sign-in attempt) is not waited
// for, and nothing is destroyed: the runtime's pools would join workers that wait for the network
// until their time-outs, and the clean-ups of a normal exit (static destructors, OpenSSL's
// handlers) would tear shared state from under workers still inside libcurl. Only the standard
// streams are flushed.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  desktop::keep_ignored_hangups_from_children();
  drop_invalid_xdg_paths();
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      automation = true;
    }
  }

  // 1-2: the builder and the update state, the only state registered before start-up.
  platform::shell::Builder builder;
  builder.state->manage(std::make_shared<updates::Updates>());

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

  // 3: the start-up procedure, the command dispatcher and the window-event handler. The runtime
  // lives as long as the program: commands run as its tasks.
  auto runtime = std::make_shared<platform::pool::Runtime>();
  auto version = platform::semver::Version::parse(ctx->config.version);
  builder.commands = desktop::command_handler(
      builder.state, runtime,
      desktop::CommandSettings{ctx->is_production(), version ? *version : platform::semver::Version{}, nullptr});
  builder.window_events.push_back(desktop::window_event_handler(builder.state));
  desktop::StartupSettings startup;
  startup.identifier = ctx->config.identifier;
  startup.main_window = ctx->main_window();
  startup.background = [runtime](std::function<void()> task) { runtime->spawn(std::move(task)); };
  builder.setup = [startup](platform::shell::Application& app) { return desktop::start_up(app, startup); };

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

  // 6: the event loop. SIGINT, SIGTERM and SIGHUP count as exit requests, as the window's close does.
  auto& application = *app.value();
  auto signals = desktop::watch_exit_signals(application);
  const int status = application.run(desktop::on_run_event);
  desktop::await_exit_thread(application);
  signals.reset();
  end_process(status);
}
