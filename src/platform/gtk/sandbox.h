// The web processes' confinement: WebKit's bubblewrap sandbox for every web process of a context,
// where WebKit's sandboxed launch will succeed on this system.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

namespace platform::gtk {

// Whether WebKit's sandboxed launch of a web process will succeed here. Where it fails, WebKitGTK
// ends the whole program at its first web process, so the system is asked beforehand for all that
// the launch asks of it: bubblewrap and the D-Bus proxy by the paths WebKit runs them from, a
// runtime folder that WebKit can name (UTF-8) and short enough for the sandbox's sockets, and one
// bubblewrap run with the namespaces (PID, UTS, IPC, network, mount), the fresh /proc and /dev and
// the seccomp filter that WebKit's launch makes. A container that covers parts of /proc, a kernel
// or namespace that allows no new network namespace, and a system without the right to make
// namespaces at all refuse that run as they would refuse WebKit's.
//
// The run takes tens of milliseconds: it starts with the check and goes on beside the rest of the
// start-up; only the decision waits for it, and for at most kTimeLimit from the start: a
// bubblewrap that has not ended by then is killed with the processes it started and counts as a
// refusal.
class WebKitLaunchCheck {
 public:
  static constexpr std::chrono::seconds kTimeLimit{3};

  // Starts the check. Needs no main loop.
  WebKitLaunchCheck();
  // A run not yet awaited is killed and reaped.
  ~WebKitLaunchCheck();
  WebKitLaunchCheck(const WebKitLaunchCheck&) = delete;
  WebKitLaunchCheck& operator=(const WebKitLaunchCheck&) = delete;

  // What stands in the way of WebKit's launch, as GLib or bubblewrap says it; empty when the
  // launch will succeed. Waits for the run, at most until the time limit; asked again, gives the
  // same answer at once.
  const std::string& fault();

 private:
  bool await_run(std::string& said);
  void read_messages(std::string& said);

  std::chrono::steady_clock::time_point deadline_;
  std::optional<std::string> fault_;
  pid_t run_ = -1;     // the bubblewrap run, leader of a process group of its own; -1 once reaped
  int run_exit_ = -1;  // a pidfd of the run: readable once it has ended
  int run_stderr_ = -1;
};

// Switches WebKit's sandbox on for `context`, which must not have started a process yet (WebKit
// starts its network process with the first web view), where `check` finds that WebKit's launch
// will succeed. Else the context stays as it is, and one line on stderr says that the pages run
// unconfined and why.
void confine_web_processes(WebKitWebContext* context, WebKitLaunchCheck& check);

// The signals that end a session (a terminal's SIGINT and hangup, a logout's SIGTERM and SIGHUP)
// go to every process of the group or the session: WebKit's web and network processes and the
// bubblewrap and D-Bus proxy processes of its sandbox among them, which GLib's spawn gives the
// default actions. Ended by one while WebKitGTK waits for their launch (it waits for each web
// process's D-Bus proxy and for the pid the process reports), WebKitGTK ends the whole program
// with a fatal error (SIGTRAP), before its shutdown ran. WebKit starts them all from the main
// thread, and a blocked signal stays blocked across fork and exec: blocking the three in the
// calling thread, the main thread before the first web view, keeps them from those processes,
// which end when the program does (each notices its connection to it close). The program still
// takes the signals on its other threads, which started before and leave them unblocked. What
// the main thread starts for the user (the opener) unblocks them for its launch.
void keep_session_signals_from_webkit_processes();

}  // namespace platform::gtk
