// Time from a process's start to its window's map and to the shell page's first state call, for
// the application as the entry point wires it and for a bare WebKitGTK window loading the same
// embedded page with WebKit's sandbox on, as the application runs its pages where the sandbox can
// run. The difference is what the application adds before its window shows and its page can ask
// for its state: the context, the sandbox's check, the start-up procedure, the window shell and
// its web-process extension.
//
//   startup_bench [runs]          runs both kinds alternately, prints median and worst per kind
//   startup_bench --app | --bare  one start (what the parent runs), prints the CLOCK_MONOTONIC
//                                 times in nanoseconds of the window's map and of the call, and
//                                 exits at once
//
// Each start gets a fresh XDG_DATA_HOME and XDG_CACHE_HOME, so no start reuses another's caches
// or WebKit storage. Needs an X display (scripts/bench supplies Xvfb when there is none).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/app_context.h"
#include "desktop/commands.h"
#include "desktop/events.h"
#include "desktop/startup.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/pool/pool.h"
#include "platform/shell/shell.h"
#include "updates/updates.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace platform::shell;

constexpr const char* kIdentifier = "ru.selvan.desktop.bench";

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_state_call(std::string_view command) {
  return command == "desktop_status" || command == "desktop_select_tab";
}

// When the window was first mapped (the X server's notice), 0 until then.
long long mapped_at = 0;

void time_first_map(GtkWidget* window) {
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     if (mapped_at == 0) mapped_at = now_ns();
                     return FALSE;
                   }),
                   nullptr);
}

[[noreturn]] void report_and_leave(long long at) {
  // A call before the map would be timed against a map that never came: 0 reports that.
  std::printf("%lld %lld\n", mapped_at, at);
  std::fflush(stdout);
  // The measurement is taken; an orderly shutdown would only add noise to the next start.
  std::_Exit(0);
}

// As the entry point does it: on a thread with a large stack.
std::shared_ptr<const context::AppContext> build_context() {
  std::optional<platform::Result<context::AppContext, std::string>> built;
  auto thread = context::run_on_large_stack([&] { built.emplace(context::inner(context::ui_assets())); });
  if (!thread || !built || !built->ok()) {
    std::fprintf(stderr, "context: %s\n", built && !built->ok() ? built->error().c_str() : "no thread");
    std::_Exit(2);
  }
  return std::make_shared<const context::AppContext>(std::move(built->value()));
}

// The application as src/main.cpp wires it, without a sign-in configuration so that the page's
// first call is answered at once.
int run_application() {
  auto ctx = build_context();
  Builder builder;
  builder.state->manage(std::make_shared<updates::Updates>());
  auto runtime = std::make_shared<platform::pool::Runtime>();
  auto commands = desktop::command_handler(builder.state, runtime, desktop::CommandSettings{});
  builder.commands = [commands](Invocation& call) {
    if (is_state_call(call.command)) report_and_leave(now_ns());
    return commands(call);
  };
  builder.window_events.push_back(desktop::window_event_handler(builder.state));
  desktop::StartupSettings settings;
  settings.identifier = kIdentifier;
  settings.main_window = ctx->main_window();
  settings.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  builder.setup = [settings](Application& app) {
    auto started = desktop::start_up(app, settings);
    // The main window is built by now and is mapped once the loop runs.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) time_first_map(GTK_WIDGET(it->data));
    g_list_free(toplevels);
    return started;
  };

  ShellConfig config;
  config.identifier = kIdentifier;
  config.product_name = ctx->config.product_name;
  config.version = ctx->config.version;
  config.assets = [ctx](std::string_view path) -> std::optional<ServedFile> {
    auto asset = ctx->assets.serve(path);
    if (!asset) return std::nullopt;
    return ServedFile{asset->body, asset->mime, asset->content_security_policy};
  };
  config.permissions = [ctx](const PermissionRequest& request) { return ctx->access.check(request); };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  if (!app) {
    std::fprintf(stderr, "application: %s\n", app.error().message.c_str());
    return 2;
  }
  app.value()->run(desktop::on_run_event);
  std::fprintf(stderr, "the page never asked for its state\n");
  return 3;
}

