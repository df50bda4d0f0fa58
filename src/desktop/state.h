// The desktop state shared by the page commands, the state step and the shutdown: the sign-in
// state, the agent core's state and the selected tab behind one lock, and what is fixed at
// start-up beside them.
//
// Lock order: `Desktop::inner` first, then the appearance controller's or the update state's
// mutex. The main thread never takes `inner`: it would deadlock with a command that holds it
// while waiting for a window operation on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "appearance/controller.h"
#include "auth/browser/login.h"
#include "auth/config.h"
#include "auth/error.h"
#include "auth/gateway.h"
#include "legacy/preferences.h"
#include "lib/core_process.h"
#include "platform/channel/channel.h"
#include "platform/channel/closing_flag.h"
#include "platform/sync/locked.h"
#include "platform/url/url.h"
#include "runtime/config.h"

namespace desktop {

// The selected pane; its name is also the label of the pane's web view.
enum class Tab { Computer, Server };

std::string_view tab_name(Tab tab);

// What one core launch hands back: the running core, or one Russian sentence.
using LaunchResult = platform::Result<selvan_runtime::StartedCore, std::string>;
// What one sign-in attempt hands back.
using SignInResult = auth::Result<auth::Authenticated>;

struct Core {
  struct Idle {};
  struct Starting {
    platform::channel::Receiver<LaunchResult> receiver;
  };
  // Dropping it kills and reaps the child.
  struct Running {
    selvan_runtime::CoreProcess process;
    selvan_runtime::StartupReport report;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Idle, Starting, Running, Failed> state;
};

struct Access {
  struct Unconfigured {};
  struct Pending {
    platform::channel::Receiver<SignInResult> receiver;
    bool interactive = false;
  };
  struct SignIn {};
  struct Ready {
    auth::Authenticated result;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Unconfigured, Pending, SignIn, Ready, Failed> state;
};

struct Inner {
  Core core;
  Access access;
  Tab tab = Tab::Computer;
};

// An interactive sign-in as the user asked for it: a provider and a test-cabinet link, each
// optional.
using SignInRequest = auth::SignInRequest;

// The blocking work that runs off the state lock. Each field may be left empty for the real
// work: the launch sequence, the silent restore and the browser sign-in against the desktop's
// credential store, and the test cabinet's code request.
struct Work {
  // Body of a "dsh-start" thread.
  std::function<LaunchResult(const runtime::RuntimeConfig&, const platform::channel::ClosingFlag&,
                             const auth::Gateway&)>
      launch;
  // Body of a "desktop-auth" thread without a request.
  std::function<SignInResult(const auth::AuthConfig&)> restore;
  // Body of a "desktop-auth" thread with a request: the browser sign-in.
  std::function<SignInResult(const auth::AuthConfig&, const platform::channel::ClosingFlag&, const SignInRequest&)>
      login;
  // The test-cabinet code request, run on the blocking pool.
  std::function<auth::Result<void>(const auth::AuthConfig&, const std::string& email)> request_link_code;
};

struct Desktop {
  platform::sync::Locked<Inner> inner;
  platform::channel::ClosingFlag closing;
  std::shared_ptr<const runtime::RuntimeConfig> runtime;
  // The cabinet start address, or the sentence that says why the configured one was refused.
  std::variant<platform::url::Url, std::string> cabinet;
  std::shared_ptr<const auth::AuthConfig> auth;
  appearance::Controller appearance;
  legacy::Preferences legacy;
  Work work;

  Desktop(Inner inner, platform::channel::ClosingFlag closing, std::shared_ptr<const runtime::RuntimeConfig> runtime,
          std::variant<platform::url::Url, std::string> cabinet, std::shared_ptr<const auth::AuthConfig> auth,
          std::filesystem::path appearance_dir, legacy::Preferences legacy, Work work)
      : inner(std::move(inner)),
        closing(std::move(closing)),
        runtime(std::move(runtime)),
        cabinet(std::move(cabinet)),
        auth(std::move(auth)),
        appearance(std::move(appearance_dir)),
        legacy(std::move(legacy)),
        work(std::move(work)) {}
};

}  // namespace desktop
