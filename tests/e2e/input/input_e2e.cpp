// The keyboard and the pointer in the real window, as a desktop user gives them: xdotool presses
// real keys and buttons through the X server into the window under openbox, with the shell page
// and both panes loaded (the panes from a loopback server), in the Latin and then in the Russian
// layout group. The pages report what reached them through the page interface; the window's place
// is read from the X server.
//
// One application start: a worker thread plays the user and waits for the pages' reports; nothing
// sleeps to wait for the application.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "e2e/support/web_views.h"
#include "platform/gtk/gtk_shell.h"

// From gdk/gdkx.h and X11/XKBlib.h, whose X11 headers define macros (None, Status) that break
// GoogleTest's.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);
extern "C" void* gdk_x11_display_get_xdisplay(GdkDisplay* display);
extern "C" int XkbLockGroup(void* display, unsigned int device, unsigned int group);
extern "C" int XSync(void* display, int discard);
extern "C" void* XOpenDisplay(const char* name);
extern "C" int XCloseDisplay(void* display);
extern "C" unsigned long XStringToKeysym(const char* name);
extern "C" unsigned char XKeysymToKeycode(void* display, unsigned long keysym);
extern "C" int XTestFakeKeyEvent(void* display, unsigned int keycode, int press, unsigned long delay);
constexpr unsigned int kXkbUseCoreKbd = 0x0100;

namespace {

using namespace platform::shell;
using Clock = std::chrono::steady_clock;

// The page every view shows: a field, a field whose own keydown handler takes Ctrl+Z (as an
// editor with its own history does, by the physical key as editors do) and a field to paste into;
// the same pair again for the Russian layout group. The shell page also has the toolbar's drag
// region on top, empty as the real toolbar's area between its controls.
std::string page(bool toolbar) {
  return std::string(
             "<!doctype html><meta charset=utf-8><title>keys</title>\n"
             "<style>body { margin: 0; font: 16px sans-serif; }\n"
             "#bar { height: 42px; background: #ccc; }\n"
             "input, textarea { display: block; box-sizing: border-box; width: 300px; height: 36px; margin: 12px; "
             "font-size: 16px; }</style>\n") +
         (toolbar ? "<div id=bar data-selvan-drag-region></div>\n" : "") +
         "<input id=field><textarea id=own></textarea><input id=paste><input id=ru><textarea id=ruown></textarea>\n"
         "<script>\n"
         "const report = (r) => window.selvanShell.invoke('report', r).catch(() => {});\n"
         "const centre = (e) => { const r = e.getBoundingClientRect();\n"
         "  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };\n"
         "const places = {};\n"
         "for (const e of document.querySelectorAll('input, textarea, #bar')) places[e.id] = centre(e);\n"
         "for (const e of document.querySelectorAll('input, textarea')) {\n"
         "  e.addEventListener('focus', () => report({event: 'focus', id: e.id}));\n"
         "  e.addEventListener('input', (ev) => report({event: 'input', id: e.id, type: ev.inputType, value: e.value}));\n"
         "  e.addEventListener('copy', () => report({event: 'copy', id: e.id}));\n"
         "}\n"
         "for (const id of ['own', 'ruown']) document.getElementById(id).addEventListener('keydown', (ev) => {\n"
         "  if (!ev.ctrlKey || ev.shiftKey || ev.code !== 'KeyZ') return;\n"
         "  ev.preventDefault();\n"
         "  report({event: 'own-undo', id, value: ev.target.value});\n"
         "});\n"
         "report({event: 'ready', places});\n"
         "</script>\n";
}

// What the pages reported, by view label, in the order each view sent it.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<nlohmann::json>> by_view;
  int drag_requests = 0;  // startDragging calls that reached the window shell

  // Waits until `done` holds over the reports; false after the deadline.
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, Clock::now() + limit, done);
  }
};

// Runs a command to its end; its standard output.
std::string run(const std::string& command) {
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, &error)) {
    ADD_FAILURE() << command << ": " << error->message;
    g_error_free(error);
    return {};
  }
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << command;
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

void xdotool(const std::string& args) { run("xdotool " + args); }

