/*
 * Runs start-up as numbered steps. It finds the data directory, reads the legacy preferences only
 * for the production identifier, picks the runtime state directory and the cabinet address from
 * the auth configuration or the environment, and starts the first sign-in attempt. It then builds
 * the shared Desktop and registers it with the application state. After that it builds the main
 * window and menu, restores the saved frame, arranges placement writes whenever the window
 * settles, and shows the window. Each shell failure returns at once with a message naming the
 * step.
 */
#include "desktop/startup.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "desktop/events.h"
#include "desktop/panes.h"
#include "desktop/step.h"
#include "mac_menu/mac_menu.h"
#include "selvan/build_config.h"
#include "window_state/settle.h"
#include "window_state/window_state.h"

namespace desktop {

using platform::shell::Application;
using platform::shell::ShellError;
using platform::shell::ShellResult;

namespace {

// Prefixes the step, giving for example "show the main window: <shell message>".
ShellError failure(std::string what, const ShellError& error) { return ShellError{what + ": " + error.message}; }

std::string_view provider_folder(auth::Provider provider) { return auth::provider_name(provider); }

}  // namespace

ShellResult<void> start_up(Application& app, const StartupSettings& settings) {
  // 1
  auto data = app.data_dir();
  if (!data) return platform::err(failure("no application data directory", data.error()));
  const std::filesystem::path data_dir = data.value();
  // 2
  const bool production = settings.identifier == build_config::production_identifier;
  // 3
  legacy::Preferences legacy;
  if (production) {
    auto home = app.home_dir();
    // Without a home directory the preferences are read from nullopt instead of start-up failing.
    legacy = legacy::Preferences::read(home ? std::optional<std::filesystem::path>(home.value()) : std::nullopt);
  }
  // 4
  std::filesystem::path state_dir = data_dir / (production ? "runtime-tarn" : "runtime-preview");
  // 5
  std::shared_ptr<const auth::AuthConfig> auth;
  if (auto config = auth::AuthConfig::from_launch(data_dir, production, legacy.device_id, settings.env)) {
    auth = std::make_shared<const auth::AuthConfig>(std::move(*config));
  }
  // 6
  std::optional<std::variant<platform::url::Url, std::string>> cabinet;
  if (auth) {
    // Lab configurations take their cabinet from step 7.
    if (auth->kind != auth::AuthKind::Lab) cabinet.emplace(auth->resolve("/app"));
    if (auth->kind == auth::AuthKind::PreviewOwner) state_dir /= "owner";
    // The folders stack: a preview-owner config with a profile ends in
    // runtime-preview/owner/acceptance/<provider name>.
    if (auth->profile) state_dir = state_dir / "acceptance" / provider_folder(*auth->profile);
  }
  // 7
  if (!cabinet) {
    std::string address = "https://" + std::string(build_config::cabinet_host) + "/app";
    // An override that is not valid UTF-8 is ignored. A refused address is stored as its sentence
    // rather than failing start-up, so the server tab reports it.
    if (auto configured = settings.env("SELVAN_DESKTOP_PREVIEW_CABINET_URL"); configured && auth::valid_utf8(*configured)) {
      address = *configured;
    }
    auto checked = cabinet_url(address);
    if (checked) {
      cabinet.emplace(std::move(checked.value()));
    } else {
      cabinet.emplace(std::move(checked.error()));
    }
  }
  // 8
  platform::channel::ClosingFlag closing;
  // 9
  Access access;
  if (!auth) {
    access.state = Access::Unconfigured{};
  } else if (auth->kind == auth::AuthKind::PreviewOwner &&
             settings.env("SELVAN_DESKTOP_PREVIEW_FORCE_SIGN_IN") == std::optional<std::string>("1")) {
    access.state = Access::SignIn{};
  } else {
    access = start_auth(auth, closing, settings.work, std::nullopt);
  }
  // 10
  Inner inner;
  inner.access = std::move(access);
  // Anything but a stored Server tab starts on Computer.
  inner.tab = legacy.last_tab == legacy::Tab::Server ? Tab::Server : Tab::Computer;
  // 11
  auto resources = app.resource_dir();
  if (!resources) return platform::err(failure("no resource directory", resources.error()));
  // 12
  auto runtime = std::make_shared<const runtime::RuntimeConfig>(runtime::RuntimeConfig::from_resources(
      state_dir, resources.value(),
      production ? std::optional<std::filesystem::path>(data_dir / "dsh") : std::nullopt, legacy.legacy_dir,
      production));
  // 13, 14
  auto desktop = std::make_shared<Desktop>(std::move(inner), closing, std::move(runtime), std::move(*cabinet),
                                           std::move(auth), data_dir / "appearance", legacy, settings.work);
  app.state().manage(desktop);
  // 15: the overlay title bar and the window buttons at 14, 14 are a macOS style; here the window
  // keeps the desktop's own decoration.
  auto window = app.build_main_window(settings.main_window, app.config().product_name, false);
  if (!window) return platform::err(failure("build the main window", window.error()));
  // 16
  if (auto menu = mac_menu::install(app); !menu) return platform::err(failure("install the menu", menu.error()));
  // 17: the window is shown only at its restored frame, and maximised only once shown.
  auto store = std::make_shared<window_state::WindowState>(window_state::WindowState::load(data_dir / "window.json"));
  const auto mode = store->restore_frame(*window.value());
  store->remember(*window.value());
  app.state().manage(store);
  // Besides the saves at close and exit, the placement is written whenever the window has come
  // to rest, for the endings that run no code of ours: the display gone, a kill, a power loss.
  // The window is read where it lives, on the main thread; the disk is written elsewhere.
  app.state().manage(std::make_shared<window_state::Settle>(
      app, settings.settle, [&app, store, background = settings.background] {
        // The window is looked up by label at each settle, so a settle after the window is gone
        // writes nothing.
        auto window = app.window("shell");
        if (!window) return;
        store->take(*window);
        if (!background) {
          store->write();
          return;
        }
        // The store is shared into the job, so it lives on until the write finishes.
        background([store] { store->write(); });
      }));
  if (auto shown = window.value()->show(); !shown) return platform::err(failure("show the main window", shown.error()));
  window_state::restore(mode, *window.value());
  // 18
  return {};
}

}  // namespace desktop
