// The two panes laid over the shell page below its toolbar: `computer` (the agent core's web
// interface) and `server` (the cabinet). Their rectangle, their creation, the rules of what may
// load in them, and the cabinet start address.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/gateway.h"
#include "desktop/state.h"
#include "platform/shell/shell.h"
#include "platform/url/url.h"
#include "updates/updates.h"

namespace desktop {

// In CSS pixels of the shell page, which the page's zoom (the desktop's text scaling) makes
// larger on screen.
inline constexpr double kToolbarHeight = 42;
inline constexpr double kToolbarWithStripHeight = 80;  // the toolbar and the 38-pixel update strip
inline constexpr std::string_view kAppearancePath = "/__selvan_desktop_appearance";
inline constexpr std::string_view kViewError = "Не удалось открыть встроенную страницу.";
inline constexpr std::string_view kLoadAgain = "Повторить";
inline constexpr std::string_view kCabinetRefused =
    "Для кабинета допустим только штатный адрес или локальный тестовый сервер.";

// Every window-shell failure of a pane turns into the one sentence the page shows.
std::string view_error(platform::shell::ShellError error);

// The pane rectangle in logical points: below the toolbar (and the update strip while an offer is
// stored) as the shell page draws it at its zoom, over the full inner width, at least 1 by 1.
// `updates` may be null (no offer).
platform::shell::ShellResult<platform::shell::LogicalRect> pane_bounds(platform::shell::Window& window,
                                                                       updates::Updates* updates);

// Lays both panes out again; failures leave a pane where it was.
void resize_panes(platform::shell::Window& window, updates::Updates* updates);

// The cabinet start address: HTTPS on the cabinet host at port 443, or HTTP on 127.0.0.1 with an
// explicit non-zero port; anything else is refused with kCabinetRefused.
platform::Result<platform::url::Url, std::string> cabinet_url(std::string_view text);

// What may load in a pane. Fixed when the pane is created.
struct NavigationFilter {
  platform::url::Url start;      // the pane's start address
  platform::url::Origin origin;  // the origin of the address the pane was created for
  bool computer = false;
  // Opens the cabinet's appearance settings through the shell page; never waits for it.
  std::function<void()> open_appearance;

  bool allow(const std::string& requested) const;
  // What the main frame may request at all, held before any request leaves: every address allow()
  // lets through passes it, and what it stops allow() refuses (opening the appearance settings, for the reserved path).
  platform::shell::MainFrameGate gate() const;
};

// The pane's page for a load of its own that failed: kViewError and a link that loads `address`
// again.
std::string failure_page(const std::string& address);

// Puts a pane's spec under the filter: its navigation hook and gate, its failure page, no new
// windows.
void guard_pane(platform::shell::WebViewSpec& spec, NavigationFilter filter);

// Creates the pane on first use or, when `activated`, shows it. With a cookie the new pane starts
// on about:blank, takes the cookie and only then loads the address, so the cabinet's first request
// already carries the session.
platform::Result<void, std::string> show_view(Desktop& desktop, platform::shell::Window& window,
                                              updates::Updates* updates, Tab label, platform::url::Url address,
                                              bool activated, const std::optional<auth::CabinetCookie>& cookie);

}  // namespace desktop
