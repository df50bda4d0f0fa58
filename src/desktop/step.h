// The state step: one pass under the state lock that takes in the results of background work
// without blocking, advances the sign-in and core states, switches tabs, starts the next piece of
// work and answers what the shell page should show.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "desktop/snapshot.h"
#include "desktop/state.h"
#include "platform/shell/shell.h"
#include "updates/updates.h"

namespace desktop {

// Who runs the step: the calling web view's label and the window that holds it.
struct StepCaller {
  std::string_view webview_label;
  platform::shell::Window& window;
  updates::Updates* updates = nullptr;  // for the pane rectangle; null: no offer
};

StepResult update(Desktop& desktop, const StepCaller& caller, std::optional<Tab> tab, bool retry);

// Polls a launch or a running core without blocking; a new state when it changed.
std::optional<Core> check_core(Core& core);

// Starts one launch on a "dsh-start" thread.
Core start_core(const Desktop& desktop, const auth::Gateway& gateway);

// Starts one sign-in attempt on a "desktop-auth" thread: the silent restore without a request,
// the browser sign-in with one.
Access start_auth(std::shared_ptr<const auth::AuthConfig> config, platform::channel::ClosingFlag closing,
                  const Work& work, std::optional<SignInRequest> request);

// The silent restore against the desktop's credential store.
SignInResult restore_from_keychain(const auth::AuthConfig& config);

// The browser sign-in, keeping its record in the desktop's credential store.
SignInResult login_with_browser(const auth::AuthConfig& config, const platform::channel::ClosingFlag& closing,
                                const SignInRequest& request);

// The real launch sequence, with the gateway's key, address and models.
LaunchResult launch_core(const runtime::RuntimeConfig& config, const platform::channel::ClosingFlag& closing,
                         const auth::Gateway& gateway);

}  // namespace desktop
