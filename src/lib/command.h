// A prepared operating-system command and the child process it becomes.
//
// The environment is explicit: a command starts with an empty environment and carries only the
// variables set on it, so nothing of the application's own environment leaks to a child by
// accident.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process/exit_status.h"
#include "platform/result.h"

namespace selvan_runtime {

using platform::process::ExitStatus;

enum class Stdio {
  Inherit,  // the application's own stream
  Null,     // /dev/null
  Pipe,     // a new pipe whose other end the parent keeps
};

struct Command {
  std::string program;
  std::vector<std::string> args;                         // without the program itself
  std::vector<std::pair<std::string, std::string>> env;  // the child's whole environment, in order
  std::optional<std::string> working_dir;
  Stdio standard_error = Stdio::Inherit;
  // A descriptor of the application that the child gets as its descriptor 3, sharing the open
  // file (and a lock held on it); every other one stays closed in the child.
  std::optional<int> passed_descriptor;

  explicit Command(std::string program_path) : program(std::move(program_path)) {}

  Command& arg(std::string value);
  // Sets a variable, replacing an earlier value of the same name in place.
  Command& set_env(std::string name, std::string value);
  const std::string* get_env(const std::string& name) const;
};

// Where a child runs: in the application's own process group, or as the leader of a new group
// of its own that every process it starts joins unless it leaves on purpose (setsid, setpgid).
enum class ProcessGroup {
  Inherit,
  Own,
};

// A started child. Movable, never copied; it does not stop the child by itself (see stop_child).
//
// A child that leads its own group takes the group with it: the kill ends the whole group, and
// once the child is found ended, what is left of its group is killed before the child is
// reaped. Until the reap the leader's id stays taken, so the group id cannot have passed to
// anyone else when it is signalled.
class Child {
 public:
  Child(pid_t pid, int stdin_fd, int stdout_fd, ProcessGroup group = ProcessGroup::Inherit)
      : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), leads_group_(group == ProcessGroup::Own) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes the pipes it still holds

  pid_t pid() const { return pid_; }

  // Non-blocking: nothing while the child runs, its status once it ended. A reaped child keeps
  // answering with the same status; its id is never signalled again.
  platform::Result<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until the child ends.
  platform::Result<ExitStatus, std::error_code> wait();
  platform::Result<void, std::error_code> kill_now();  // SIGKILL, to the whole group it leads

  // Hands the read end of the output pipe to the caller (-1 when there is none).
  int take_stdout();
  // Closes the parent's ends of the pipes: standard input first, then the rest.
  void close_pipes();

 private:
  platform::Result<std::optional<ExitStatus>, std::error_code> reap(bool block);

  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  bool leads_group_;
  std::optional<ExitStatus> status_;
};

// Starts the command with the given standard input and output (standard error as the command
// says), in the given process group. Every descriptor of the application except the three
// standard ones and the command's passed descriptor stays closed in the child.
platform::Result<Child, std::error_code> spawn_child(const Command& command, Stdio input, Stdio output,
                                                     ProcessGroup group = ProcessGroup::Inherit);

// Runs the command to its end (no time-out) and gives its exit status.
platform::Result<ExitStatus, std::error_code> run_to_end(const Command& command, Stdio input, Stdio output);

// Stops a child: a child that already ended is left alone; otherwise SIGKILL at once (no
// gentler signal, no grace period) and a blocking wait that reaps it. For a group leader both
// the kill and the reap end its whole group.
platform::Result<void, std::error_code> stop_child(Child& child);

}  // namespace selvan_runtime
