// The desktop shell in the real GTK/WebKitGTK window shell under Xvfb: the shell page loads and
// asks its state through the desktop's commands, a termination signal ends the application in
// order, and the window comes back at the frame it was closed with. One test per process.
//
// Nothing sleeps: the test reacts to the page's own calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/app_context.h"
#include "e2e/support/processes.h"
#include "e2e/support/web_views.h"
#include "fixtures/browser/standin_browser.h"
#include "fixtures/service/standin.h"
#include "integration/runtime/children.h"
#include "desktop/commands.h"
#include "desktop/events.h"
#include "desktop/panes.h"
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
  // Without a window manager the window keeps the size it was given, and the place: where it was
  // put (X11), or the one stored, where no window learns where it is (Wayland).
  EXPECT_EQ(*saved->frame, (window_state::Frame{64, 48, 900, 640}));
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

// The web processes of this process's views, the oldest first: the shell view's is the first.
std::vector<pid_t> web_processes() { return e2e::web_processes_below(::getpid()); }



// The first web view of the application's windows that `matches`, or null.
WebKitWebView* find_web_view(const std::function<bool(WebKitWebView*)>& matches) {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* it = toplevels; it != nullptr && found == nullptr; it = it->next) {
    std::vector<WebKitWebView*> views;
    e2e::collect_web_views(GTK_WIDGET(it->data), views);
    auto match = std::find_if(views.begin(), views.end(), matches);
    if (match != views.end()) found = *match;
  }
  g_list_free(toplevels);
  return found;
}

// The shell page's own web view.
WebKitWebView* shell_view() {
  return find_web_view([](WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::strncmp(uri, "selvan:", 7) == 0;
  });
}

// A pane's widget in the window, by its label.
GtkWidget* pane_widget(const char* label) {
  WebKitWebView* pane = find_web_view(
      [label](WebKitWebView* view) { return std::strcmp(gtk_widget_get_name(GTK_WIDGET(view)), label) == 0; });
  return pane != nullptr ? GTK_WIDGET(pane) : nullptr;
}

// Main thread: runs `script` in `view` and hands its answer, a JSON text, parsed (a discarded
// value when it is none) to `then`.
void evaluate_json(WebKitWebView* view, const std::string& script, std::function<void(const nlohmann::json&)> then) {
  using Then = std::function<void(const nlohmann::json&)>;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Then> then(static_cast<Then*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
        const auto read = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
        g_free(text);
        if (value != nullptr) g_object_unref(value);
        (*then)(read);
      },
      new Then(std::move(then)));
}

// Main thread: once `condition` holds, or 5 s have passed, calls `then` with whether it held.
void when(std::function<bool()> condition, std::function<void(bool)> then) {
  struct Wait {
    std::function<bool()> condition;
    std::function<void(bool)> then;
    gint64 deadline;
  };
  g_timeout_add(20, +[](gpointer data) -> gboolean {
    auto* wait = static_cast<Wait*>(data);
    const bool held = wait->condition();
    if (!held && g_get_monotonic_time() < wait->deadline) return G_SOURCE_CONTINUE;
    wait->then(held);
    delete wait;
    return G_SOURCE_REMOVE;
  }, new Wait{std::move(condition), std::move(then), g_get_monotonic_time() + 5 * G_USEC_PER_SEC});
}

// How many logical pixels one CSS pixel of the shell page takes, read off the page itself: the
// view's width over the page's innerWidth; 0 when the width was not read.
double zoom_on_screen(WebKitWebView* view, const nlohmann::json& inner_width) {
  const double css = inner_width.is_number() ? inner_width.get<double>() : 0;
  return css > 0 ? gtk_widget_get_allocated_width(GTK_WIDGET(view)) / css : 0;
}

// Where the computer pane begins against where the shell page's toolbar (or update strip) ends,
// both in the window's logical pixels, in one situation.
struct PaneTop {
  std::string situation;
  double bar_bottom = 0;  // the bar's CSS bottom times the page's zoom on screen
  int pane_top = 0;       // the pane widget's origin, from the top of the shell view
};

