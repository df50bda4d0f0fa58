// How an ended child process is described to the user: "exit status: 3", or
// "signal: 9 (SIGKILL)", with " (core dumped)" after it when a core was written.
#pragma once

#include <string>

namespace platform::process {

class ExitStatus {
 public:
  // `wait_status` as filled in by waitpid(2).
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}

  int raw() const { return raw_; }
  bool success() const;            // exited with code 0
  std::string to_string() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  int raw_;
};

}  // namespace platform::process
