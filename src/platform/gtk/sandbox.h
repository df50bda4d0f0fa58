// The web processes' confinement: WebKit's bubblewrap sandbox for every web process of a context,
// where this system can run it.
#pragma once

#include <webkit2/webkit2.h>

namespace platform::gtk {

// Switches WebKit's sandbox on for `context`, which must not have started a web process yet.
// Where the sandbox cannot run here (bubblewrap or the D-Bus proxy missing, no right to make
// namespaces as in many containers, a runtime folder too long for its sockets), WebKit would end
// the whole program at its first web process; the context then stays as it is, and one line on
// stderr says that the pages run unconfined.
void confine_web_processes(WebKitWebContext* context);

}  // namespace platform::gtk
