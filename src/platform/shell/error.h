// The error value of the window shell.
#pragma once

#include <string>

#include "platform/result.h"

namespace platform::shell {

// A failure of the window shell. The text is for logs and tests only; callers map it to their own
// fixed sentence before anything reaches a page.
struct ShellError {
  std::string message;
  bool operator==(const ShellError&) const = default;
};

template <typename T>
using ShellResult = platform::Result<T, ShellError>;

}  // namespace platform::shell
