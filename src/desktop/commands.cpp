#include "desktop/commands.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "appearance/preferences.h"
#include "auth/browser/link.h"
#include "desktop/panes.h"
#include "desktop/snapshot.h"
#include "desktop/step.h"
#include "platform/json/json.h"
#include "platform/opener/opener.h"
#include "platform/uuid/uuid.h"

namespace appearance {

bool cabinet_origin(const platform::url::Url& page, const platform::url::Url& cabinet) {
  return page.scheme() == "https" && page.origin().is_same_origin(cabinet.origin()) && page.username().empty() &&
         page.password().empty();
}

}  // namespace appearance

namespace desktop {

namespace json = platform::json;
using platform::shell::Invocation;
using platform::shell::StateRegistry;

std::string argument_error(std::string_view command, std::string_view argument, std::string_view detail) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) + "`: " +
         std::string(detail);
}

std::optional<Command> command_from_name(std::string_view name) {
  for (const auto& [known, command] : kCommands) {
    if (known == name) return command;
  }
  return std::nullopt;
}

platform::url::Url appearance_settings_url(platform::url::Url cabinet) {
  cabinet.set_pathname("/settings");
  cabinet.set_query("desktop_appearance=1");
  cabinet.set_fragment("akkaunt");
  return cabinet;
}

namespace {

// The arguments object of one call. Reading an argument that is not there, or one of the wrong
// shape, yields the argument error.
class Arguments {
 public:
  Arguments(const Invocation& call) : command_(call.command) {  // NOLINT: implicit by design
    auto parsed = json::parse(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
    if (parsed && parsed->is_object()) {
      value_ = std::move(parsed.value());
    } else {
      broken_ = true;
    }
  }

  // The value of the argument; nullopt when it is absent (or null, with `null_is_absent`).
  platform::Result<std::optional<json::Value>, std::string> get(std::string_view name, bool required) const {
    if (broken_) return platform::err(argument_error(command_, name, "the arguments are not a JSON object"));
    auto it = value_.find(std::string(name));
    if (it == value_.end() || it->is_null()) {
      if (required) {
        return platform::err(argument_error(
            command_, name, it == value_.end() ? "missing required key " + std::string(name) : "invalid type: null"));
      }
      return std::optional<json::Value>();
    }
    return std::optional<json::Value>(*it);
  }

  std::string error(std::string_view name, std::string_view detail) const {
    return argument_error(command_, name, detail);
  }

 private:
  std::string command_;
  json::Value value_ = json::Value::object();
  bool broken_ = false;
};

platform::Result<std::optional<auth::LinkCredentials>, std::string> read_link(const Arguments& args) {
  auto value = args.get("link", false);
  if (!value) return platform::err(std::move(value.error()));
  if (!value.value()) return std::optional<auth::LinkCredentials>();
  auto link = auth::LinkCredentials::from_json(*value.value());
  if (!link) return platform::err(args.error("link", "expected struct LinkCredentials"));
  return std::optional<auth::LinkCredentials>(std::move(*link));
}

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(std::shared_ptr<StateRegistry> state, platform::pool::Runtime& runtime, CommandSettings settings)
      : state_(std::move(state)), runtime_(runtime), settings_(std::move(settings)) {
    if (!settings_.open_url) {
      settings_.open_url = [](const std::string& address) { return platform::opener::open_default(address).ok(); };
    }
  }

  void run(Command command, Invocation call) {
    switch (command) {
      case Command::SelectTab:
        return select_tab(std::move(call));
      case Command::Status:
        return step(std::move(call), std::nullopt, false);
      case Command::RetryCore:
        return step(std::move(call), std::nullopt, true);
      case Command::SignIn:
        return sign_in(std::move(call));
      case Command::RequestLinkCode:
        return request_link_code(std::move(call));
      case Command::OpenAppearance:
        return open_appearance(std::move(call));
      case Command::SyncAppearance:
        return report(std::move(call));  // the command handler hands reports over directly
      case Command::CheckUpdate: {
        auto offer = update_state(call);
        if (!offer) return;
        return updates::desktop_check_update(call.caller.webview_label, offer->state, settings_.production,
                                             settings_.version, runtime_, offer->resize, std::move(call.responder));
      }
      case Command::OpenUpdate: {
        auto offer = update_state(call);
        if (!offer) return;
        return updates::desktop_open_update(call.caller.webview_label, *offer->state, settings_.open_url,
                                            std::move(call.responder));
      }
      case Command::DismissUpdate: {
        auto offer = update_state(call);
        if (!offer) return;
        return updates::desktop_dismiss_update(call.caller.webview_label, *offer->state, offer->resize,
                                               std::move(call.responder));
      }
    }
  }

