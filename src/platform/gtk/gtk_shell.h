// The GTK 3 + WebKitGTK (API 4.1) window shell.
#pragma once

#include <memory>

#include "platform/shell/shell.h"

namespace platform::gtk {

// Builds the application: one GtkApplication, a single copy per identifier in the user's session
// bus (a later launch only brings the running copy's window to the front; without a session bus a
// launch runs on its own), one WebKit web context with the application scheme, the web-process
// extension and, when asked in a test build, WebDriver automation. Fails when the identifier is
// not a valid application id.
shell::ShellResult<std::unique_ptr<shell::Application>> build_application(shell::ShellConfig config,
                                                                          shell::Builder builder);

}  // namespace platform::gtk
