// Why waiting for a started agent core failed.
#pragma once

#include <system_error>
#include <variant>

#include "platform/process/exit_status.h"

namespace selvan_runtime {

struct LaunchError {
  // The status query of the child failed.
  struct StatusUnavailable {
    std::error_code error;
  };
  // The child ended during the wait.
  struct Exited {
    platform::process::ExitStatus status;
  };
  // The deadline passed; `announced` tells whether an endpoint had been received by then.
  struct TimedOut {
    bool announced;
  };
  // The caller's cancel predicate answered true.
  struct Cancelled {};

  std::variant<StatusUnavailable, Exited, TimedOut, Cancelled> kind;
};

}  // namespace selvan_runtime