  // Appearance reports wait here rather than in the worker pool's queue, where a storm of them would
  // hold every tab click, retry and status behind it: one task at a time takes all that came, and
  // the pool sees it again only after the calls queued meanwhile.
  void report(Invocation call) {
    {
      std::lock_guard lock(reports_mutex_);
      reports_.push_back(std::move(call));
      if (reports_taken_) return;
      reports_taken_ = true;
    }
    runtime_.spawn([self = shared_from_this()] { self->take_reports(); });
  }

 private:
  void take_reports() {
    std::vector<Invocation> calls;
    {
      std::lock_guard lock(reports_mutex_);
      calls.swap(reports_);
    }
    sync_appearance(std::move(calls));
    {
      std::lock_guard lock(reports_mutex_);
      if (reports_.empty()) {
        reports_taken_ = false;
        return;
      }
    }
    runtime_.spawn([self = shared_from_this()] { self->take_reports(); });
  }

  // The update state and the pane layout that follows a stored or cleared offer.
  struct UpdateState {
    std::shared_ptr<updates::Updates> state;
    std::function<void()> resize;
  };

  // Rejects the call when the update state is missing.
  std::optional<UpdateState> update_state(Invocation& call) const {
    auto offer = state_->get<updates::Updates>();
    if (!offer) {
      call.responder.reject(std::string(text::unavailable));
      return std::nullopt;
    }
    auto window = call.window;
    return UpdateState{offer, [window, offer] {
                         if (window) resize_panes(*window, offer.get());
                       }};
  }

  std::shared_ptr<Desktop> desktop() const { return state_->get<Desktop>(); }

  // Runs the state step and answers its snapshot or its sentence.
  void step(Invocation call, std::optional<Tab> tab, bool retry) {
    auto result = run_step(call, tab, retry);
    answer(call, std::move(result));
  }

  StepResult run_step(const Invocation& call, std::optional<Tab> tab, bool retry) {
    if (call.caller.webview_label != "shell") return platform::err(std::string(text::shell_only));
    auto state = desktop();
    if (!state || !call.window) return platform::err(std::string(text::unavailable));
    auto updates = state_->get<updates::Updates>();
    return update(*state, StepCaller{call.caller.webview_label, *call.window, updates.get()}, tab, retry);
  }

  static void answer(Invocation& call, StepResult result) {
    if (result) {
      call.responder.resolve(result->to_json());
    } else {
      call.responder.reject(std::move(result.error()));
    }
  }

  void select_tab(Invocation call) {
    Arguments args(call);
    auto value = args.get("tab", true);
    if (!value) return call.responder.reject(std::move(value.error()));
    auto tab = tab_from_json(*value.value());
    if (!tab) return call.responder.reject(args.error("tab", tab.error()));
    step(std::move(call), tab.value(), false);
  }

  void sign_in(Invocation call) {
    Arguments args(call);
    std::optional<auth::Provider> provider;
    auto value = args.get("provider", false);
    if (!value) return call.responder.reject(std::move(value.error()));
    if (value.value()) {
      provider = auth::provider_from_json(*value.value());
      if (!provider) return call.responder.reject(args.error("provider", "unknown variant, expected `yandex`, `vk` or `mail`"));
    }
    auto link = read_link(args);
    if (!link) return call.responder.reject(std::move(link.error()));
    if (call.caller.webview_label != "shell") return call.responder.reject(std::string(text::shell_only));
    auto state = desktop();
    if (!state) return call.responder.reject(std::string(text::unavailable));
    {
      auto guard = state->inner.lock();
      if (!guard) return call.responder.reject(std::string(text::unavailable));
      Inner& inner = **guard;
      // Any other state drops the request: a second click while an attempt runs starts nothing.
      if (std::holds_alternative<Access::SignIn>(inner.access.state) && state->auth) {
        inner.access = start_auth(state->auth, state->closing, state->work,
                                  SignInRequest{provider, std::move(link.value())});
      }
    }
    step(std::move(call), std::nullopt, false);
  }

