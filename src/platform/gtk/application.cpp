#include "platform/gtk/application.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/gtk/downloads.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/proxy.h"
#include "platform/gtk/program_dirs.h"
#include "platform/gtk/web_data.h"

namespace platform::gtk {

namespace {

// The lock file in the data folder that one running copy holds.
constexpr const char* kProfileLock = "instance.lock";
// The exit status of a copy that found the data folder held by another.
constexpr int kProfileHeld = 1;

// An XDG base directory must be absolute; a relative value is ignored (main.cpp drops such values
// from the environment too, but this shell may run without it, as in the tests). GLib's
// g_get_user_*_dir take a relative value as it is, a folder under wherever the program started.
std::optional<std::filesystem::path> user_dir(const char* variable, const char* under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  const char* home = g_get_home_dir();
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / under_home;
}

}  // namespace

bool GtkApp::init() {
  if (!g_application_id_is_valid(config_.identifier.c_str())) {
    return false;
  }
  // Test builds only: WebDriver may drive the window. A production build ignores the switch.
  automation_ = config_.automation && config_.identifier != "ru.selvan.desktop";
  // Its bubblewrap run goes on while GApplication registers and GTK starts.
  launch_check_.emplace();
  // One copy per identifier in the user's session bus. A later launch finds this copy's name
  // there and becomes its remote inside g_application_run: it asks this copy to activate and
  // returns 0 without emitting startup or activate itself, so it runs none of the start-up.
  // Without a session bus GApplication runs the launch as a copy of its own.
  gapp_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  name_windows_after_identifier();
  g_signal_connect(gapp_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     static_cast<GtkApp*>(self)->activate();
                   }),
                   this);
  return true;
}

// A desktop matches a window to its desktop entry, <identifier>.desktop, by a name the window
// carries: on Wayland the toplevel's app_id, which GTK 3 takes from the program name (not from the
// GApplication id), on X11 WM_CLASS, whose two fields GTK makes of the program name and the program
// class. A window named otherwise shows in docks and window switchers without the entry's name and
// icon, and cannot be pinned as the application. GTK's initialisation, inside GtkApplication's
// startup, makes the class anew from the program name with its first letter upper-cased, so the
// class follows once that has run: both fields then read the identifier, as StartupWMClass does.
void GtkApp::name_windows_after_identifier() {
  g_set_prgname(config_.identifier.c_str());
  g_signal_connect(gapp_, "startup", G_CALLBACK(+[](GApplication*, gpointer) {
                     gdk_set_program_class(g_get_prgname());
                   }),
                   nullptr);
}

void GtkApp::activate() {
  // Every later activation comes from a later launch: the start-up runs once.
  if (started_) {
    present_main_window();
    return;
  }
  started_ = true;
  keep_folders_private();
  if (!hold_profile()) return;
  // A WebDriver session keeps WebKit's compositing: WebKitGTK 2.50 never answers a WebDriver
  // screenshot of a view painted without it (the request waits for a frame that does not come).
  compositing_ = automation_ ? Compositing::WebKitDefault : compositing_for(display_gl_renderer());
  web_folders_ = choose_web_folders();
  context_ = web_context_for(web_folders_);
  webkit_web_context_set_web_extensions_directory(context_, webext_directory().string().c_str());
  // A page taken over by what it loads (a frame inside the cabinet, a cabinet served by someone
  // else) must see neither the user's files nor the session bus.
  confine_web_processes(context_, *launch_check_);
  keep_session_signals_from_webkit_processes();
  set_proxy_plan(webkit_web_context_get_website_data_manager(context_));
  guard_downloads(context_);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "selvan");
                       webkit_application_info_set_version(info, 1, 3, 1);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                                          // The session drives the main window's own page.
                                          auto* a = static_cast<GtkApp*>(app);
                                          for (auto& [label, window] : a->windows_) {
                                            if (auto view = window->find_view(label)) return view->view();
                                          }
                                          return nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
  if (!config_.icon_rgba.empty() && config_.icon_rgba.size() == 256u * 256u * 4u) {
    GBytes* bytes = g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 256, 256, 256 * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  g_set_application_name(config_.product_name.c_str());
  // Keep the application alive by our own hold: it ends through request_exit, not when GTK sees
  // its last window go.
  g_application_hold(G_APPLICATION(gapp_));
  install_actions();

  if (builder_.setup) {
    auto done = builder_.setup(*this);
    if (!done) {
      std::fprintf(stderr, "error while running the application: %s\n", done.error().message.c_str());
      finish(101);
      return;
    }
  }
  RunEvent ready{RunEvent::Ready{}};
  if (run_handler_) run_handler_(*this, ready);
}

