// The script dialogs of a web view (alert, confirm, prompt, the question before leaving a page),
// shown over the application's window.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::gtk {

// Shows the view's script dialogs in a window of their own over the view's window, titled with
// the origin of the page the view shows: its address may hold a secret in its path or query.
// Those of a frame of another origin than the page never come here: the web-process extension
// answers them as dismissed inside the frame. A long message scrolls inside a dialog that stays
// on the screen.
void show_script_dialogs(WebKitWebView* view);

// A page may pass a message of any length; a dialog shows its first characters, enough for an
// error with its trace, followed by "…". A dialog of 10,000 characters is on the screen within
// some 50 ms; measuring 100,000 alone takes Pango over a second, and the time grows faster than
// the text, all of it on the main thread.
inline constexpr std::size_t kDialogCharacters = 10000;
std::string dialog_text(std::string_view message);

// A server's question for a user name and password, which WebKit asks inside the view, only for
// an address of the page's own origin: a frame of another origin loading its own protected
// address would otherwise raise it over the pane. A proxy's question stays WebKit's.
void ask_sign_in_for_own_origin_only(WebKitWebView* view);

}  // namespace platform::gtk