// Presses physical keys through the XTEST extension on a connection of its own, for the thread
// that made it. xdotool cannot: for a key symbol of another layout group it sends the key in that
// group, so its Ctrl+Z is Ctrl+Z in every group. Here the key is the one that gives the symbol in
// the first group, and the X server gives it the symbol of the group in force, as a keyboard does.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // A chord in xdotool's syntax ("ctrl+shift+z"): pressed in order, released in reverse.
  bool press(const std::string& chord) {
    if (display_ == nullptr) return false;
    std::vector<unsigned char> codes;
    std::istringstream names(chord);
    for (std::string name; std::getline(names, name, '+');) {
      if (name == "ctrl") name = "Control_L";
      if (name == "shift") name = "Shift_L";
      const unsigned char code = XKeysymToKeycode(display_, XStringToKeysym(name.c_str()));
      if (code == 0) return false;
      codes.push_back(code);
    }
    for (unsigned char code : codes) XTestFakeKeyEvent(display_, code, 1, 0);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_, *it, 0, 0);
    XSync(display_, 0);
    return true;
  }

 private:
  void* display_;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
  std::string text() const { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }
};

// The X window's place on the screen as the X server has it.
Point window_position(unsigned long xid) {
  const std::string text = run("xdotool getwindowgeometry " + std::to_string(xid));
  Point p;
  const auto at = text.find("Position: ");
  if (at == std::string::npos || std::sscanf(text.c_str() + at, "Position: %d,%d", &p.x, &p.y) != 2) {
    ADD_FAILURE() << "no position in: " << text;
  }
  return p;
}

// Runs `task` on the main thread and waits for its answer.
template <typename T>
T on_main(Application& app, std::function<T()> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  app.post([promise, task = std::move(task)] { promise->set_value(task()); });
  return answer.get();
}

// Where things are on the screen: each view's top-left corner by label, and the main window's X id.
struct Layout {
  std::map<std::string, Point> views;
  unsigned long xid = 0;
};

Layout find_layout() {
  Layout layout;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    GtkWidget* top = GTK_WIDGET(it->data);
    std::vector<WebKitWebView*> views;
    e2e::collect_web_views(top, views);
    if (views.empty() || gtk_widget_get_window(top) == nullptr) continue;
    layout.xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    for (WebKitWebView* view : views) {
      const std::string uri = webkit_web_view_get_uri(view) != nullptr ? webkit_web_view_get_uri(view) : "";
      const std::string label = uri.rfind("selvan:", 0) == 0 ? "shell" : uri.substr(uri.find("who=") + 4);
      int x = 0;
      int y = 0;
      gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &x, &y);
      layout.views[label] = Point{ox + x, oy + y};
    }
  }
  g_list_free(toplevels);
  return layout;
}

// One step of the user in a page: the keys, then the value the field must come to. Each key is
// pressed and released at once.
struct Step {
  std::string keys;       // xdotool key names, or "type:TEXT" to type TEXT
  std::string field;      // the field whose value is checked
  std::string value;      // its value after the step
  std::string line = {};  // and the page's last report line, where the value alone cannot tell
};

// The field's value as the page last reported it; "" before any input.
std::string value_of(const std::vector<nlohmann::json>& reports, const std::string& field) {
  std::string value;
  for (const auto& r : reports) {
    if (r.value("event", "") == "input" && r.value("id", "") == field) value = r.value("value", "");
  }
  return value;
}

// What a page's reports say, one line each: inputs with their type and value, copies, and the
// page's own Ctrl+Z handler. Focus and ready reports are left out.
std::vector<std::string> story(const std::vector<nlohmann::json>& reports) {
  std::vector<std::string> lines;
  for (const auto& r : reports) {
    const std::string event = r.value("event", "");
    if (event == "input") {
      lines.push_back(r.value("id", "") + " " + r.value("type", "") + " " + r.value("value", ""));
    } else if (event == "own-undo") {
      lines.push_back(r.value("id", "") + " own-undo " + r.value("value", ""));
    } else if (event == "copy") {
      lines.push_back(r.value("id", "") + " copy");
    }
  }
  return lines;
}

// Typing, undo and redo by their keys, the clipboard keys, and a field whose page takes Ctrl+Z
// itself. "one", a caret move and "two" make two undo steps.
const std::vector<Step> kSteps = {
    {"type:one", "field", "one"},
    {"Left Right", "field", "one"},
    {"type:two", "field", "onetwo"},
    {"ctrl+z", "field", "one"},
    {"ctrl+shift+z", "field", "onetwo"},
    {"ctrl+z", "field", "one"},
    {"ctrl+y", "field", "onetwo"},
    // A click may overtake keys on their way to the page: the copy has happened before it.
    {"ctrl+a ctrl+c", "field", "onetwo", "field copy"},
    {"click:paste ctrl+v", "paste", "onetwo"},
    {"click:field ctrl+a ctrl+x", "field", ""},
    {"ctrl+v", "field", "onetwo"},
    {"click:own type:keep", "own", "keep"},
    {"ctrl+z", "own", "keep", "own own-undo keep"},
    {"type:!", "own", "keep!"},
};