  void request_link_code(Invocation call) {
    Arguments args(call);
    auto value = args.get("email", true);
    if (!value) return call.responder.reject(std::move(value.error()));
    if (!value.value()->is_string()) {
      return call.responder.reject(args.error("email", "invalid type, expected a string"));
    }
    std::string email = value.value()->get<std::string>();
    if (call.caller.webview_label != "shell") return call.responder.reject(std::string(text::shell_only));
    auto state = desktop();
    if (!state) return call.responder.reject(std::string(text::unavailable));
    if (!state->auth) return call.responder.reject(std::string(auth::text::link_unconfigured));
    runtime_.spawn_blocking(
        [config = state->auth, request = state->work.request_link_code,
         email = std::move(email)]() -> auth::Result<void> {
          return request ? request(*config, email) : auth::request_link_code(*config, email);
        },
        [responder = std::move(call.responder)](std::optional<auth::Result<void>> done) mutable {
          // A request that ended without a result (it threw) is reported like one never made.
          if (!done) return responder.reject(std::string(auth::text::link_code_not_requested));
          if (auto rejection = auth::link_code_rejection(*done)) return responder.reject(std::move(*rejection));
          responder.resolve("null");
        });
  }

  void open_appearance(Invocation call) {
    auto result = run_step(call, Tab::Server, false);
    if (!result) return call.responder.reject(std::move(result.error()));
    if (result->phase != "visible") return call.responder.resolve(result->to_json());
    auto state = desktop();
    if (auto* refused = std::get_if<std::string>(&state->cabinet)) return call.responder.reject(*refused);
    auto address = appearance_settings_url(std::get<platform::url::Url>(state->cabinet));
    if (auto pane = call.window->webview("server")) {
      if (auto navigated = pane->navigate(address.href()); !navigated) {
        return call.responder.reject(view_error(navigated.error()));
      }
    }
    call.responder.resolve(result->to_json());
  }

  // One report read and checked up to the state lock: what `Controller::receive` is to get, or
  // nothing once the call is answered.
  struct Checked {
    Invocation call;
    std::optional<platform::uuid::Uuid> user;
    bool local = false;
    std::optional<appearance::Preferences> preferences;
    platform::url::Url page;
  };

  // The reports in the order they came, each answered as if alone. The pages' addresses are read
  // once for all (a storm comes from one page), and the state lock is taken once for all, so the
  // controller folds the looks that follow each other into the last.
  void sync_appearance(std::vector<Invocation> calls) {
    auto state = desktop();
    std::vector<Checked> checked;
    std::map<const platform::shell::WebView*, platform::shell::ShellResult<std::string>> addresses;
    for (Invocation& call : calls) {
      if (auto report = check_report(std::move(call), state, addresses)) checked.push_back(std::move(*report));
    }
    if (checked.empty()) return;
    // 5-9: under the state lock, so a report never lands in the middle of a state step.
    auto guard = state->inner.lock();
    if (!guard) {
      for (Checked& report : checked) report.call.responder.reject(std::string(text::unavailable));
      return;
    }
    std::vector<appearance::Report> accepted;
    if (auto* ready = std::get_if<Access::Ready>(&(*guard)->access.state)) {
      const auto& signed_in = ready->result.user_id;
      for (Checked& report : checked) {
        if (report.user) {
          if (*report.user == signed_in && report.preferences && report.preferences->valid()) {
            accepted.push_back({signed_in, report.local, std::move(report.preferences)});
          }
        } else if (!report.preferences && report.page.pathname() == "/login") {
          accepted.push_back({signed_in, report.local, std::nullopt});
        }
      }
    }
    if (!accepted.empty()) state->appearance.receive_all(*checked.back().call.window, accepted);
    guard.reset();
    for (Checked& report : checked) report.call.responder.resolve("null");
  }

