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

  explicit Command(std::string program_path) : program(std::move(program_path)) {}

  Command& arg(std::string value);
  // Sets a variable, replacing an earlier value of the same name in place.
  Command& set_env(std::string name, std::string value);
  const std::string* get_env(const std::string& name) const;
};

// A started child. Movable, never copied; it does not stop the child by itself (see stop_child).
class Child {
 public:
  Child(pid_t pid, int stdin_fd, int stdout_fd) : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}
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
  platform::Result<void, std::error_code> kill_now();  // SIGKILL

  // Hands the read end of the output pipe to the caller (-1 when there is none).
  int take_stdout();
  // Closes the parent's ends of the pipes: standard input first, then the rest.
  void close_pipes();

 private:
  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  std::optional<ExitStatus> status_;
};

// Starts the command with the given standard input and output (standard error as the command
// says). Every descriptor of the application except the three standard ones stays closed in
// the child.
platform::Result<Child, std::error_code> spawn_child(const Command& command, Stdio input, Stdio output);

// Runs the command to its end (no time-out) and gives its exit status.
platform::Result<ExitStatus, std::error_code> run_to_end(const Command& command, Stdio input, Stdio output);

// Stops a child: a child that already ended is left alone; otherwise SIGKILL at once (no
// gentler signal, no grace period) and a blocking wait that reaps it.
platform::Result<void, std::error_code> stop_child(Child& child);

}  // namespace selvan_runtime
