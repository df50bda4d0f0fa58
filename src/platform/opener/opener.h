// Opens an address outside the application: with the desktop's default handler for its scheme,
// or with one given desktop entry (an installed browser). Callable from any thread; the call
// returns once the handler has been started, not when it has finished.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::opener {

struct Error {
  // What failed, for a developer; never shown to the user.
  std::string detail;
};

// The desktop's default handler for the address's scheme (GIO's x-scheme-handler/<scheme>).
Result<void, Error> open_default(std::string_view address);

// The application of the desktop entry `desktop_id` (e.g. "yandex-browser.desktop"), given the
// address as its one argument. An entry that is not installed is a failure.
Result<void, Error> open_with(std::string_view desktop_id, std::string_view address);

}  // namespace platform::opener
