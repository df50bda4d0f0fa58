// The menu's predefined items as GTK actions of the application.
#pragma once

#include "platform/shell/menu.h"

namespace platform::gtk {

// The application action ("app.<name>") a predefined item is bound to.
const char* action_name(platform::shell::PredefinedAction action);

}  // namespace platform::gtk
