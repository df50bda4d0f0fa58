// The application: one GtkApplication, the WebKit web context all views share, the windows, the
// menu and the run loop, behind the seam's Application.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/file/file.h"
#include "platform/gtk/internal.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/rendering.h"
#include "platform/gtk/sandbox.h"
#include "platform/gtk/web_data.h"
#include "platform/gtk/window.h"

namespace platform::gtk {

class GtkApp : public Application {
 public:
  GtkApp(ShellConfig config, Builder builder) : config_(std::move(config)), builder_(std::move(builder)) {}
  ~GtkApp() override {
    if (gapp_ != nullptr) g_object_unref(gapp_);
  }

  bool init();
  const ShellConfig& config() const override { return config_; }
  StateRegistry& state() override { return *builder_.state; }
  ShellResult<std::shared_ptr<Window>> build_main_window(const MainWindowSpec& spec, const std::string& title,
                                                         bool visible) override;
  std::shared_ptr<Window> window(const std::string& label) override;
  ShellResult<std::unique_ptr<Menu>> default_menu() override {
    return std::unique_ptr<Menu>(std::make_unique<MenuModel>(default_menu_nodes(config_.product_name)));
  }
  ShellResult<void> set_menu(std::unique_ptr<Menu> menu) override;
  ShellResult<std::filesystem::path> data_dir() override;
  // $XDG_CACHE_HOME/<identifier> (default ~/.cache/<identifier>): WebKit's cache and the compiled
  // rule lists of the panes, where WebKit can name it (web_data.h).
  std::filesystem::path cache_dir() const;
  // Where the panes' rule lists are compiled; none when WebKit can name no such folder.
  const std::optional<std::filesystem::path>& rules_dir() const { return web_folders_.rules; }
  ShellResult<std::filesystem::path> resource_dir() override;
  ShellResult<std::filesystem::path> home_dir() override;
  void exit(int status) override {
    MainLoop::instance().post([this, status] { request_exit(status); });
  }
  void post(std::function<void()> task) override { MainLoop::instance().post(std::move(task)); }
  std::unique_ptr<shell::Timer> timer(std::function<void()> on_time) override {
    return std::make_unique<LoopTimer>(std::move(on_time));
  }
  int run(RunEventHandler on_run_event) override;

  // Main thread.
  void name_windows_after_identifier();
  void activate();
  void present_main_window();
  void request_exit(std::optional<int> code);
  void window_event(GtkWindowImpl& window, const WindowEvent& event) {
    for (auto& handler : builder_.window_events) handler(window, event);
  }
  void window_gone(const std::string& label);
  void on_page_call(GtkWebViewImpl& view, WebKitUserMessage* message);
  void serve(WebKitURISchemeRequest* request);
  // The permission check every page call and window operation passes before anything runs.
  bool permitted(const PermissionRequest& request) const {
    return config_.permissions && config_.permissions(request);
  }
  WebKitWebContext* web_context() const { return context_; }
  bool automation() const { return automation_; }
  Compositing compositing() const { return compositing_; }
  bool developer_extras() const { return config_.identifier != "ru.selvan.desktop"; }
  std::shared_ptr<GtkWindowImpl> find_window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  GMenuModel* menubar_model() const { return menu_model_; }
  // Main thread. The window's theme: dark, light or the system's; changes are spaced out (see the
  // definition), the last one asked for always taken.
  void apply_theme(Theme theme);

 private:
  void change_theme();
  void install_actions();
  WebFolders choose_web_folders();
  void keep_folders_private();
  bool hold_profile();
  void finish(int status);

  ShellConfig config_;
  Builder builder_;
  RunEventHandler run_handler_;
  GtkApplication* gapp_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebFolders web_folders_;  // chosen once at activation, before the web context
  GMenuModel* menu_model_ = nullptr;
  std::unique_ptr<Menu> menu_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  bool automation_ = false;
  Compositing compositing_ = Compositing::WebKitDefault;  // decided once at activation, before any view
  bool started_ = false;  // the first activation has run the start-up
  bool finishing_ = false;
  int status_ = 0;
  std::optional<gboolean> system_prefers_dark_;
  // The dark variant asked for last, and when the theme last changed (monotonic microseconds): see
  // apply_theme.
  std::optional<gboolean> wanted_dark_;
  gint64 last_theme_change_ = 0;
  LoopTimer theme_timer_{[this] { change_theme(); }};
  // The lock of the data folder, held from the first activation to the end of the process.
  std::optional<platform::file::Descriptor> profile_lock_;
  std::optional<WebKitLaunchCheck> launch_check_;
};

}  // namespace platform::gtk
