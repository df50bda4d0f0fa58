// The three update commands of the shell page. The dispatcher hands each the caller's web-view
// label, the managed `Updates` and what else it needs; each answers through the page call's
// responder: `desktop_check_update` with the stored label or null, `desktop_dismiss_update` with
// null, `desktop_open_update` with null or the rejection `kOpenFailed`.
//
// Lock order: none of them takes the desktop state lock; the `Updates` mutex is released before
// `resize_panes` runs, because laying the panes out asks `Updates::visible`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pool/pool.h"
#include "platform/semver/semver.h"
#include "platform/shell/shell.h"
#include "updates/check.h"
#include "updates/updates.h"

namespace updates {

inline constexpr std::string_view kOpenFailed = "Не удалось открыть скачивание. Попробуйте ещё раз.";
inline constexpr std::string_view kShellLabel = "shell";

// Lays the caller window's panes out again (pane top 80 while an offer is stored, else 42).
using ResizePanes = std::function<void()>;
// Hands an address to the desktop's default handler; true when it was accepted.
using OpenUrl = std::function<bool(const std::string& address)>;
// The check itself; empty means `updates::check` (always called with `windows` false).
using CheckFn = std::function<std::optional<Offer>(bool windows, const platform::semver::Version& current)>;

// Answers null at once for a caller other than "shell" or a test build (`production` false);
// otherwise runs the check on the runtime's blocking pool, stores a found offer in place of any
// earlier one, lays the panes out and answers its label. A check that finds nothing, fails or
// throws answers null and keeps an earlier offer; so does a poisoned state.
void desktop_check_update(std::string_view caller_label, std::shared_ptr<Updates> updates, bool production,
                          platform::semver::Version version, platform::pool::Runtime& runtime,
                          ResizePanes resize_panes, platform::shell::Responder responder,
                          CheckFn check = nullptr);

// Hands the stored offer's download address to the opener; the offer stays stored.
void desktop_open_update(std::string_view caller_label, Updates& updates, const OpenUrl& open_url,
                         platform::shell::Responder responder);

// Forgets the stored offer (none is no error) and lays the panes out again.
void desktop_dismiss_update(std::string_view caller_label, Updates& updates, const ResizePanes& resize_panes,
                            platform::shell::Responder responder);

}  // namespace updates