// Main thread: the computer pane's top in the shell view, or -1 without a pane or shell view. The
// overlay places each pane in a window of its own, so its allocation is not the place.
int pane_top_now() {
  GtkWidget* pane = pane_widget("computer");
  WebKitWebView* shell = shell_view();
  int x = 0;
  int y = -1;
  if (pane != nullptr && shell != nullptr) gtk_widget_translate_coordinates(pane, GTK_WIDGET(shell), 0, 0, &x, &y);
  return y;
}

// Main thread: measures the computer pane's top against the bottom of the shell page's element
// `bar`, then calls `then`.
void measure_pane_top(std::string situation, const std::string& bar, std::vector<PaneTop>* into,
                      std::function<void()> then) {
  WebKitWebView* shell = shell_view();
  if (shell == nullptr || pane_widget("computer") == nullptr) {
    ADD_FAILURE() << "no shell view or computer pane to measure";
    then();
    return;
  }
  evaluate_json(shell,
                "JSON.stringify([document.getElementById(" + nlohmann::json(bar).dump() +
                    ").getBoundingClientRect().bottom, innerWidth])",
                [shell, situation = std::move(situation), into, then = std::move(then)](const nlohmann::json& read) {
                  PaneTop top{situation};
                  if (read.is_array() && read.size() == 2 && read[0].is_number()) {
                    top.bar_bottom = read[0].get<double>() * zoom_on_screen(shell, read[1]);
                  }
                  top.pane_top = pane_top_now();
                  std::fprintf(stderr, "%s: the bar ends at %.2f px (page %s), the pane begins at %d px\n",
                               top.situation.c_str(), top.bar_bottom, read.dump().c_str(), top.pane_top);
                  into->push_back(top);
                  then();
                });
}

// Main thread: makes the `change`, waits until the computer pane has moved or 5 s have passed,
// and measures it against `bar`.
void change_and_measure(const std::function<void()>& change, std::string situation, std::string bar,
                        std::vector<PaneTop>* into, std::function<void()> then) {
  const int before = pane_top_now();
  change();
  when([before] { return pane_top_now() != before; },
       [situation = std::move(situation), bar = std::move(bar), into, then = std::move(then)](bool) {
         measure_pane_top(situation, bar, into, then);
       });
}

// Main thread: a real pointer click (XTEST, through xdotool) on the shell page's tab button `tab`,
// 3 CSS pixels above its lower edge, where a pane laid at the unscaled toolbar height would take
// it. `then` learns whether the page asked for a tab within 5 s, as `selects` (the count of its
// desktop_select_tab answers) tells.
void click_low_on_tab(const std::string& tab, const std::atomic<int>* selects, std::function<void(bool)> then) {
  WebKitWebView* shell = shell_view();
  if (shell == nullptr) {
    ADD_FAILURE() << "no shell view to click";
    then(false);
    return;
  }
  const std::string script = "(() => { const r = document.getElementById(" + nlohmann::json(tab).dump() +
                             ").getBoundingClientRect(); return JSON.stringify([r.left, r.right, r.bottom, "
                             "innerWidth]); })()";
  evaluate_json(shell, script, [shell, selects, then = std::move(then)](const nlohmann::json& rect) {
    const double zoom = rect.is_array() && rect.size() == 4 ? zoom_on_screen(shell, rect[3]) : 0;
    if (zoom <= 0) {
      ADD_FAILURE() << "the tab's place was not read: " << rect.dump();
      then(false);
      return;
    }
    GtkWidget* view = GTK_WIDGET(shell);
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    int x = 0;
    int y = 0;
    int origin_x = 0;
    int origin_y = 0;
    gtk_widget_translate_coordinates(view, toplevel, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &origin_x, &origin_y);
    x += origin_x + static_cast<int>((rect[0].get<double>() + rect[1].get<double>()) / 2 * zoom);
    y += origin_y + static_cast<int>((rect[2].get<double>() - 3) * zoom);
    std::fprintf(stderr, "clicking the tab at %d, %d on the screen\n", x, y);
    const int before = selects->load();
    const std::string command = "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    if (!g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, nullptr)) {
      ADD_FAILURE() << "xdotool did not run";
    }
    when([selects, before] { return selects->load() > before; }, then);
  });
}

