// What the files of the GTK window shell share: the seam's names, the key under which a widget
// keeps its implementation object alive, and the error of an object whose widget is gone.
#pragma once

#include <string>

#include "platform/shell/shell.h"

namespace platform::gtk {

// Every file here implements the window-shell seam, so its names are used unqualified.
using namespace platform::shell;

class GtkApp;
class GtkWindowImpl;
class GtkWebViewImpl;

// The object data under which a widget holds a shared_ptr to its implementation object.
inline constexpr char kImplKey[] = "selvan-impl";

inline ShellError gone(const std::string& what) { return ShellError{what + " no longer exists"}; }

}  // namespace platform::gtk
