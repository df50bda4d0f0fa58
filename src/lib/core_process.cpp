/*
 * Starts a core as the leader of its own process group and waits until its announced web server
 * answers. spawn gives the child's standard output to a detached "dsh-output" thread, which sends
 * at most one Endpoint through a channel and then drains the rest of the output. The CoreProcess
 * keeps the Child and the channel's receiving end. wait_until_http_ready checks the cancel
 * callback, the child's status and that receiver in passes until a probe succeeds or the deadline,
 * counted from spawn, passes. dispose is the single teardown used by both the destructor and move
 * assignment.
 */
#include "lib/core_process.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "lib/announcement.h"

namespace selvan_runtime {
namespace {

using namespace std::chrono_literals;

// Each probe gets at most this long and never runs past the overall deadline.
constexpr auto kProbeLimit = 250ms;
constexpr auto kPassSleep = 50ms;

// Reads the announcement, hands it over, then keeps reading so that the core never blocks on
// a full pipe; ends when the core's output ends.
void output_reader(int fd, platform::channel::Sender<Endpoint> sender) {
  pthread_setname_np(pthread_self(), "dsh-output");
  {
    BufferedReader reader(fd);
    auto announced = read_announcement(reader);
    // A read error or the end of the stream sends nothing. The sender is released before the
    // drain, which lasts until the core's output ends.
    if (announced && *announced) sender.send(std::move(**announced));
    sender.release();
    (void)reader.drain();
  }
  ::close(fd);
}

}  // namespace

CoreProcess& CoreProcess::operator=(CoreProcess&& other) noexcept {
  if (this != &other) {
    // Stops and reaps this object's own child before taking over the other's.
    dispose();
    child_ = std::move(other.child_);
    endpoint_ = std::move(other.endpoint_);
    started_ = other.started_;
  }
  return *this;
}

CoreProcess::~CoreProcess() { dispose(); }

void CoreProcess::dispose() {
  // A moved-from or already disposed object has nothing to stop.
  if (!child_) return;
  (void)stop_child(*child_);
  // The parent pipe closes only now, after the child has been killed and reaped.
  child_->close_pipes();
  child_.reset();
  endpoint_.release();
}

pid_t CoreProcess::pid() const { return child_ ? child_->pid() : -1; }

platform::Result<CoreProcess, std::error_code> CoreProcess::spawn(const Command& command, Stdio input) {
  const auto started = Clock::now();
  // The core leads a process group of its own, which the tools it runs as its children join:
  // every way of stopping or losing the core then ends them too.
  auto child = spawn_child(command, input, Stdio::Pipe, ProcessGroup::Own);
  if (!child) return platform::err(child.error());
  auto owned = std::make_unique<Child>(std::move(*child));
  // Once taken, the descriptor belongs to the reader thread, which closes it, so the Child's own
  // close_pipes no longer touches it.
  const int output = owned->take_stdout();
  auto [sender, receiver] = platform::channel::make_channel<Endpoint>();
  // Creating the thread can throw. If it does, nothing else owns the descriptor or the child, so
  // both are cleaned up here.
  try {
    std::thread(output_reader, output, std::move(sender)).detach();
  } catch (const std::system_error& e) {
    ::close(output);
    (void)stop_child(*owned);
    owned->close_pipes();
    return platform::err(e.code());
  }
  return CoreProcess(std::move(owned), std::move(receiver), started);
}

platform::Result<CoreProcess, std::error_code> CoreProcess::start_with_parent_pipe(const Command& command) {
  return spawn(command, Stdio::Pipe);
}

std::optional<LaunchError> CoreProcess::check_running() {
  auto status = exit_status();
  if (!status) return LaunchError{LaunchError::StatusUnavailable{status.error()}};
  if (*status) return LaunchError{LaunchError::Exited{**status}};
  return std::nullopt;
}

platform::Result<std::optional<ExitStatus>, std::error_code> CoreProcess::exit_status() {
  if (!child_) return platform::err(std::make_error_code(std::errc::no_such_process));
  return child_->try_wait();
}

platform::Result<void, std::error_code> CoreProcess::stop(CoreProcess process) {
  // After stop_child, the destructor of the by-value process sees a reaped child, and its
  // stop_child returns without signalling.
  if (!process.child_) return platform::err(std::make_error_code(std::errc::no_such_process));
  return stop_child(*process.child_);
}

platform::Result<StartedCore, LaunchError> CoreProcess::wait_until_http_ready(CoreProcess process,
                                                                              Clock::duration timeout,
                                                                              Clock::duration settle,
                                                                              const std::function<bool()>& cancelled) {
  // Every early return drops `process`, which kills and reaps the child first.
  const auto deadline = process.started_ + timeout;
  std::optional<Endpoint> endpoint;
  Clock::time_point announced_at{};
  for (;;) {
    if (cancelled()) return platform::err(LaunchError{LaunchError::Cancelled{}});
    if (auto failure = process.check_running()) return platform::err(std::move(*failure));
    const auto now = Clock::now();
    // The error records whether an endpoint had been announced before time ran out.
    if (now >= deadline) return platform::err(LaunchError{LaunchError::TimedOut{endpoint.has_value()}});

    if (!endpoint) {
      auto polled = process.endpoint_.try_receive();
      if (auto* got = std::get_if<Endpoint>(&polled)) {
        endpoint = std::move(*got);
        announced_at = now;
      }
    }
    // For example, with settle at 200 ms and the endpoint taken at 1.0 s after spawn, the first
    // probe runs on the first pass at or after 1.2 s.
    if (endpoint && now - announced_at >= settle) {
      auto ready = endpoint->probe(std::min(now + kProbeLimit, deadline));
      // A failed or negative probe is retried on the next pass.
      if (ready && *ready) {
        // The child's status and the cancel callback are checked again so that a core that exited
        // during the probe, or a cancel that came during it, is not reported as started.
        if (auto failure = process.check_running()) return platform::err(std::move(*failure));
        if (cancelled()) return platform::err(LaunchError{LaunchError::Cancelled{}});
        StartupReport report{*endpoint, announced_at - process.started_, Clock::now() - process.started_};
        return StartedCore{std::move(process), std::move(report)};
      }
    }
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    // The sleep never exceeds the time left, so the next pass reaches the deadline check promptly.
    std::this_thread::sleep_for(std::min<Clock::duration>(kPassSleep, left));
  }
}

}  // namespace selvan_runtime