// WebKit's folders under the data and cache folders, as far as WebKit can name them; where it
// cannot, stderr says once what the user loses.
WebFolders GtkApp::choose_web_folders() {
  auto data = data_dir();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  WebFolders folders = web_folders(data ? std::optional(data.value()) : std::nullopt, cache_dir(),
                                   runtime != nullptr && runtime[0] != '\0' ? std::optional<std::filesystem::path>(runtime)
                                                                            : std::nullopt,
                                   config_.identifier);
  if (!folders.loss.empty()) std::fprintf(stderr, "%s\n", folders.loss.c_str());
  return folders;
}

// The cookies, the local storage, the window's place and the core's settings are the user's
// alone, whatever the umask gave the folders that hold them. Only the two top folders change:
// the core keeps whatever it gives its own folders inside.
void GtkApp::keep_folders_private() {
  std::vector<std::filesystem::path> folders{cache_dir()};
  if (auto data = data_dir()) folders.insert(folders.begin(), data.value());
  for (const auto& folder : folders) {
    if (auto kept = platform::file::keep_private(folder); !kept) {
      std::fprintf(stderr, "cannot keep the folder %s to this user alone: %s\n", folder.c_str(),
                   kept.error().message().c_str());
    }
  }
}

// One profile, one copy. GApplication keeps one copy per session bus, but one user may run two
// sessions (a local desktop and a remote one) on one home: two copies there would run two agent
// cores on one state folder and two web engines on one webkit/ folder. The lock is taken before
// anything in the data folder is read or written; a copy that finds it held tells the user and
// ends, having started nothing.
bool GtkApp::hold_profile() {
  auto data = data_dir();
  // Without a data folder the start-up fails on its own, having touched nothing.
  if (!data) return true;
  auto held = platform::file::hold_lock(data.value() / kProfileLock);
  if (held) {
    profile_lock_.emplace(std::move(held.value()));
    return true;
  }
  // finish() gives back a hold, and ends the loop once this activation returns.
  g_application_hold(G_APPLICATION(gapp_));
  if (held.error() == platform::file::LockError::Failed) {
    std::fprintf(stderr, "error while running the application: cannot lock the data folder %s\n",
                 data.value().c_str());
    finish(101);
    return false;
  }
  finish(kProfileHeld);
  const std::string text = "«" + config_.product_name + "» уже запущен в другом сеансе этого пользователя.";
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (gdk_display_get_default() != nullptr) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), config_.product_name.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  return false;
}

void GtkApp::present_main_window() {
  if (finishing_) return;
  // A launcher gives the launch a startup-notification id that carries the time of the user's
  // click; before emitting the activation GTK takes it, and its time stamp, from the launch.
  // Presenting at the current time uses that stamp, so the window manager lets the window take
  // the focus. Presenting also shows a minimised window again.
  for (auto& [label, window] : windows_) {
    (void)window->set_focus();
  }
}

ShellResult<std::shared_ptr<Window>> GtkApp::build_main_window(const MainWindowSpec& spec, const std::string& title,
                                                               bool visible) {
  return MainLoop::instance().call<std::shared_ptr<Window>>(
      [this, spec, title, visible]() -> ShellResult<std::shared_ptr<Window>> {
        if (windows_.count(spec.label) != 0) {
          return platform::err(ShellError{"a window labelled " + spec.label + " exists"});
        }
        auto window = std::make_shared<GtkWindowImpl>(this, spec.label);
        window->create(gapp_, spec, title);
        WebViewSpec own;
        own.label = spec.label;
        own.url = std::string(kAppOrigin) + "/" + spec.url;
        auto view = std::make_shared<GtkWebViewImpl>(this, std::move(own), spec.label, true);
        view->create(context_, automation_, developer_extras(), compositing_);
        window->adopt_own_webview(view);
        windows_[spec.label] = window;
        webkit_web_view_load_uri(view->view(), view->spec().url.c_str());
        gtk_widget_show_all(gtk_widget_get_parent(window->overlay()));
        if (visible) {
          gtk_widget_show(GTK_WIDGET(window->gtk_window()));
        }
        return std::shared_ptr<Window>(window);
      });
}