// Main thread: the desktop's text DPI as the settings daemon sets it (Xft/DPI, which GNOME's text
// scaling writes).
void set_text_dpi(int dpi) { g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", dpi * 1024, nullptr); }

// Main thread: an update offer stored, the panes laid out for it, and the strip shown as the
// page shows it when its check answers the offer.
void offer_update(Application& app) {
  auto offer = app.state().get<updates::Updates>();
  auto window = app.window("shell");
  if (!offer || !window) return;
  {
    auto guard = offer->lock();
    if (!guard) return;
    **guard = updates::Offer{"1.3.2 (7)", *platform::url::Url::parse("https://example.ru/selvan.dmg")};
  }
  desktop::resize_panes(*window, offer.get());
  if (auto shell = window->webview("shell")) {
    (void)shell->evaluate("document.getElementById('update-strip').hidden = false;");
  }
}

// Where a pane lies against the shell view, which fills the window's content area, in logical
// pixels, and where the shell page's toolbar ends on screen.
struct PaneArea {
  std::string situation;
  GdkRectangle pane{0, 0, 0, 0};  // from the shell view's top-left corner
  int content_width = 0;
  int content_height = 0;
  double bar_bottom = 0;
};

// Main thread: measures the pane `label` against the shell view and its toolbar, then calls
// `then`.
void measure_pane_area(std::string situation, const char* label, std::vector<PaneArea>* into,
                       std::function<void()> then) {
  WebKitWebView* shell = shell_view();
  if (shell == nullptr || pane_widget(label) == nullptr) {
    ADD_FAILURE() << "no shell view or " << label << " pane to measure";
    then();
    return;
  }
  evaluate_json(shell, "JSON.stringify([document.getElementById('toolbar').getBoundingClientRect().bottom, innerWidth])",
                [shell, label, situation = std::move(situation), into, then = std::move(then)](const nlohmann::json& read) {
                  PaneArea area{situation};
                  GtkWidget* pane = pane_widget(label);
                  if (read.is_array() && read.size() == 2 && read[0].is_number()) {
                    area.bar_bottom = read[0].get<double>() * zoom_on_screen(shell, read[1]);
                  }
                  gtk_widget_translate_coordinates(pane, GTK_WIDGET(shell), 0, 0, &area.pane.x, &area.pane.y);
                  area.pane.width = gtk_widget_get_allocated_width(pane);
                  area.pane.height = gtk_widget_get_allocated_height(pane);
                  area.content_width = gtk_widget_get_allocated_width(GTK_WIDGET(shell));
                  area.content_height = gtk_widget_get_allocated_height(GTK_WIDGET(shell));
                  std::fprintf(stderr, "%s: the pane is %dx%d at %d,%d in a %dx%d content area, the toolbar ends at %.2f\n",
                               area.situation.c_str(), area.pane.width, area.pane.height, area.pane.x, area.pane.y,
                               area.content_width, area.content_height, area.bar_bottom);
                  into->push_back(area);
                  then();
                });
}

// Whatever draws the title bar (the window manager, or GTK itself on Wayland and with GTK_CSD=1)
// and at any output and text scale, a pane covers the content area below the toolbar, when it is
// made and after the window is resized; the window closed saves the content area's size.
TEST(DesktopE2E, ThePanesCoverTheContentAreaUnderTheToolbar) {
  std::error_code ignored;
  fs::remove_all(data_dir_of_this_run(), ignored);
  auto h = start();
  ASSERT_NE(h, nullptr);
  Application* app = h->app.get();
  std::vector<PaneArea> areas;  // main thread
  int scale = 0;
  h->on_answer = [app, &areas, &scale](const Answer& answer) {
    static bool once = false;
    if (once || (answer.command != "desktop_status" && answer.command != "desktop_select_tab")) return;
    once = true;
    app->post([app, &areas, &scale] {
      auto window = app->window("shell");
      auto bounds = window ? desktop::pane_bounds(*window, nullptr) : platform::err(ShellError{"no window"});
      WebViewSpec spec;
      spec.label = "server";
      spec.url = "about:blank";
      if (bounds) spec.bounds = bounds.value();
      if (!bounds || !window->add_child_webview(std::move(spec))) {
        ADD_FAILURE() << "no pane";
        app->exit(1);
        return;
      }
      GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(shell_view()));
      scale = gtk_widget_get_scale_factor(toplevel);
      auto close = [app] {
        if (auto w = app->window("shell")) (void)w->close();
      };
      auto resize = [&areas, toplevel, close] {
        const int before = gtk_widget_get_allocated_width(pane_widget("server"));
        gtk_window_resize(GTK_WINDOW(toplevel), 900, 600);
        when([before] { return gtk_widget_get_allocated_width(pane_widget("server")) != before; },
             [&areas, close](bool) { measure_pane_area("resized", "server", &areas, close); });
      };
      when([] { return gtk_widget_get_allocated_width(pane_widget("server")) > 1; },
           [&areas, resize](bool) { measure_pane_area("made", "server", &areas, resize); });
    });
  };
  EXPECT_EQ(h->run(), 0);
  ASSERT_EQ(areas.size(), 2u);
  for (const PaneArea& area : areas) {
    SCOPED_TRACE(area.situation);
    EXPECT_EQ(area.pane.x, 0);
    EXPECT_NEAR(area.pane.y, area.bar_bottom, 1.0);
    EXPECT_EQ(area.pane.width, area.content_width);
    EXPECT_EQ(area.pane.y + area.pane.height, area.content_height);
  }
  EXPECT_NE(areas[0].content_width, areas[1].content_width);
  auto saved = window_state::Placement::parse(read_file(h->data_dir / "window.json"));
  ASSERT_TRUE(saved.has_value() && saved->frame.has_value());
  EXPECT_EQ(saved->frame->width, static_cast<std::uint32_t>(areas[1].content_width * scale));
  EXPECT_EQ(saved->frame->height, static_cast<std::uint32_t>(areas[1].content_height * scale));
}