// What each page reports after kSteps: each key once, one undo or redo step per press, one cut
// and one paste, and the page's own Ctrl+Z handler alone where it takes the key.
const std::vector<std::string> kStory = {
    "field insertText o",
    "field insertText on",
    "field insertText one",
    "field insertText onet",
    "field insertText onetw",
    "field insertText onetwo",
    "field historyUndo one",
    "field historyRedo onetwo",
    "field historyUndo one",
    "field historyRedo onetwo",
    "field copy",
    "paste insertFromPaste onetwo",
    "field deleteByCut ",
    "field insertFromPaste onetwo",
    "own insertText k",
    "own insertText ke",
    "own insertText kee",
    "own insertText keep",
    "own own-undo keep",
    "own insertText keep!",
};

// The same undo and redo with the Russian layout group locked, as its users type: the keys that
// give z and y in the Latin group give я and н here, and still undo and redo. The page's own
// Ctrl+Z handler still has the key first.
const std::vector<Step> kRussianSteps = {
    {"type:раз", "ru", "раз"},
    {"Left Right", "ru", "раз"},
    {"type:два", "ru", "раздва"},
    {"ctrl+z", "ru", "раз"},
    {"ctrl+shift+z", "ru", "раздва"},
    {"ctrl+z", "ru", "раз"},
    {"ctrl+y", "ru", "раздва"},
    {"click:ruown type:мой", "ruown", "мой"},
    {"ctrl+z", "ruown", "мой", "ruown own-undo мой"},
    {"type:!", "ruown", "мой!"},
};

const std::vector<std::string> kRussianStory = {
    "ru insertText р",
    "ru insertText ра",
    "ru insertText раз",
    "ru insertText разд",
    "ru insertText раздв",
    "ru insertText раздва",
    "ru historyUndo раз",
    "ru historyRedo раздва",
    "ru historyUndo раз",
    "ru historyRedo раздва",
    "ruown insertText м",
    "ruown insertText мо",
    "ruown insertText мой",
    "ruown own-undo мой",
    "ruown insertText мой!",
};

// The user at the keyboard and the pointer, on a worker thread; what went wrong is collected in
// `failures`.
class User {
 public:
  User(Application& app, Reports& reports) : app_(app), reports_(reports) {}

  std::vector<std::string> failures;

  // Waits for the three pages, then finds them on the screen and activates the window.
  bool find_pages(const std::vector<std::string>& labels) {
    if (!reports_.wait(
            [&] {
              for (const auto& label : labels) {
                const auto& list = reports_.by_view[label];
                if (list.empty() || list.front().value("event", "") != "ready") return false;
              }
              return true;
            },
            std::chrono::seconds(60))) {
      failures.push_back("the pages did not load");
      return false;
    }
    layout_ = on_main<Layout>(app_, find_layout);
    xdotool("windowactivate --sync " + std::to_string(layout_.xid));
    return true;
  }