// The page's interface reduced to the one call it makes first: the call is timed and never
// answered.
constexpr const char* kBareInterface = R"((() => {
  const post = (name) => window.webkit.messageHandlers.bench.postMessage(String(name));
  window.selvanShell = {
    invoke: (name) => { post(name); return new Promise(() => {}); },
    window: { minimize() {}, toggleMaximize() {}, close() {} },
  };
})();)";

struct Bare {
  std::shared_ptr<const context::AppContext> ctx;
};

void serve_bare(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = bare->ctx->assets.serve(path != nullptr && path[0] == '/' ? path + 1 : "");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  if (asset->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

int run_bare(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Bare bare{build_context()};
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "selvan", serve_bare, &bare, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "selvan");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "selvan");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kBareInterface, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     const long long at = now_ns();
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     char* name = jsc_value_to_string(value);
                     const bool state = is_state_call(name);
                     g_free(name);
                     if (state) report_and_leave(at);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  time_first_map(window);
  webkit_web_view_load_uri(view, "selvan://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  std::fprintf(stderr, "the page never asked for its state\n");
  return 3;
}

struct Start {
  double map_ms;
  double call_ms;
};

// One start of this program in the given mode; the times from just before the spawn to the
// window's map and to the call, or nullopt when the child failed or its window never mapped.
std::optional<Start> one_start(const std::string& self, const char* mode) {
  char pattern[] = "/tmp/selvan-startup-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::nullopt;
  const fs::path home(pattern);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("XDG_CACHE_HOME=", 0) == 0) continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_text.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env_text.push_back("NO_AT_BRIDGE=1");  // no accessibility bus here; its warnings are only noise
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self_copy = self;
  std::string mode_copy = mode;
  char* args[] = {self_copy.data(), mode_copy.data(), nullptr};

  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // WebKit's helper processes warn about the missing accessibility bus on every start; the
  // child's messages are shown only when the start fails.
  const std::string messages = (home / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const long long started = now_ns();
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
  }
  ::close(out[0]);
  if (text.empty()) {
    std::ifstream in(messages);
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  long long map_at = 0;
  long long call_at = 0;
  if (text.empty() || std::sscanf(text.c_str(), "%lld %lld", &map_at, &call_at) != 2 || map_at == 0) {
    return std::nullopt;
  }
  return Start{static_cast<double>(map_at - started) / 1e6, static_cast<double>(call_at - started) / 1e6};
}

struct Summary {
  double median;
  double worst;
};

Summary summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  const double median = n % 2 == 1 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  return {median, ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--app") return run_application();
  if (argc >= 2 && std::string_view(argv[1]) == "--bare") return run_bare(argc, argv);

  int runs = 10;
  if (argc >= 2) runs = std::max(1, std::atoi(argv[1]));
  std::error_code error;
  const std::string self = fs::read_symlink("/proc/self/exe", error).string();
  if (error) return 2;

  std::vector<Start> app;
  std::vector<Start> bare;
  // Alternating, so that a slow phase of the machine weighs on both kinds alike.
  for (int i = 0; i < runs; ++i) {
    for (const char* mode : {"--app", "--bare"}) {
      auto start = one_start(self, mode);
      if (!start) {
        std::fprintf(stderr, "startup_bench: one start with %s failed\n", mode);
        return 1;
      }
      (std::string_view(mode) == "--app" ? app : bare).push_back(*start);
    }
  }
  std::printf("Start to the window's map and to the shell page's first state call (%d starts each, fresh profile "
              "each time)\n",
              runs);
  std::printf("%-44s %10s %10s\n", "", "median ms", "worst ms");
  for (auto [label, of] : {std::pair{"window map", &Start::map_ms}, std::pair{"first state call", &Start::call_ms}}) {
    std::vector<double> app_ms;
    std::vector<double> bare_ms;
    for (const Start& s : app) app_ms.push_back(s.*of);
    for (const Start& s : bare) bare_ms.push_back(s.*of);
    const Summary a = summarise(app_ms);
    const Summary b = summarise(bare_ms);
    std::printf("%s\n", label);
    std::printf("  %-42s %10.1f %10.1f\n", "application (as src/main.cpp wires it)", a.median, a.worst);
    std::printf("  %-42s %10.1f %10.1f\n", "bare WebKitGTK window, same page, sandboxed", b.median, b.worst);
    std::printf("  %-42s %10.2f\n", "ratio of the medians", a.median / b.median);
  }
  return 0;
}
