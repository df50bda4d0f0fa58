// The script dialogs of a web view (alert, confirm, prompt, the question before leaving a page),
// shown over the application's window.
#pragma once

#include <webkit2/webkit2.h>

namespace platform::gtk {

// Shows the view's script dialogs in a window of their own over the view's window, titled with
// the origin of the page the view shows: its address may hold a secret in its path or query.
// Those of a frame of another origin than the page never come here: the web-process extension
// answers them as dismissed inside the frame.
void show_script_dialogs(WebKitWebView* view);

}  // namespace platform::gtk
