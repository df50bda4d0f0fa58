#include "platform/gtk/sandbox.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/gtk/web_data.h"
#include "platform/process/session_signals.h"

extern char** environ;

namespace platform::gtk {
namespace {

// WebKitGTK starts these by their absolute paths, whatever PATH says: bubblewrap for each web
// process, and inside it the D-Bus proxy that gives the process the accessibility bus.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";
// The longest socket path WebKit gives the proxy, below the user's runtime folder (the cache
// folder where XDG_RUNTIME_DIR is not set): a longer one does not fit in a Unix socket address,
// and the proxy then fails to start, which ends the program.
constexpr std::string_view kProxySocket = "/webkitgtk/a11y-proxy-XXXXXX";
// Where the run finds its seccomp filter, as WebKit passes its own: the "3" after "--seccomp".
constexpr int kSeccompFd = 3;

// What WebKitGTK 2.50's launch asks bubblewrap for, for the web process (the D-Bus proxy's
// launch asks the same but the network namespace): new UTS, IPC, PID and network namespaces, a
// fresh /dev, /proc and /tmp, and a seccomp filter. WebKit's binds of the system's folders are
// one read-only bind of the root here; its further binds are of folders that exist or are
// optional ("-try"). Run as a user other than root, bubblewrap adds a user namespace, as it does
// for WebKit.
// clang-format off
constexpr const char* kLaunchArguments[] = {
    kBubblewrap,
    "--unshare-uts", "--unshare-ipc", "--unshare-pid", "--unshare-net",
    "--ro-bind", "/", "/",
    "--dev", "/dev",
    "--proc", "/proc",
    "--tmpfs", "/tmp",
    "--seccomp", "3",
    "--", "/bin/true",
    nullptr,
};
// clang-format on

// A seccomp filter that allows every call: the kernel must take a filter, whatever it holds.
int seccomp_filter_file() {
  static const sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  const int fd = ::memfd_create("webkit-launch-check", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::write(fd, allow_all, sizeof allow_all) != static_cast<ssize_t>(sizeof allow_all) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What stands in the way before bubblewrap runs: empty when nothing does.
std::string static_fault() {
  if (!g_file_test(kBubblewrap, G_FILE_TEST_IS_EXECUTABLE)) return std::string(kBubblewrap) + " cannot run";
  if (!g_file_test(kDbusProxy, G_FILE_TEST_IS_EXECUTABLE)) return std::string(kDbusProxy) + " cannot run";
  const std::string runtime = g_get_user_runtime_dir();
  if (runtime.size() + kProxySocket.size() >= sizeof(sockaddr_un::sun_path)) {
    return "the runtime folder " + runtime + " is too long a path for the sandbox's sockets";
  }
  // WebKit names the sockets' folder as UTF-8 text: a runtime folder that is not UTF-8 (the cache
  // folder under a home an old system named in KOI8-R, where XDG_RUNTIME_DIR is not set) becomes
  // a relative name that bubblewrap cannot find.
  if (!webkit_names_exactly(runtime)) {
    gchar* shown = g_filename_display_name(runtime.c_str());
    std::string fault = std::string("the runtime folder ") + shown +
                        " is not UTF-8, so WebKit cannot name the sandbox's sockets there";
    g_free(shown);
    return fault;
  }
  return {};
}

// Bubblewrap's last line, or what the status says when it wrote none.
std::string run_fault(int status, const std::string& said) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string line = said;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (const auto last = line.rfind('\n'); last != std::string::npos) line.erase(0, last + 1);
  if (!line.empty()) return line;
  if (WIFSIGNALED(status))
    return std::string(kBubblewrap) + " ended by signal " + std::to_string(WTERMSIG(status));
  return std::string(kBubblewrap) + " exited with code " + std::to_string(WEXITSTATUS(status));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

WebKitLaunchCheck::WebKitLaunchCheck() : deadline_(std::chrono::steady_clock::now() + kTimeLimit) {
  if (std::string fault = static_fault(); !fault.empty()) {
    fault_ = std::move(fault);
    return;
  }
  const int seccomp = seccomp_filter_file();
  int err[2] = {-1, -1};
  if (seccomp < 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    fault_ = std::string("cannot prepare the sandbox's check: ") + std::strerror(errno);
    if (seccomp >= 0) ::close(seccomp);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, seccomp, kSeccompFd);
  // A group of its own, so that a run that hangs ends with whatever it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned = ::posix_spawn(&run_, kBubblewrap, &actions, &attributes,
                                    const_cast<char* const*>(std::data(kLaunchArguments)), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(seccomp);
  ::close(err[1]);
  if (spawned != 0) {
    run_ = -1;
    ::close(err[0]);
    fault_ = std::string(kBubblewrap) + ": " + std::strerror(spawned);
    return;
  }
  run_stderr_ = err[0];
  ::fcntl(run_stderr_, F_SETFL, O_NONBLOCK);
  // glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage: the call is made directly.
  run_exit_ = static_cast<int>(::syscall(SYS_pidfd_open, run_, 0));
}

WebKitLaunchCheck::~WebKitLaunchCheck() {
  if (run_ > 0) {
    ::kill(-run_, SIGKILL);
    ::waitpid(run_, nullptr, 0);
  }
  close_fd(run_exit_);
  close_fd(run_stderr_);
}

const std::string& WebKitLaunchCheck::fault() {
  if (fault_) return *fault_;
  std::string said;
  const bool ended = await_run(said);
  int status = 0;
  if (ended && ::waitpid(run_, &status, 0) == run_) {
    fault_ = run_fault(status, said);
  } else {
    ::kill(-run_, SIGKILL);
    ::waitpid(run_, nullptr, 0);
    fault_ = std::string(kBubblewrap) + " did not finish within " + std::to_string(kTimeLimit.count()) + " s";
  }
  run_ = -1;
  close_fd(run_exit_);
  close_fd(run_stderr_);
  return *fault_;
}

// Reads bubblewrap's messages while waiting for its end, so that a long message cannot stall it.
// Without a pidfd (kernels before 5.3) the end of its messages stands for its end.
bool WebKitLaunchCheck::await_run(std::string& said) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched[2];
    nfds_t count = 0;
    if (run_stderr_ >= 0) watched[count++] = {run_stderr_, POLLIN, 0};
    if (run_exit_ >= 0) watched[count++] = {run_exit_, POLLIN, 0};
    if (count == 0) return true;
    const int ready = ::poll(watched, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (run_stderr_ >= 0 && watched[0].revents != 0) read_messages(said);
    if (run_exit_ >= 0 && watched[count - 1].revents != 0) {
      if (run_stderr_ >= 0) read_messages(said);
      return true;
    }
  }
}

// What the run has written so far; closes its end once it has all.
void WebKitLaunchCheck::read_messages(std::string& said) {
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(run_stderr_, buffer, sizeof buffer);
    if (n > 0) {
      said.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) close_fd(run_stderr_);
    return;
  }
}

void confine_web_processes(WebKitWebContext* context, WebKitLaunchCheck& check) {
  if (const std::string& fault = check.fault(); !fault.empty()) {
    std::fprintf(stderr, "the web pages run without WebKit's sandbox, which cannot run here: %s\n",
                 fault.c_str());
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

void keep_session_signals_from_webkit_processes() {
  const sigset_t set = platform::process::session_ending_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace platform::gtk
