// The desktop shell in the real GTK/WebKitGTK window shell under Xvfb: the shell page loads and
// asks its state through the desktop's commands, a termination signal ends the application in
// order, and the window comes back at the frame it was closed with. One test per process.
//
// Nothing sleeps: the test reacts to the page's own calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "fixtures/browser/standin_browser.h"
#include "fixtures/service/standin.h"
#include "integration/runtime/children.h"
#include "desktop/commands.h"
#include "desktop/events.h"
#include "desktop/startup.h"
#include "platform/gtk/gtk_shell.h"
#include "updates/updates.h"
#include "window_state/window_state.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::shell;

constexpr const char* kIdentifier = "ru.selvan.desktop.e2e";

struct Answer {
  std::string command;
  bool ok;
  std::string payload;
};

struct Harness {
  std::shared_ptr<const context::AppContext> ctx;
  std::unique_ptr<Application> app;
  std::mutex mutex;
  std::vector<Answer> answers;
  std::function<void(const Answer&)> on_answer;  // main thread or worker; must not block
  fs::path data_dir;

  // Runs the loop as `main` does: the exit thread is done before the application can go.
  int run() {
    const int status = app->run(desktop::on_run_event);
    desktop::await_exit_thread(*app);
    return status;
  }
};

std::unique_ptr<Harness> start(std::map<std::string, std::string> env = {},
                               std::optional<WindowEventHandler> also_on_window_event = std::nullopt) {
  auto h = std::make_unique<Harness>();
  auto built = context::inner(context::ui_assets());
  if (!built) {
    ADD_FAILURE() << built.error();
    return nullptr;
  }
  h->ctx = std::make_shared<const context::AppContext>(std::move(built.value()));
  const char* xdg = std::getenv("XDG_DATA_HOME");
  h->data_dir = fs::path(xdg != nullptr ? xdg : "/tmp/selvan-desktop-e2e") / kIdentifier;

  Builder builder;
  builder.state->manage(std::make_shared<updates::Updates>());
  auto runtime = std::make_shared<platform::pool::Runtime>();
  auto commands = desktop::command_handler(builder.state, runtime, desktop::CommandSettings{});
  Harness* harness = h.get();
  // Every answer the page receives passes through the test on its way.
  builder.commands = [commands, harness](Invocation& call) {
    auto original = std::make_shared<Responder>(std::move(call.responder));
    const std::string command = call.command;
    call.responder = Responder(command, [original, harness, command](bool ok, std::string payload) {
      Answer answer{command, ok, payload};
      {
        std::lock_guard lock(harness->mutex);
        harness->answers.push_back(answer);
      }
      if (harness->on_answer) harness->on_answer(answer);
      if (ok) {
        original->resolve(std::move(payload));
      } else {
        original->reject(std::move(payload));
      }
    });
    return commands(call);
  };
  builder.window_events.push_back(desktop::window_event_handler(builder.state));
  if (also_on_window_event) builder.window_events.push_back(*also_on_window_event);
  desktop::StartupSettings settings;
  settings.identifier = kIdentifier;
  settings.main_window = h->ctx->main_window();
  settings.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  builder.setup = [settings](Application& app) { return desktop::start_up(app, settings); };

  ShellConfig config;
  config.identifier = kIdentifier;
  config.product_name = h->ctx->config.product_name;
  config.version = h->ctx->config.version;
  auto ctx = h->ctx;
  config.assets = [ctx](std::string_view path) -> std::optional<ServedFile> {
    auto asset = ctx->assets.serve(path);
    if (!asset) return std::nullopt;
    return ServedFile{asset->body, asset->mime, asset->content_security_policy};
  };
  config.permissions = [ctx](const PermissionRequest& request) { return ctx->access.check(request); };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  if (!app) {
    ADD_FAILURE() << app.error().message;
    return nullptr;
  }
  h->app = std::move(app.value());
  return h;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DesktopE2E, TheShellPageIsAnsweredAndATerminationSignalQuitsInOrder) {
  std::error_code ignored;
  auto h = start();
  ASSERT_NE(h, nullptr);
  fs::remove_all(h->data_dir, ignored);
  auto signals = desktop::watch_exit_signals(*h->app);
  ASSERT_NE(signals, nullptr);
  // The first state answer the page draws ends the run the way a desktop ends an application.
  h->on_answer = [](const Answer& answer) {
    if (answer.command == "desktop_status" || answer.command == "desktop_select_tab") {
      static bool once = false;
      if (!once) {
        once = true;
        ::kill(::getpid(), SIGTERM);
      }
    }
  };
  const int status = h->run();
  signals.reset();
  EXPECT_EQ(status, 0);

  std::lock_guard lock(h->mutex);
  auto first = std::find_if(h->answers.begin(), h->answers.end(), [](const Answer& a) {
    return a.command == "desktop_status" || a.command == "desktop_select_tab";
  });
  ASSERT_NE(first, h->answers.end());
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->payload,
            R"({"tab":"computer","phase":"auth-unconfigured","title":"Войти в «Сельван»","detail":"Для этой сборки нужен адрес тестового центра авторизации.","link_available":false,"browser_choice":false})");
  // The placement was saved at the exit request.
  auto saved = window_state::Placement::parse(read_file(h->data_dir / "window.json"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->frame.has_value());
  EXPECT_GT(saved->frame->width, 0u);
  EXPECT_EQ(saved->mode, window_state::Mode::Normal);
}

