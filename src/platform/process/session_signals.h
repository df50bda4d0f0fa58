// The signals that end a session: a terminal's SIGINT and hang-up, a logout's SIGTERM and then
// SIGHUP. The program takes each as an exit request, keeps them from WebKit's processes and gives
// them back to what it opens for the user: one list for all three.
#pragma once

#include <signal.h>

namespace platform::process {

inline constexpr int kSessionEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

inline sigset_t session_ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSessionEndingSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace platform::process