// The whole road: the silent restore finds nothing, the page's sign-in call opens the (stand-in)
// system browser, the return brings the session and the gateway key, the page's polling starts
// the agent core from the stand-in kit and shows it in the computer pane; quitting stops it.
// The desktop's text is scaled by 1.5 (GDK_DPI_SCALE), and later by 1.875 (Xft/DPI 120 at that
// scale) while the pane shows, and then an update is offered: the pane begins where the shell
// page's toolbar, or its update strip, ends on screen, so the tabs and the strip are whole and
// take their clicks.
// Before quitting, the shell view's web process is killed: the page that comes back has the
// account's appearance (stored for it, restored at the sign-in) from its start, and is answered
// with the signed-in state it had.
TEST(DesktopE2E, SignInThroughTheBrowserShowsTheCoreAndQuittingStopsIt) {
  // Read when the display opens, inside the run.
  ::setenv("GDK_DPI_SCALE", "1.5", 1);
  fixtures::StandInBrowser::install();
  auto service = fixtures::StandIn::start();
  auto visit = fixtures::StandInBrowser::expect_visit();
  ::setenv("SELVAN_DESKTOP_PREVIEW_RUNTIME", (fs::path(SELVAN_BINARY_DIR) / "fixtures/core-kit").c_str(), 1);
  auto h = start({{"SELVAN_DESKTOP_PREVIEW_AUTH_URL", service.url() + "/lab/native-api/"},
                  {"SELVAN_DESKTOP_PREVIEW_CABINET_URL", service.url() + "/app"}});
  ASSERT_NE(h, nullptr);
  // The stand-in's account, with the liquid skin, dark, sage.
  const std::string user = "3d6f0a52-8c1e-4f7b-9a2d-5e4c3b2a1f00";
  fs::create_directories(h->data_dir / "appearance");
  std::ofstream(h->data_dir / "appearance" / user)
      << R"({"user":")" << user
      << R"(","local":false,"preferences":{"skin":"liquid","theme":"dark","tone":"sage","glass":false,)"
      << R"("motion":false,"chatSurface":"panel"}})";
  Application* app = h->app.get();
  std::vector<std::string> phases;  // the phases the page was answered, in order, without repeats
  bool pane_created = false;
  std::vector<PaneTop> pane_tops;  // main thread
  std::atomic<int> selects{0};     // the page's desktop_select_tab answers
  std::optional<bool> low_click;   // main thread: whether the click low on the tab reached the page
  // Main thread: the shell's web process was killed; the reloaded page's root attributes once it
  // has loaded, and the first answer it was given.
  struct Reload {
    Application* app = nullptr;
    int visible = 0;  // answers "visible" before the kill
    bool killed = false;
    std::optional<std::string> attributes;
    std::optional<std::string> first_answer;
  };
  auto reload = std::make_shared<Reload>();
  reload->app = app;
  auto kill_the_shell_web_process = [app, reload] {
    WebKitWebView* view = shell_view();
    const auto pids = web_processes();
    if (view == nullptr || pids.empty()) {
      app->exit(0);
      return;
    }
    reload->killed = true;
    // A page that never comes back ends the test, which then finds what is missing.
    g_timeout_add_seconds(60, +[](gpointer data) {
      static_cast<Application*>(data)->exit(0);
      return G_SOURCE_REMOVE;
    }, app);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       webkit_web_view_evaluate_javascript(
                           v,
                           "JSON.stringify(['data-skin', 'data-theme', 'data-tone', 'data-glass']"
                           ".map((a) => document.documentElement.getAttribute(a)))",
                           -1, nullptr, nullptr, nullptr,
                           +[](GObject* object, GAsyncResult* result, gpointer data) {
                             auto* state = static_cast<Reload*>(data);
                             JSCValue* value =
                                 webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
                             char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
                             state->attributes = text != nullptr ? text : "no answer";
                             std::fprintf(stderr, "reloaded shell page's root attributes: %s\n",
                                          state->attributes->c_str());
                             g_free(text);
                             if (value != nullptr) g_object_unref(value);
                             if (state->first_answer) state->app->exit(0);
                           },
                           data);
                     }),
                     reload.get());
    ::kill(pids.front(), SIGKILL);
  };
  h->on_answer = [&, reload](const Answer& answer) {
    if (answer.command != "desktop_status" && answer.command != "desktop_select_tab" &&
        answer.command != "desktop_sign_in") {
      return;
    }
    if (answer.command == "desktop_select_tab") ++selects;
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
      app->post([&, app, reload, answer] {
        if (!reload->killed) {
          pane_created = app->window("shell") && app->window("shell")->webview("computer") != nullptr;
          // Once the page has been answered "visible" a second time, the computer pane's page,
          // loading at the first, is there.
          if (answer.command != "desktop_sign_in" && answer.ok &&
              nlohmann::json::parse(answer.payload).value("phase", "") == "visible") {
            if (++reload->visible == 2) {
              auto offer_then_kill = [app, &pane_tops, kill_the_shell_web_process] {
                change_and_measure([app] { offer_update(*app); }, "text 1.875, update strip", "update-strip",
                                   &pane_tops, kill_the_shell_web_process);
              };
              auto rescale = [&pane_tops, offer_then_kill] {
                change_and_measure([] { set_text_dpi(120); }, "text 1.875", "toolbar", &pane_tops, offer_then_kill);
              };
              measure_pane_top("text 1.5", "toolbar", &pane_tops, [&selects, &low_click, rescale] {
                click_low_on_tab("computer", &selects, [&low_click, rescale](bool asked) {
                  low_click = asked;
                  rescale();
                });
              });
            }
            return;
          }
        } else if (!reload->first_answer) {
          reload->first_answer = answer.payload;
          std::fprintf(stderr, "reloaded shell page answered: %s\n", answer.payload.c_str());
        }
        // The reloaded page's first answer may come before its load has finished.
        if (!reload->killed || reload->attributes) app->exit(0);
      });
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
  EXPECT_EQ(low_click, std::optional<bool>(true)) << "the lower part of the tab took no click";
  ASSERT_EQ(pane_tops.size(), 3u);
  for (const PaneTop& top : pane_tops) {
    SCOPED_TRACE(top.situation);
    EXPECT_GT(top.bar_bottom, 42.0);
    // Whole pixels: the pane begins at the bar's end, rounded.
    EXPECT_NEAR(top.pane_top, top.bar_bottom, 1.0);
  }
  EXPECT_FALSE(core_running());
  ASSERT_TRUE(reload->killed);
  EXPECT_EQ(reload->attributes, std::optional<std::string>(R"(["liquid","dark","sage","false"])"));
  ASSERT_TRUE(reload->first_answer.has_value());
  const auto again = nlohmann::json::parse(*reload->first_answer);
  EXPECT_EQ(again.value("phase", ""), "visible") << *reload->first_answer;
  EXPECT_EQ(again.value("tab", ""), "computer") << *reload->first_answer;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