TEST(DesktopE2E, TheWindowReopensAtItsSavedFrame) {
  std::error_code ignored;
  auto h = start();
  ASSERT_NE(h, nullptr);
  fs::remove_all(h->data_dir, ignored);
  fs::create_directories(h->data_dir);
  std::ofstream(h->data_dir / "window.json") << R"({"frame":{"x":64,"y":48,"width":900,"height":640},"mode":"normal"})";
  Application* app = h->app.get();
  h->on_answer = [app](const Answer& answer) {
    static bool once = false;
    if (once || (answer.command != "desktop_status" && answer.command != "desktop_select_tab")) return;
    once = true;
    // Closing the window is what the user does: the close request saves the placement.
    app->post([app] {
      if (auto window = app->window("shell")) (void)window->close();
    });
  };
  EXPECT_EQ(h->run(), 0);
  auto saved = window_state::Placement::parse(read_file(h->data_dir / "window.json"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->frame.has_value());
  // Without a window manager the window keeps the size it was given.
  EXPECT_EQ(saved->frame->width, 900u);
  EXPECT_EQ(saved->frame->height, 640u);
}

void write_placement(const fs::path& data_dir, const std::string& text) {
  std::error_code ignored;
  fs::remove_all(data_dir, ignored);
  fs::create_directories(data_dir);
  std::ofstream(data_dir / "window.json") << text;
}

fs::path data_dir_of_this_run() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return fs::path(xdg != nullptr ? xdg : "/tmp/selvan-desktop-e2e") / kIdentifier;
}