std::shared_ptr<Window> GtkApp::window(const std::string& label) {
  auto found = MainLoop::instance().call<std::shared_ptr<Window>>([this, label]() -> ShellResult<std::shared_ptr<Window>> {
    auto w = find_window(label);
    if (w == nullptr || w->gtk_window() == nullptr) return std::shared_ptr<Window>();
    return std::shared_ptr<Window>(w);
  });
  return found ? found.value() : nullptr;
}

ShellResult<std::filesystem::path> GtkApp::data_dir() {
  const auto base = user_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return platform::err(ShellError{"no user data directory"});
  return *base / config_.identifier;
}

std::filesystem::path GtkApp::cache_dir() const {
  const auto base = user_dir("XDG_CACHE_HOME", ".cache");
  return (base ? *base : std::filesystem::path("/tmp")) / config_.identifier;
}

ShellResult<std::filesystem::path> GtkApp::resource_dir() { return resource_directory(); }

ShellResult<std::filesystem::path> GtkApp::home_dir() {
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return platform::err(ShellError{"no home directory"});
  return std::filesystem::path(home);
}

// A change of the theme restyles every widget and view: the main thread reloads the theme's style
// sheet (tens of milliseconds), the views' processes draw their pages anew, and each change leaves
// the process a little larger. A theme asked for sooner than this after the last change waits out
// the rest of the while, and only the one asked for last is then taken, so a look that changes
// faster changes the theme at this pace and ends at the last.
constexpr gint64 kThemeChangeSpacing = 250 * G_TIME_SPAN_MILLISECOND;

void GtkApp::apply_theme(Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  if (!system_prefers_dark_) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    system_prefers_dark_ = dark;
  }
  gboolean dark = *system_prefers_dark_;
  if (theme == Theme::Dark) dark = TRUE;
  if (theme == Theme::Light) dark = FALSE;
  wanted_dark_ = dark;
  const gint64 since = g_get_monotonic_time() - last_theme_change_;
  if (last_theme_change_ == 0 || since >= kThemeChangeSpacing) {
    theme_timer_.stop();
    change_theme();
    return;
  }
  theme_timer_.start(std::chrono::milliseconds((kThemeChangeSpacing - since) / G_TIME_SPAN_MILLISECOND + 1));
}

void GtkApp::change_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr || !wanted_dark_) return;
  // Setting the same value again would still reload the style sheet.
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if ((now != FALSE) == (*wanted_dark_ != FALSE)) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", *wanted_dark_, nullptr);
  last_theme_change_ = g_get_monotonic_time();
}

void GtkApp::window_gone(const std::string& label) {
  windows_.erase(label);
  if (windows_.empty() && !finishing_) {
    request_exit(std::nullopt);
  }
}

void GtkApp::request_exit(std::optional<int> code) {
  if (finishing_) return;
  RunEvent event{RunEvent::ExitRequested{code}};
  if (run_handler_) run_handler_(*this, event);
  if (std::get<RunEvent::ExitRequested>(event.kind).held) return;
  finish(code.value_or(0));
}

void GtkApp::finish(int status) {
  if (finishing_) return;
  finishing_ = true;
  status_ = status;
  RunEvent event{RunEvent::Exit{}};
  if (run_handler_) run_handler_(*this, event);
  MainLoop::instance().end();
  g_application_release(G_APPLICATION(gapp_));
  g_application_quit(G_APPLICATION(gapp_));
}

int GtkApp::run(RunEventHandler on_run_event) {
  run_handler_ = std::move(on_run_event);
  MainLoop::instance().bind_to_current_thread();
  char program[] = "selvan";
  char* argv[] = {program, nullptr};
  // Our own switches never reach GApplication's parser.
  const int rc = g_application_run(G_APPLICATION(gapp_), 1, argv);
  // A launch that only activated another copy never asked for the check's answer.
  launch_check_.reset();
  MainLoop::instance().end();
  return finishing_ ? status_ : rc;
}

ShellResult<std::unique_ptr<Application>> build_application(ShellConfig config, Builder builder) {
  auto app = std::make_unique<GtkApp>(std::move(config), std::move(builder));
  if (!app->init()) {
    return platform::err(ShellError{"the identifier " + app->config().identifier + " is not a valid application id"});
  }
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace platform::gtk
