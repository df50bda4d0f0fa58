/*
 * Runs the state step and the background work it starts. Each sign-in attempt and each core launch
 * runs on a detached, named thread that sends one result through a channel, and the state keeps
 * the receiver. update polls those receivers with try_receive under the Desktop lock, so no
 * command waits for the work. update goes through fixed stages: the caller and shutdown checks, a
 * retried sign-in, the poll, the sign-in start screen, the tab switch, and then either the cabinet
 * pane or the core's launch, poll and pane. Work hooks that are set replace the keychain, browser
 * and launch bodies.
 */
#include "desktop/step.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/panes.h"
#include "platform/secret/secret_store.h"

namespace desktop {

namespace channel = platform::channel;

namespace {

// Starts a detached thread with a name; false when the system refused the thread.
template <typename F>
bool spawn_named(const char* name, F body) {
  // Thread creation failure surfaces as std::system_error; turning it into false lets callers
  // record a failed state instead of throwing.
  try {
    std::thread thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The outcome of polling a pending sign-in.
void poll_access(Desktop& desktop, Inner& inner, platform::shell::Window& window) {
  auto* pending = std::get_if<Access::Pending>(&inner.access.state);
  if (pending == nullptr) return;
  auto received = pending->receiver.try_receive();
  // Empty means the attempt is still running and the state stays Pending. Disconnected means the
  // thread ended without a send.
  if (std::holds_alternative<channel::Empty>(received)) return;
  if (std::holds_alternative<channel::Disconnected>(received)) {
    inner.access.state = Access::Failed{std::string(text::sign_in_unfinished)};
    return;
  }
  // Read now, because the assignments below replace the Pending state that holds it.
  const bool interactive = pending->interactive;
  auto result = std::move(std::get<1>(received));
  if (!result) {
    const auto& error = result.error();
    // An error with a sentence becomes Failed; an error without one returns to the sign-in screen.
    if (auto message = error.text()) {
      inner.access.state = Access::Failed{std::string(*message)};
    } else {
      inner.access.state = Access::SignIn{};
    }
    return;
  }
  // The account's appearance is in effect before the page learns of the sign-in.
  desktop.appearance.restore(window, result->user_id);
  inner.access.state = Access::Ready{std::move(result.value())};
  // Only a browser sign-in brings the window forward; a focus failure is ignored.
  if (interactive) (void)window.set_focus();
}

// True when sign-in succeeded but its gateway part is an error, which update retries like a failed
// sign-in.
bool gateway_failed(const Access& access) {
  auto* ready = std::get_if<Access::Ready>(&access.state);
  return ready != nullptr && std::holds_alternative<auth::AuthError>(ready->result.gateway);
}

}  // namespace

SignInResult restore_from_keychain(const auth::AuthConfig& config) {
  platform::secret::SecretServiceStore store;
  return config.restore(store);
}

SignInResult login_with_browser(const auth::AuthConfig& config, const channel::ClosingFlag& closing,
                                const SignInRequest& request) {
  platform::secret::SecretServiceStore store;
  return auth::login(config, store, request, closing);
}

LaunchResult launch_core(const runtime::RuntimeConfig& config, const channel::ClosingFlag& closing,
                         const auth::Gateway& gateway) {
  std::vector<runtime::GatewayModel> models;
  models.reserve(gateway.models.size());
  // Each model's id and name are copied into the runtime's own model type.
  for (const auto& model : gateway.models) models.emplace_back(model.id, model.name);
  return config.start(closing, gateway.key, gateway.base_url, models);
}

Access start_auth(std::shared_ptr<const auth::AuthConfig> config, channel::ClosingFlag closing, const Work& work,
                  std::optional<SignInRequest> request) {
  auto [sender, receiver] = channel::make_channel<SignInResult>();
  const bool interactive = request.has_value();
  // The hooks are copied out of Work so that the thread owns them after this call returns.
  auto restore = work.restore;
  auto login = work.login;
  const bool started = spawn_named(
      "desktop-auth", [sender = std::move(sender), config = std::move(config), closing = std::move(closing),
                       request = std::move(request), restore = std::move(restore), login = std::move(login)]() mutable {
        SignInResult result = [&]() -> SignInResult {
          // An empty hook falls back to the real body: the keychain restore without a request, the
          // browser sign-in with one.
          if (!request) return restore ? restore(*config) : restore_from_keychain(*config);
          return login ? login(*config, closing, *request) : login_with_browser(*config, closing, *request);
        }();
        // Nobody left to receive it: the result is dropped; what the attempt stored stays stored.
        (void)sender.send(std::move(result));
      });
  if (!started) return Access{Access::Failed{std::string(text::sign_in_not_started)}};
  return Access{Access::Pending{std::move(receiver), interactive}};
}

Core start_core(const Desktop& desktop, const auth::Gateway& gateway) {
  auto [sender, receiver] = channel::make_channel<LaunchResult>();
  const bool started =
      spawn_named("dsh-start", [sender = std::move(sender), config = desktop.runtime, closing = desktop.closing,
                                gateway = gateway.clone(), launch = desktop.work.launch]() mutable {
        LaunchResult result = launch ? launch(*config, closing, gateway) : launch_core(*config, closing, gateway);
        // A refused send destroys the result here, which kills and reaps a started core.
        (void)sender.send(std::move(result));
      });
  if (!started) return Core{Core::Failed{std::string(text::launch_not_prepared)}};
  return Core{Core::Starting{std::move(receiver)}};
}

std::optional<Core> check_core(Core& core) {
  if (auto* starting = std::get_if<Core::Starting>(&core.state)) {
    auto received = starting->receiver.try_receive();
    // The outcomes match a sign-in poll: Empty keeps Starting, Disconnected and an error become
    // Failed, and a started core becomes Running.
    if (std::holds_alternative<channel::Empty>(received)) return std::nullopt;
    if (std::holds_alternative<channel::Disconnected>(received)) {
      return Core{Core::Failed{std::string(text::launch_without_result)}};
    }
    auto result = std::move(std::get<1>(received));
    if (!result) return Core{Core::Failed{std::move(result.error())}};
    auto started = std::move(result.value());
    return Core{Core::Running{std::move(started.process), std::move(started.report)}};
  }
  if (auto* running = std::get_if<Core::Running>(&core.state)) {
    // A failed status check fails the core. No status means the core is still running. An exit
    // status fails the core with its text in the message.
    auto status = running->process.exit_status();
    if (!status) return Core{Core::Failed{std::string(text::status_unknown)}};
    if (!status.value()) return std::nullopt;
    return Core{Core::Failed{"Процесс DSH завершился (" + status.value()->to_string() + ")."}};
  }
  return std::nullopt;
}

StepResult update(Desktop& desktop, const StepCaller& caller, std::optional<Tab> tab, bool retry) {
  // Only the shell page may run the step; a pane calling it is refused.
  if (caller.webview_label != "shell") return platform::err(std::string(text::shell_only));
  // Read before the lock, so that commands do not queue behind the shutdown's wait.
  if (desktop.closing.is_set()) return platform::err(std::string(text::closing));
  auto guard = desktop.inner.lock();
  if (!guard) return platform::err(std::string(text::unavailable));
  Inner& inner = **guard;
  auto& window = caller.window;

  // 4: a retry after a failed sign-in or a missing key starts a new silent restore.
  if (retry && desktop.auth &&
      (std::holds_alternative<Access::Failed>(inner.access.state) || gateway_failed(inner.access))) {
    inner.access = start_auth(desktop.auth, desktop.closing, desktop.work, std::nullopt);
  }
  // 5
  poll_access(desktop, inner, window);

  // 6: the start screen of a sign-in state.
  const Tab shown = tab.value_or(inner.tab);
  if (auto snapshot = auth_snapshot(inner.access, shown)) {
    inner.tab = shown;
    if (desktop.auth) {
      snapshot->link_available = desktop.auth->link_enabled();
      snapshot->browser_choice = desktop.auth->kind != auth::AuthKind::Lab;
    }
    return std::move(*snapshot);
  }
  // auth_snapshot gives nothing only for Ready, so this get cannot throw.
  auto& ready = std::get<Access::Ready>(inner.access.state).result;

  // 7: leaving a tab hides its pane.
  bool activated = false;
  // Asking for the current tab is no switch: activated stays false and no pane is hidden.
  if (tab && *tab != inner.tab) {
    if (auto old = window.webview(std::string(tab_name(inner.tab)))) {
      if (auto hidden = old->hide(); !hidden) return platform::err(view_error(hidden.error()));
    }
    inner.tab = *tab;
    activated = true;
  }

  // 8: the cabinet.
  if (inner.tab == Tab::Server) {
    // A refused cabinet address answers with its sentence on every visit to the tab.
    if (auto* refused = std::get_if<std::string>(&desktop.cabinet)) return platform::err(*refused);
    auto shown_view = show_view(desktop, window, caller.updates, Tab::Server,
                                std::get<platform::url::Url>(desktop.cabinet), activated, ready.cookie);
    if (!shown_view) return platform::err(std::move(shown_view.error()));
    return visible_snapshot(Tab::Server);
  }

  // 9: the agent core.
  if (retry && std::holds_alternative<Core::Failed>(inner.core.state)) inner.core = Core{Core::Idle{}};
  if (std::holds_alternative<Core::Idle>(inner.core.state)) {
    // A gateway error ends here with the failed screen, using its text or else the no-key
    // sentence, and no launch starts.
    if (auto* error = std::get_if<auth::AuthError>(&ready.gateway)) {
      return computer_failed(error->text().value_or(text::no_key));
    }
    // The flag was read before the lock. A shutdown that began since may already have taken the
    // core out, and a core started now would be left to nobody.
    if (desktop.closing.is_set()) return platform::err(std::string(text::closing));
    inner.core = start_core(desktop, std::get<auth::Gateway>(ready.gateway));
  }
  if (auto changed = check_core(inner.core)) {
    // The computer pane is closed on every core change, so the next Running state shows a new pane
    // at its own address. If the close fails, the step errors and the old state stays.
    if (auto pane = window.webview("computer")) {
      // The new state is dropped on return, which stops a core it holds.
      if (auto closed = pane->close(); !closed) return platform::err(view_error(closed.error()));
    }
    inner.core = std::move(*changed);
  }
  struct Answer {
    Desktop& desktop;
    const StepCaller& caller;
    bool activated;
    StepResult operator()(Core::Running& running) const {
      auto address = platform::url::Url::parse(running.report.endpoint.navigation_url());
      // An endpoint whose navigation URL does not parse answers bad_address without touching the
      // pane.
      if (!address) return platform::err(std::string(text::bad_address));
      auto shown_view =
          show_view(desktop, caller.window, caller.updates, Tab::Computer, std::move(*address), activated, std::nullopt);
      if (!shown_view) return platform::err(std::move(shown_view.error()));
      return visible_snapshot(Tab::Computer);
    }
    StepResult operator()(Core::Failed& failed) const { return computer_failed(failed.message); }
    StepResult operator()(Core::Idle&) const { return starting_snapshot(); }
    StepResult operator()(Core::Starting&) const { return starting_snapshot(); }
  };
  return std::visit(Answer{desktop, caller, activated}, inner.core.state);
}

}  // namespace desktop