  // The arguments and steps 1-4 of one report; answers the call and gives nothing when one fails.
  std::optional<Checked> check_report(
      Invocation call, const std::shared_ptr<Desktop>& state,
      std::map<const platform::shell::WebView*, platform::shell::ShellResult<std::string>>& addresses) {
    Arguments args(call);
    std::optional<platform::uuid::Uuid> user;
    auto user_value = args.get("user", false);
    if (!user_value) return refuse(call, std::move(user_value.error()));
    if (user_value.value()) {
      if (!user_value.value()->is_string()) return refuse(call, args.error("user", "expected a UUID"));
      user = platform::uuid::Uuid::parse(user_value.value()->get<std::string>());
      if (!user) return refuse(call, args.error("user", "expected a UUID"));
    }
    auto local_value = args.get("local", true);
    if (!local_value) return refuse(call, std::move(local_value.error()));
    if (!local_value.value()->is_boolean()) return refuse(call, args.error("local", "expected a boolean"));
    const bool local = local_value.value()->get<bool>();
    std::optional<appearance::Preferences> preferences;
    auto preferences_value = args.get("preferences", false);
    if (!preferences_value) return refuse(call, std::move(preferences_value.error()));
    if (preferences_value.value()) {
      auto read = appearance::Preferences::from_json(*preferences_value.value());
      if (!read) return refuse(call, args.error("preferences", "expected struct Preferences"));
      preferences = std::move(read.value());
    }

    // 1-4: who reports, and from where.
    if (!call.webview) return refuse(call, view_error(platform::shell::ShellError{}));
    auto known = addresses.find(call.webview.get());
    if (known == addresses.end()) known = addresses.emplace(call.webview.get(), call.webview->url()).first;
    const auto& current = known->second;
    if (!current) return refuse(call, view_error(current.error()));
    if (call.caller.webview_label != "server") return refuse(call, std::string(text::appearance_cabinet_only));
    if (!state || !call.window) return refuse(call, std::string(text::unavailable));
    auto* cabinet = std::get_if<platform::url::Url>(&state->cabinet);
    if (cabinet == nullptr) return refuse(call, std::get<std::string>(state->cabinet));
    auto page = platform::url::Url::parse(current.value());
    if (!page || !appearance::cabinet_origin(*page, *cabinet)) {
      return refuse(call, std::string(text::appearance_cabinet_only));
    }
    return Checked{std::move(call), user, local, std::move(preferences), std::move(*page)};
  }

  static std::nullopt_t refuse(Invocation& call, std::string message) {
    call.responder.reject(std::move(message));
    return std::nullopt;
  }

  std::shared_ptr<StateRegistry> state_;
  // Not owned: a task holding the dispatcher may end on one of the runtime's own threads, and a
  // runtime destroyed there would join that thread. The handler owns the runtime, and the runtime
  // waits for every task before it goes.
  platform::pool::Runtime& runtime_;
  CommandSettings settings_;
  std::mutex reports_mutex_;
  std::vector<Invocation> reports_;
  bool reports_taken_ = false;  // a task is queued or running that takes the reports
};

}  // namespace

platform::shell::CommandHandler command_handler(std::shared_ptr<StateRegistry> state,
                                                std::shared_ptr<platform::pool::Runtime> runtime,
                                                CommandSettings settings) {
  auto dispatcher = std::make_shared<Dispatcher>(std::move(state), *runtime, std::move(settings));
  return [dispatcher, runtime](Invocation& call) {
    const auto command = command_from_name(call.command);
    if (!command) return false;
    if (*command == Command::SyncAppearance) {
      dispatcher->report(std::move(call));
      return true;
    }
    // Not awaited: the task answers through the responder it owns.
    runtime->spawn(
        [dispatcher, command = *command, call = std::move(call)]() mutable { dispatcher->run(command, std::move(call)); });
    return true;
  };
}

}  // namespace desktop
