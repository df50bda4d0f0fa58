/*
 * Turns a raw wait status into a success test and a readable description of how the process ended.
 */
#include "platform/process/exit_status.h"

#include <string.h>
#include <sys/wait.h>

namespace platform::process {

// Only a normal exit with code 0 counts as success; a signal or a stop does not.
bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::string ExitStatus::to_string() const {
  if (WIFEXITED(raw_)) return "exit status: " + std::to_string(WEXITSTATUS(raw_));
  if (WIFSIGNALED(raw_)) {
    const int sig = WTERMSIG(raw_);
    std::string text = "signal: " + std::to_string(sig);
    // sigabbrev_np (glibc 2.32) gives "KILL" for 9; real-time signals have no name.
    if (const char* name = sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(raw_)) return "stopped (not terminated): " + std::to_string(WSTOPSIG(raw_));
  // Any status that is not an exit, signal or stop falls through to here, with the raw number.
  return "unrecognised wait status: " + std::to_string(raw_);
}

}  // namespace platform::process
