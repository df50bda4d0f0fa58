#include "lib/command.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace selvan_runtime {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the file actions and attributes of one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

int stdio_setup(SpawnSetup& setup, Stdio kind, int target, Pipe& pipe, bool child_reads) {
  switch (kind) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      pipe.read = fds[0];
      pipe.write = fds[1];
      // dup2 onto the standard descriptor clears O_CLOEXEC on the copy only.
      return posix_spawn_file_actions_adddup2(&setup.actions, child_reads ? pipe.read : pipe.write, target);
    }
  }
  return EINVAL;
}

}  // namespace

Command& Command::arg(std::string value) {
  args.push_back(std::move(value));
  return *this;
}

Command& Command::set_env(std::string name, std::string value) {
  for (auto& [key, current] : env) {
    if (key == name) {
      current = std::move(value);
      return *this;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

const std::string* Command::get_env(const std::string& name) const {
  for (const auto& [key, value] : env)
    if (key == name) return &value;
  return nullptr;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      stdin_fd_(other.stdin_fd_),
      stdout_fd_(other.stdout_fd_),
      leads_group_(other.leads_group_),
      status_(other.status_) {
  other.pid_ = -1;
  other.stdin_fd_ = -1;
  other.stdout_fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_pipes();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    leads_group_ = other.leads_group_;
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { close_pipes(); }

platform::Result<std::optional<ExitStatus>, std::error_code> Child::try_wait() { return reap(false); }

platform::Result<ExitStatus, std::error_code> Child::wait() {
  auto status = reap(true);
  if (!status) return platform::err(status.error());
  return **status;
}

platform::Result<std::optional<ExitStatus>, std::error_code> Child::reap(bool block) {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (leads_group_) {
    // Look without reaping: while the ended leader is unreaped its id, and so the group id,
    // cannot be handed to another process, so the group kill cannot hit a stranger.
    siginfo_t info{};
    int got;
    do {
      got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return platform::err(last_error());
    if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
    // Whatever the ended leader started and left in its group goes with it.
    (void)::kill(-pid_, SIGKILL);
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return platform::err(last_error());
  if (got == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus(status);
  return std::optional<ExitStatus>(*status_);
}

platform::Result<void, std::error_code> Child::kill_now() {
  // Never signal an id that has been reaped: the system may have given it to another process.
  if (status_) return platform::err(std::make_error_code(std::errc::no_such_process));
  if (::kill(leads_group_ ? -pid_ : pid_, SIGKILL) != 0) return platform::err(last_error());
  return {};
}

int Child::take_stdout() { return std::exchange(stdout_fd_, -1); }

void Child::close_pipes() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
}

platform::Result<Child, std::error_code> spawn_child(const Command& command, Stdio input, Stdio output,
                                                     ProcessGroup group) {
  SpawnSetup setup;
  Pipe in_pipe, out_pipe;
  if (int e = stdio_setup(setup, input, STDIN_FILENO, in_pipe, true)) return platform::err(std::error_code(e, std::generic_category()));
  if (int e = stdio_setup(setup, output, STDOUT_FILENO, out_pipe, false)) return platform::err(std::error_code(e, std::generic_category()));
  Pipe unused;
  if (int e = stdio_setup(setup, command.standard_error, STDERR_FILENO, unused, false)) return platform::err(std::error_code(e, std::generic_category()));
  // Copied above the low numbers first, so that the dup2 onto 3 never has the same descriptor on
  // both sides (which would leave it marked close-on-exec).
  Pipe passed;
  if (command.passed_descriptor) {
    passed.read = ::fcntl(*command.passed_descriptor, F_DUPFD_CLOEXEC, 10);
    if (passed.read < 0) return platform::err(last_error());
    if (int e = posix_spawn_file_actions_adddup2(&setup.actions, passed.read, 3)) {
      return platform::err(std::error_code(e, std::generic_category()));
    }
  }
  // Descriptors other code of the application opened without O_CLOEXEC must not reach the
  // child: an inherited copy of another core's parent pipe would keep that core alive.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, command.passed_descriptor ? 4 : 3);
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());

  // The child starts with default signal dispositions and an empty mask, whatever the
  // application ignores or blocks (a GUI commonly ignores SIGPIPE).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (group == ProcessGroup::Own) {
    // setpgid(0, 0) in the child before it runs the program: the group exists, led by the
    // child, by the time posix_spawn returns, so no kill of the group can come too early.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<std::string> env_text;
  env_text.reserve(command.env.size());
  for (const auto& [name, value] : command.env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int e = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (e != 0) return platform::err(std::error_code(e, std::generic_category()));
  // The parent keeps the write end of the input pipe and the read end of the output pipe.
  return Child(pid, std::exchange(in_pipe.write, -1), std::exchange(out_pipe.read, -1), group);
}

platform::Result<ExitStatus, std::error_code> run_to_end(const Command& command, Stdio input, Stdio output) {
  auto child = spawn_child(command, input, output);
  if (!child) return platform::err(child.error());
  child->close_pipes();
  return child->wait();
}

platform::Result<void, std::error_code> stop_child(Child& child) {
  auto status = child.try_wait();
  if (!status) return platform::err(status.error());
  if (*status) return {};
  auto killed = child.kill_now();
  if (killed) {
    auto waited = child.wait();
    if (!waited) return platform::err(waited.error());
    return {};
  }
  auto again = child.try_wait();
  if (!again) return platform::err(again.error());
  if (*again) return {};
  return killed;
}

}  // namespace selvan_runtime