  // Plays the steps in the page, from a click on `first`; answers what the page reported meanwhile.
  // With a `keyboard`, the keys are its physical keys.
  std::vector<std::string> edit_in(const std::string& label, const std::vector<Step>& steps = kSteps,
                                   const std::string& first = "field", Keyboard* keyboard = nullptr) {
    std::size_t before = 0;
    {
      std::lock_guard lock(reports_.mutex);
      before = reports_.by_view[label].size();
    }
    // What another page copied must not be what this one pastes.
    on_main<bool>(app_, [] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "stale", -1);
      return true;
    });
    if (!click(label, first)) return {};
    for (const Step& step : steps) {
      std::istringstream words(step.keys);
      for (std::string word; words >> word;) {
        if (word.rfind("type:", 0) == 0) {
          xdotool("type --delay 20 " + word.substr(5));
        } else if (word.rfind("click:", 0) == 0) {
          click(label, word.substr(6));
        } else if (keyboard != nullptr) {
          if (!keyboard->press(word)) failures.push_back("no key for " + word);
        } else {
          xdotool("key --delay 0 " + word);
        }
      }
      const bool done = reports_.wait(
          [&] {
            const auto& list = reports_.by_view[label];
            const auto lines = story(list);
            return value_of(list, step.field) == step.value &&
                   (step.line.empty() || (!lines.empty() && lines.back() == step.line));
          },
          std::chrono::seconds(8));
      if (!done) {
        std::lock_guard lock(reports_.mutex);
        failures.push_back(label + ": after " + step.keys + " the " + step.field + " holds \"" +
                           value_of(reports_.by_view[label], step.field) + "\", not \"" + step.value + "\"");
        break;
      }
    }
    std::lock_guard lock(reports_.mutex);
    const auto& list = reports_.by_view[label];
    return story(std::vector<nlohmann::json>(list.begin() + static_cast<std::ptrdiff_t>(before), list.end()));
  }

  // Gives the keyboard the layouts "us,ru" and locks its group: 0 the Latin one, 1 the Russian.
  // The X server keeps a layout only while a client is connected, as the application is.
  void lock_layout_group(unsigned int group) {
    run("setxkbmap -layout us,ru");
    on_main<bool>(app_, [group] {
      void* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
      XkbLockGroup(display, kXkbUseCoreKbd, group);
      XSync(display, 0);
      return true;
    });
  }

  // Quick clicks on the toolbar's empty area, each followed by the pointer moving on: the window
  // stays. Then a held press that moves drags it by as much as the pointer moved.
  void click_and_drag_the_toolbar() {
    const Point bar = place("shell", "bar");
    const Point start = window_position(layout_.xid);
    int requests = 0;
    for (int i = 0; i < 3; ++i) {
      xdotool("mousemove " + std::to_string(bar.x + 40 * i) + " " + std::to_string(bar.y) + " click 1");
      drag_requested(++requests);
      for (int j = 1; j <= 3; ++j) move_to(Point{bar.x + 40 * i + 30 * j, bar.y + 25 * j});
      if (const Point now = window_position(layout_.xid); !(now == start)) {
        failures.push_back("quick click " + std::to_string(i + 1) + " on the toolbar moved the window from " +
                           start.text() + " to " + now.text());
      }
    }
    // The window follows until the button goes up, by exactly the pointer's way.
    const Point held{bar.x + 20, bar.y};
    xdotool("mousemove " + std::to_string(held.x) + " " + std::to_string(held.y) + " mousedown 1");
    drag_requested(++requests);
    const Point moved{start.x + 60, start.y + 40};
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      move_to(Point{held.x + 60, held.y + 40});
      if (window_position(layout_.xid) == moved) break;
    }
    xdotool("mouseup 1");
    move_to(Point{held.x + 160, held.y + 140});
    if (const Point after = window_position(layout_.xid); !(after == moved)) {
      failures.push_back("a held press moved the window from " + start.text() + " to " + after.text() +
                         ", not by (60, 40)");
    }
  }

 private:
  // The middle of an element of a page on the screen.
  Point place(const std::string& label, const std::string& id) {
    std::lock_guard lock(reports_.mutex);
    const auto& xy = reports_.by_view[label].front()["places"][id];
    const Point origin = layout_.views.at(label);
    return Point{origin.x + xy[0].get<int>(), origin.y + xy[1].get<int>()};
  }

  // Clicks an element of a page and waits until it has the focus.
  bool click(const std::string& label, const std::string& id) {
    std::size_t before = 0;
    {
      std::lock_guard lock(reports_.mutex);
      before = reports_.by_view[label].size();
    }
    const Point p = place(label, id);
    xdotool("mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) + " click 1");
    const bool focused = reports_.wait([&] {
      const auto& list = reports_.by_view[label];
      for (std::size_t i = before; i < list.size(); ++i) {
        if (list[i].value("event", "") == "focus" && list[i].value("id", "") == id) return true;
      }
      return false;
    });
    if (!focused) failures.push_back(label + ": a click on " + id + " gave it no focus");
    return focused;
  }

  // Waits for the page's drag request to reach the shell. The shell has acted on it once the main
  // loop comes round; the sync makes sure the window manager has it before the pointer moves.
  void drag_requested(int count) {
    if (!reports_.wait([&] { return reports_.drag_requests >= count; })) {
      failures.push_back("drag request " + std::to_string(count) + " did not reach the shell");
    }
    on_main<bool>(app_, [] {
      gdk_display_sync(gdk_display_get_default());
      return true;
    });
  }

  // Openbox may read motions that come in one burst as one: the pointer steps next to the point
  // and onto it.
  static void move_to(Point p) {
    xdotool("mousemove " + std::to_string(p.x + 1) + " " + std::to_string(p.y) + " mousemove " + std::to_string(p.x) +
            " " + std::to_string(p.y));
  }

  Application& app_;
  Reports& reports_;
  Layout layout_;
};

