/*
 * Lays the tab panes, child web views of the main window, out below the shell page's toolbar and
 * guards where they may go. show_view makes each tab's pane once, with its bounds from
 * pane_bounds, and later only shows it; resize_panes reapplies the same bounds to both panes.
 * guard_pane installs a NavigationFilter as both the per-navigation check and the main-frame gate.
 * cabinet_url decides which cabinet addresses are accepted at all. failure_page is the page a pane
 * shows when a load fails, with a link back to the address.
 */
#include "desktop/panes.h"

#include <algorithm>
#include <utility>

#include "selvan/build_config.h"

namespace desktop {

using platform::shell::LogicalRect;
using platform::shell::ShellError;
using platform::shell::Window;
using platform::url::Url;

// The shell's error detail is dropped; every view failure reads as the one kViewError text.
std::string view_error(ShellError) { return std::string(kViewError); }

namespace {

// How large the shell page's CSS pixels are on screen.
platform::shell::ShellResult<double> shell_page_zoom(Window& window) {
  auto shell = window.webview("shell");
  if (!shell) return platform::err(ShellError{"the window has no shell page"});
  return shell->page_zoom();
}

}  // namespace

// The inner size is in physical pixels, so it is divided by the scale factor: 1600x1000 at scale 2
// gives 800x500 logical. Width and height are kept at least 1, so a window shorter than the
// toolbar still yields a usable rectangle.
platform::shell::ShellResult<LogicalRect> pane_bounds(Window& window, updates::Updates* updates) {
  auto size = window.inner_size();
  if (!size) return platform::err(size.error());
  auto scale = window.scale_factor();
  if (!scale) return platform::err(scale.error());
  // The toolbar's height is the page's: at a larger text size the page, toolbar and all, is drawn
  // larger, and a pane at the unscaled height would cover the lower part of the tabs.
  auto zoom = shell_page_zoom(window);
  if (!zoom) return platform::err(zoom.error());
  const double width = size->width / scale.value();
  const double height = size->height / scale.value();
  const double top =
      (updates != nullptr && updates->visible() ? kToolbarWithStripHeight : kToolbarHeight) * zoom.value();
  return LogicalRect{0, top, std::max(width, 1.0), std::max(height - top, 1.0)};
}

// Errors are ignored, and a tab whose pane has not been made yet is skipped.
void resize_panes(Window& window, updates::Updates* updates) {
  auto bounds = pane_bounds(window, updates);
  if (!bounds) return;
  for (Tab tab : {Tab::Computer, Tab::Server}) {
    if (auto view = window.webview(std::string(tab_name(tab)))) {
      (void)view->set_bounds(bounds.value());
    }
  }
}

platform::Result<Url, std::string> cabinet_url(std::string_view text) {
  const auto refused = platform::err(std::string(kCabinetRefused));
  auto url = Url::parse(text);
  if (!url) return refused;
  if (!url->username().empty() || !url->password().empty()) return refused;
  const auto& host = url->host();
  if (url->scheme() == "https" && host && *host == build_config::cabinet_host && url->port_or_default() == 443) {
    return std::move(*url);
  }
  // The parser drops a port equal to the scheme's default, so http on port 80 has none here.
  if (url->scheme() == "http" && host && *host == "127.0.0.1" && url->port() && *url->port() != 0) {
    return std::move(*url);
  }
  return refused;
}

// The order matters. The appearance check comes before the start-address match. The computer
// pane's bare appearance path (same origin, no query, no fragment) is handed to the shell page and
// the navigation refused. The start address always passes, even when it is about:blank. Anything
// else must share the origin and carry no credentials.
bool NavigationFilter::allow(const std::string& requested) const {
  auto url = Url::parse(requested);
  if (!url) return false;
  const bool same_origin = url->origin().is_same_origin(origin);
  if (computer && same_origin && url->pathname() == kAppearancePath && !url->query() && !url->fragment()) {
    if (open_appearance) open_appearance();
    return false;
  }
  if (url->href() == start.href()) return true;
  return same_origin && url->username().empty() && url->password().empty();
}

// Pages in a pane can never open new windows.
void guard_pane(platform::shell::WebViewSpec& spec, NavigationFilter filter) {
  spec.main_frame_gate = filter.gate();
  spec.failure_page = failure_page;
  spec.on_navigation = [filter = std::move(filter)](const std::string& url) { return filter.allow(url); };
  spec.on_new_window = [](const std::string&) { return false; };
}

// The main frame may load anything under the origin's root, including its blob: form. On the
// computer pane the appearance path is listed as stopped, matching the interception in allow.
platform::shell::MainFrameGate NavigationFilter::gate() const {
  const std::string base = origin.serialize();
  platform::shell::MainFrameGate gate{{base + "/", "blob:" + base + "/"}, {}};
  if (computer) gate.stopped.push_back(base + std::string(kAppearancePath));
  return gate;
}

// The address is escaped before it goes into the href attribute, so a quote cannot close it. For
// example, a"b becomes a&quot;b.
std::string failure_page(const std::string& address) {
  std::string attribute;
  for (char c : address) {
    switch (c) {
      case '&': attribute += "&amp;"; break;
      case '"': attribute += "&quot;"; break;
      case '\'': attribute += "&#39;"; break;
      case '<': attribute += "&lt;"; break;
      case '>': attribute += "&gt;"; break;
      default: attribute += c;
    }
  }
  return "<!doctype html><html lang=\"ru\"><meta charset=\"utf-8\"><title>Сельван</title>"
         "<style>body{margin:0;height:100vh;display:flex;flex-direction:column;align-items:center;"
         "justify-content:center;font:15px system-ui,sans-serif;color:#444}a{color:#1565c0}</style>"
         "<p>" + std::string(kViewError) + "</p><p><a href=\"" + attribute + "\">" + std::string(kLoadAgain) +
         "</a></p></html>";
}

// A pane that already exists is only shown, and only when activated; address and cookie are
// ignored then.
platform::Result<void, std::string> show_view(Desktop& desktop, Window& window, updates::Updates* updates,
                                              Tab label, Url address, bool activated,
                                              const std::optional<auth::CabinetCookie>& cookie) {
  const std::string name(tab_name(label));
  if (auto existing = window.webview(name)) {
    if (activated) {
      if (auto shown = existing->show(); !shown) return platform::err(view_error(shown.error()));
    }
    return {};
  }
  auto bounds = pane_bounds(window, updates);
  if (!bounds) return platform::err(view_error(bounds.error()));

  // With a cookie, the pane starts blank so the cookie is set before the first request to the
  // cabinet.
  const std::string start = cookie ? "about:blank" : address.href();
  const auto origin = address.origin();
  const std::string serialized_origin = origin.serialize();
  const bool computer = label == Tab::Computer;

  platform::shell::WebViewSpec spec;
  spec.label = name;
  spec.url = start;
  spec.init_scripts.push_back(computer ? desktop.appearance.computer_script(serialized_origin)
                                       : desktop.appearance.server_script(serialized_origin));
  auto start_url = Url::parse(start);
  if (!start_url) return platform::err(std::string(kViewError));
  // The filter reaches the shell page through a weak reference: the pane must not keep the
  // window's own view alive.
  std::weak_ptr<platform::shell::WebView> shell_view = window.webview("shell");
  NavigationFilter filter{std::move(*start_url), origin, computer, [shell_view] {
                            if (auto view = shell_view.lock()) (void)view->evaluate("window.svOpenAppearanceSettings()");
                          }};
  guard_pane(spec, std::move(filter));
  spec.bounds = bounds.value();

  auto added = window.add_child_webview(std::move(spec));
  if (!added) return platform::err(view_error(added.error()));
  auto view = std::move(added.value());

  // A stored zoom is applied only when the legacy settings hold one for this tab.
  const auto zoom = computer ? desktop.legacy.computer_zoom : desktop.legacy.server_zoom;
  if (zoom) (void)view->set_zoom(*zoom);

  if (cookie) {
    platform::shell::Cookie given{cookie->name,   cookie->value,     cookie->domain,
                                  cookie->path,   cookie->secure,    cookie->http_only,
                                  cookie->same_site_lax ? platform::shell::SameSite::Lax
                                                        : platform::shell::SameSite::None};
    auto set = view->set_cookie(given);
    auto navigated = set ? view->navigate(address.href()) : platform::shell::ShellResult<void>(platform::err(set.error()));
    // If either setting the cookie or navigating fails, the new pane is closed, so a later call
    // builds it afresh.
    if (!navigated) {
      (void)view->close();
      return platform::err(view_error(navigated.error()));
    }
  }
  return {};
}

}  // namespace desktop
