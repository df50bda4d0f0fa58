// The page commands: the dispatcher over the ten command names, the reading of their arguments,
// and the bodies of the state, sign-in and appearance commands (the update commands are the
// update module's own).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/state.h"
#include "platform/pool/pool.h"
#include "platform/semver/semver.h"
#include "platform/shell/shell.h"
#include "platform/url/url.h"
#include "updates/commands.h"

namespace appearance {
// True exactly when the page's address is HTTPS, has the cabinet start address's origin and
// carries neither a user name nor a password.
bool cabinet_origin(const platform::url::Url& page, const platform::url::Url& cabinet);
}  // namespace appearance

namespace desktop {

// The ten page commands. One name table serves both the decision whether a call is taken and the
// choice of its body, so a name can never be taken without a body that answers it.
enum class Command {
  SelectTab,
  Status,
  RetryCore,
  SignIn,
  RequestLinkCode,
  OpenAppearance,
  SyncAppearance,
  CheckUpdate,
  OpenUpdate,
  DismissUpdate,
};

inline constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"desktop_select_tab", Command::SelectTab},
    {"desktop_status", Command::Status},
    {"desktop_retry_core", Command::RetryCore},
    {"desktop_sign_in", Command::SignIn},
    {"desktop_request_link_code", Command::RequestLinkCode},
    {"desktop_open_appearance", Command::OpenAppearance},
    {"desktop_sync_appearance", Command::SyncAppearance},
    {"desktop_check_update", Command::CheckUpdate},
    {"desktop_open_update", Command::OpenUpdate},
    {"desktop_dismiss_update", Command::DismissUpdate},
};

// The command of exactly this name (case matters, nothing trimmed); nullopt for any other name.
std::optional<Command> command_from_name(std::string_view name);

namespace text {
inline constexpr std::string_view appearance_cabinet_only = "Оформление доступно только из кабинета.";
}  // namespace text

// The window shell's rejection of an argument that does not read; names the argument and the
// command.
std::string argument_error(std::string_view command, std::string_view argument, std::string_view detail);

struct CommandSettings {
  bool production = false;
  platform::semver::Version version;
  // Hands the update's download address to the desktop; empty: the default handler.
  updates::OpenUrl open_url;
};

// The command handler for the window shell. Commands run as tasks of `runtime` and fetch the
// managed state (`Desktop`, `updates::Updates`) from `state`.
platform::shell::CommandHandler command_handler(std::shared_ptr<platform::shell::StateRegistry> state,
                                                std::shared_ptr<platform::pool::Runtime> runtime,
                                                CommandSettings settings);

// The appearance settings address: the cabinet start address with the path "/settings", the query
// "desktop_appearance=1" and the fragment "akkaunt".
platform::url::Url appearance_settings_url(platform::url::Url cabinet);

}  // namespace desktop