// Under a window manager: maximising and closing saves the mode with the last normal frame, not
// the maximised one.
TEST(DesktopE2E, AMaximisedWindowIsSavedWithItsNormalFrame) {
  write_placement(data_dir_of_this_run(), R"({"frame":{"x":64,"y":48,"width":900,"height":640},"mode":"normal"})");
  Application* app = nullptr;
  bool closing = false;
  auto h = start({}, WindowEventHandler([&](Window& window, const WindowEvent& event) {
    // Runs after the desktop's own handler has seen the event.
    if (closing || window.label() != "shell" || !std::holds_alternative<WindowEvent::Resized>(event.kind)) return;
    auto maximized = window.is_maximized();
    if (maximized && maximized.value()) {
      closing = true;
      app->post([app] {
        if (auto w = app->window("shell")) (void)w->close();
      });
    }
  }));
  ASSERT_NE(h, nullptr);
  app = h->app.get();
  h->on_answer = [app](const Answer& answer) {
    static bool once = false;
    if (once || (answer.command != "desktop_status" && answer.command != "desktop_select_tab")) return;
    once = true;
    app->post([app] {
      if (auto w = app->window("shell")) (void)w->maximize();
    });
  };
  EXPECT_EQ(h->run(), 0);
  EXPECT_TRUE(closing);
  auto saved = window_state::Placement::parse(read_file(h->data_dir / "window.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->mode, window_state::Mode::Maximized);
  ASSERT_TRUE(saved->frame.has_value());
  EXPECT_LT(saved->frame->width, 1280u);  // the normal frame, narrower than the maximised screen
  EXPECT_LT(saved->frame->height, 800u);
}

// A saved maximised mode is put back once the window is shown.
TEST(DesktopE2E, ASavedMaximisedModeComesBack) {
  write_placement(data_dir_of_this_run(), R"({"frame":{"x":64,"y":48,"width":900,"height":640},"mode":"maximized"})");
  Application* app = nullptr;
  bool maximized_seen = false;
  auto h = start({}, WindowEventHandler([&](Window& window, const WindowEvent& event) {
    if (maximized_seen || window.label() != "shell" || !std::holds_alternative<WindowEvent::Resized>(event.kind)) return;
    auto maximized = window.is_maximized();
    if (maximized && maximized.value()) {
      maximized_seen = true;
      app->exit(0);
    }
  }));
  ASSERT_NE(h, nullptr);
  app = h->app.get();
  EXPECT_EQ(h->run(), 0);
  EXPECT_TRUE(maximized_seen);
}

// Whether a child of this process runs the stand-in agent core.
bool core_running() {
  for (int id : test_children::children()) {
    std::ifstream cmdline("/proc/" + std::to_string(id) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find("fixtures/core-kit") != std::string::npos) return true;
  }
  return false;
}

// The whole road: the silent restore finds nothing, the page's sign-in call opens the (stand-in)
// system browser, the return brings the session and the gateway key, the page's polling starts
// the agent core from the stand-in kit and shows it in the computer pane; quitting stops it.
TEST(DesktopE2E, SignInThroughTheBrowserShowsTheCoreAndQuittingStopsIt) {
  fixtures::StandInBrowser::install();
  auto service = fixtures::StandIn::start();
  auto visit = fixtures::StandInBrowser::expect_visit();
  ::setenv("SELVAN_DESKTOP_PREVIEW_RUNTIME", (fs::path(SELVAN_BINARY_DIR) / "fixtures/core-kit").c_str(), 1);
  auto h = start({{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", service.url() + "/lab/native-api/"},
                  {"SELVAN_DESKTOP_PREVIEW_CABINET_URL", service.url() + "/app"}});
  ASSERT_NE(h, nullptr);
  Application* app = h->app.get();
  std::vector<std::string> phases;  // the phases the page was answered, in order, without repeats
  bool pane_created = false;
  h->on_answer = [&](const Answer& answer) {
    if (answer.command != "desktop_status" && answer.command != "desktop_select_tab" &&
        answer.command != "desktop_sign_in") {
      return;
    }
    std::string phase = answer.ok ? nlohmann::json::parse(answer.payload).value("phase", "") : "rejected";
    if (phases.empty() || phases.back() != phase) {
      phases.push_back(phase);
      std::fprintf(stderr, "page answered: %s\n", answer.payload.c_str());
    }
    if (phase == "auth-sign-in" && answer.command != "desktop_sign_in") {
      // What the page's provider button does.
      app->post([app] {
        auto window = app->window("shell");
        auto view = window ? window->webview("shell") : nullptr;
        if (view) (void)view->evaluate("document.querySelector('button[data-provider=\\'yandex\\']').click()");
      });
    } else if (phase == "visible" || phase == "failed" || phase == "auth-failed" || phase == "rejected") {
      pane_created = app->window("shell") && app->window("shell")->webview("computer") != nullptr;
      app->exit(0);
    }
  };
  EXPECT_EQ(h->run(), 0);
  ASSERT_FALSE(phases.empty());
  // A sign-in that failed before the browser opened (the return port taken by another program,
  // say) leaves no visit to read; its sentence is in the last answer printed above.
  ASSERT_EQ(phases.back(), "visible") << nlohmann::json(phases).dump();
  auto seen = visit.read();
  EXPECT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_NE(std::find(phases.begin(), phases.end(), "auth-pending"), phases.end());
  EXPECT_TRUE(pane_created);
  EXPECT_FALSE(core_running());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