TEST(Input, KeysReachThePageFirstAndTheMenuAfterInEveryLayoutGroupAndOnlyAHeldPressDragsTheWindow) {
  auto built = context::inner(context::ui_assets());
  ASSERT_TRUE(built.ok()) << built.error();
  auto ctx = std::make_shared<const context::AppContext>(std::move(built.value()));
  auto reports = std::make_shared<Reports>();

  // The panes' pages from a loopback server, answered on the main thread.
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server, nullptr,
      +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
        const std::string body = page(false);
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, body.data(), body.size());
      },
      nullptr, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) << error->message;
  GSList* uris = soup_server_get_uris(server);
  const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  ShellConfig config;
  config.identifier = "ru.selvan.desktop.e2e";
  config.product_name = ctx->config.product_name;
  config.version = ctx->config.version;
  config.assets = [](std::string_view path) -> std::optional<ServedFile> {
    if (path != "/index.html") return std::nullopt;
    return ServedFile{page(true), "text/html", std::nullopt};
  };
  // Every page may report; only the shell page may drag the window, and each drag request that
  // reaches the window shell is counted.
  config.permissions = [reports](const PermissionRequest& request) {
    if (request.command == "window:start_dragging") {
      {
        std::lock_guard lock(reports->mutex);
        ++reports->drag_requests;
      }
      reports->changed.notify_all();
      return request.webview_label == "shell";
    }
    return request.command == "report";
  };

  std::vector<std::string> failures;  // written by the worker, read after the loop ended
  std::map<std::string, std::vector<std::string>> stories;
  std::thread user;
  Builder builder;
  builder.commands = [reports](Invocation& call) {
    if (call.command != "report") return false;
    {
      std::lock_guard lock(reports->mutex);
      reports->by_view[call.caller.webview_label].push_back(nlohmann::json::parse(call.args_json, nullptr, false));
    }
    reports->changed.notify_all();
    call.responder.resolve("null");
    return true;
  };
  builder.setup = [&](Application& app) -> ShellResult<void> {
    auto window = app.build_main_window(ctx->main_window(), ctx->config.product_name, true);
    if (!window) return platform::err(window.error());
    int x = 340;
    for (const char* label : {"computer", "server"}) {
      WebViewSpec pane;
      pane.label = label;
      pane.url = "http://127.0.0.1:" + std::to_string(port) + "/?who=" + label;
      pane.bounds = LogicalRect{static_cast<double>(x), 42, 340, 300};
      x += 350;
      if (auto view = window.value()->add_child_webview(std::move(pane)); !view) return platform::err(view.error());
    }
    user = std::thread([&app, reports, &failures, &stories] {
      const std::vector<std::string> labels = {"shell", "computer", "server"};
      User person(app, *reports);
      if (person.find_pages(labels)) {
        for (const auto& label : labels) stories[label] = person.edit_in(label);
        person.lock_layout_group(1);
        Keyboard keyboard;
        for (const char* label : {"shell", "computer"}) {
          stories[std::string(label) + " ru"] = person.edit_in(label, kRussianSteps, "ru", &keyboard);
        }
        person.lock_layout_group(0);
        person.click_and_drag_the_toolbar();
      }
      failures = person.failures;
      app.exit(0);
    });
    return {};
  };
  auto app = platform::gtk::build_application(std::move(config), std::move(builder));
  ASSERT_TRUE(app.ok()) << app.error().message;
  EXPECT_EQ(app.value()->run([](Application&, RunEvent&) {}), 0);
  user.join();
  g_object_unref(server);

  EXPECT_EQ(failures, std::vector<std::string>{});
  for (const char* label : {"shell", "computer", "server"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(stories[label], kStory);
  }
  for (const char* label : {"shell ru", "computer ru"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(stories[label], kRussianStory);
  }
}

}  // namespace
