// One running agent core: a child that serves a web interface on the loopback interface and
// says on its standard output where it listens. The core leads a process group of its own,
// which the tools it starts join. Dropping a CoreProcess kills the group and reaps the child,
// then closes the parent pipe, so neither the core nor its tools outlive their owner; a core
// found ended takes what is left of its group with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "lib/command.h"
#include "lib/endpoint.h"
#include "lib/launch_error.h"
#include "platform/channel/channel.h"
#include "platform/result.h"

namespace selvan_runtime {

struct StartupReport {
  Endpoint endpoint;
  Clock::duration announced_after{};  // from the start to taking the endpoint from the channel
  Clock::duration ready_after{};      // from the start to the successful wait
};

class CoreProcess;
struct StartedCore;

class CoreProcess {
 public:
  CoreProcess(CoreProcess&&) noexcept = default;
  CoreProcess& operator=(CoreProcess&& other) noexcept;
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  ~CoreProcess();

  // Starts the command with the given standard input and a piped standard output, which a
  // "dsh-output" thread reads for the announcement and then drains to its end.
  static platform::Result<CoreProcess, std::error_code> spawn(const Command& command, Stdio input);
  // spawn() with a new pipe as standard input (the parent pipe): the child learns that the
  // application went away when it reaches its end.
  static platform::Result<CoreProcess, std::error_code> start_with_parent_pipe(const Command& command);

  // Waits until the announced server answers. On failure the process has been killed and
  // reaped before the error is returned. Probes begin `settle` after the announcement.
  static platform::Result<StartedCore, LaunchError> wait_until_http_ready(CoreProcess process,
                                                                          Clock::duration timeout,
                                                                          Clock::duration settle,
                                                                          const std::function<bool()>& cancelled);

  // Non-blocking: nothing while the child runs.
  std::optional<LaunchError> check_running();
  // Non-blocking status query: nothing while running; once ended always the same status.
  platform::Result<std::optional<ExitStatus>, std::error_code> exit_status();

  // Stops the child (stop_child) and gives its result; the disposal that follows finds the
  // child reaped and does nothing more to it.
  static platform::Result<void, std::error_code> stop(CoreProcess process);

  pid_t pid() const;
  Clock::time_point started() const { return started_; }

 private:
  CoreProcess(std::unique_ptr<Child> child, platform::channel::Receiver<Endpoint> endpoint, Clock::time_point started)
      : child_(std::move(child)), endpoint_(std::move(endpoint)), started_(started) {}
  void dispose();

  std::unique_ptr<Child> child_;
  platform::channel::Receiver<Endpoint> endpoint_;
  Clock::time_point started_;
};

// A successful launch: the running process and how long it took.
struct StartedCore {
  CoreProcess process;
  StartupReport report;
};

}  // namespace selvan_runtime
