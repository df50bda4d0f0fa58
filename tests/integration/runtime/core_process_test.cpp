// CoreProcess against real child processes: small shell and Node.js programs.
#include "lib/core_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "integration/runtime/children.h"
#include "unit/runtime/kit_fixture.h"

using namespace selvan_runtime;
using namespace std::chrono_literals;
using test_children::alive;
using test_children::children;
using test_children::eventually;
using test_children::living_processes;
using test_children::process_state;
using test_children::which;

namespace {

// Runs the script through /bin/sh -c with its standard error discarded, so shell noise from
// failing cases stays out of the test log; only standard error is set here.
Command shell(const std::string& script) {
  Command command("/bin/sh");
  command.arg("-c").arg(script);
  command.standard_error = Stdio::Null;
  return command;
}

// A Node.js server that announces itself and answers "/" with `status`.
Command node_server(int status, const std::string& suffix) {
  Command command(which("node"));
  command.arg("-e").arg(
      "const s = require('http').createServer((q, r) => { r.statusCode = " + std::to_string(status) +
      "; r.end('x'); });"
      "s.listen(0, '127.0.0.1', () => console.log('booting\\ndsh web: http://127.0.0.1:' + s.address().port + '" +
      suffix + "'));");
  return command;
}

// A port on which nothing listens.
int closed_port() {
  // Binding loopback to port 0 lets the kernel pick a free port, and getsockname reads it back.
  // Closing the socket then leaves that port with no listener, so a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the host number.
  return ntohs(address.sin_port);
}

// A cancel callback that never asks to cancel, so only the deadline or the child's end can stop a
// wait.
const auto never = [] { return false; };

// Maps each LaunchError kind to a fixed text the tests compare. Exited appends the status's own
// text, giving e.g. "exited exit status: 3". TimedOut adds "announced" when its announced flag is
// set.
std::string describe(const LaunchError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LaunchError::StatusUnavailable>) return "status unavailable";
        if constexpr (std::is_same_v<T, LaunchError::Exited>) return "exited " + e.status.to_string();
        if constexpr (std::is_same_v<T, LaunchError::TimedOut>) return e.announced ? "timed out announced" : "timed out";
        if constexpr (std::is_same_v<T, LaunchError::Cancelled>) return "cancelled";
      },
      error.kind);
}

}  // namespace

// Each case starts a real server and waits up to 30 s with no settle delay. The token comes from
// the announcement's token query parameter ("Tk-9_"), and there is none for plain "/". The 401
// case shows that a non-200 answer still ends the wait as ready.
TEST(CoreProcessWait, ServerThatAnnouncesAndAnswersIsReady) {
  struct Case {
    const char* name;
    int status;
    std::string suffix;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"401 with token", 401, "/?token=Tk-9_", "Tk-9_"},
      {"200 without token", 200, "/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = CoreProcess::start_with_parent_pipe(node_server(c.status, c.suffix));
    ASSERT_TRUE(process.ok()) << process.error().message();
    // The id is read before the process is moved into the wait, since it is checked after stop.
    const pid_t pid = process->pid();
    auto started = CoreProcess::wait_until_http_ready(std::move(*process), 30s, 0ms, never);
    ASSERT_TRUE(started.ok()) << describe(started.error());
    EXPECT_EQ(started->report.endpoint.token, c.token);
    EXPECT_LE(started->report.announced_after, started->report.ready_after);
    // While the child runs, exit_status succeeds but holds no status.
    auto running = started->process.exit_status();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    EXPECT_TRUE(children().count(pid));
    EXPECT_TRUE(CoreProcess::stop(std::move(started->process)).ok());
    // After stop the id is no longer among this process's children, so stop both ended and reaped
    // it.
    EXPECT_FALSE(children().count(pid));
  }
}

TEST(CoreProcessWait, FailuresLeaveNoChildBehind) {
  struct Case {
    const char* name;
    Command command;
    Clock::duration timeout;
    std::string expected;
  };
  // The announced endpoint points at this refused port, so the probe can never succeed.
  const std::string port = std::to_string(closed_port());
  // "kill -9 $$" kills the shell itself, giving a signal status. Port 0 in an announcement does
  // not count as announced, so that case ends as a plain "timed out" rather than "timed out
  // announced".
  const Case cases[] = {
      // Reported at once, long before the 30-second deadline.
      {"ends before announcing", shell("echo hello; exit 3"), 30s, "exited exit status: 3"},
      {"killed by a signal", shell("kill -9 $$"), 30s, "exited signal: 9 (SIGKILL)"},
      {"never announces", shell("echo not yet; exec sleep 1000"), 300ms, "timed out"},
      {"invalid announcement only", shell("echo 'dsh web: http://127.0.0.1:0/'; exec sleep 1000"), 300ms,
       "timed out"},
      // Long enough for a loaded machine to start the shell and read its line before the end.
      {"announces and never answers", shell("echo 'dsh web: http://127.0.0.1:" + port + "/'; exec sleep 1000"),
       2s, "timed out announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = CoreProcess::start_with_parent_pipe(c.command);
    ASSERT_TRUE(process.ok());
    auto started = CoreProcess::wait_until_http_ready(std::move(*process), c.timeout, 0ms, never);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(describe(started.error()), c.expected);
    // Every failure path must kill and reap the child before returning.
    EXPECT_TRUE(children().empty());
  }
}

TEST(CoreProcessWait, CancelEndsTheWaitAndKillsTheChild) {
  auto process = CoreProcess::start_with_parent_pipe(node_server(200, "/"));
  ASSERT_TRUE(process.ok());
  int asked = 0;
  // The callback answers true on its third call. Expecting exactly 3 calls shows the wait stops at
  // the first true answer and asks no more.
  auto started = CoreProcess::wait_until_http_ready(std::move(*process), 30s, 0ms, [&] { return ++asked >= 3; });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(describe(started.error()), "cancelled");
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(children().empty());
}

TEST(CoreProcessWait, CancelAskedAgainAfterTheSuccessfulProbe) {
  // The flag is set by the server while it answers the probe: the core is ready, yet the
  // launch gives up, since the application began closing meanwhile.
  std::atomic<bool> closing{false};
  // A listener run by this test, so the probe's arrival can set the flag before the reply goes
  // out.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  // Accepts one connection only, reads the request, sets the flag, then sends a bare 200. sizeof
  // reply - 1 leaves out the terminating NUL.
  std::thread server([&] {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[512];
    (void)::recv(client, buffer, sizeof buffer, 0);
    closing = true;
    const char reply[] = "HTTP/1.1 200 OK\r\n\r\n";
    ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(client);
  });
  auto process = CoreProcess::start_with_parent_pipe(
      shell("echo 'dsh web: http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/'; exec sleep 1000"));
  ASSERT_TRUE(process.ok());
  // The probe succeeds, yet the wait must ask the callback once more and report cancelled.
  auto started = CoreProcess::wait_until_http_ready(std::move(*process), 30s, 0ms, [&] { return closing.load(); });
  server.join();
  ::close(listener);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(describe(started.error()), "cancelled");
  EXPECT_TRUE(children().empty());
}

// Settle delay one hour, deadline two seconds: the wait sees the announcement but must never
// connect.
TEST(CoreProcessWait, NoProbeBeforeTheSettleDelayHasPassed) {
  // A listener nobody accepts on: a probe would leave a finished handshake in its backlog.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  auto process = CoreProcess::start_with_parent_pipe(
      shell("echo 'dsh web: http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/'; exec sleep 1000"));
  ASSERT_TRUE(process.ok());
  auto started = CoreProcess::wait_until_http_ready(std::move(*process), 2s, 1h, never);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(describe(started.error()), "timed out announced");
  // With a non-blocking listener, accept4 fails with EAGAIN only when the backlog is empty, which
  // proves no probe connected.
  EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
  EXPECT_TRUE(children().empty());
}

TEST(CoreProcess, DroppingKillsReapsAndClosesTheParentPipe) {
  pid_t pid;
  std::string parent_pipe;
  {
    auto process = CoreProcess::start_with_parent_pipe(shell("exec sleep 1000"));
    ASSERT_TRUE(process.ok());
    pid = process->pid();
    EXPECT_TRUE(children().count(pid));
    // The child's standard input is the parent pipe; its /proc link text ("pipe:[...]") names that
    // pipe.
    parent_pipe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string();
    EXPECT_EQ(parent_pipe.rfind("pipe:", 0), 0u);
  }
  EXPECT_FALSE(children().count(pid));
  // kill with signal 0 fails only once the id no longer exists, which a zombie would still do.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
  // No descriptor of this process still names the same pipe, so the parent's end was closed with
  // the process.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ignored).string(), parent_pipe);
  }
}

TEST(CoreProcess, ParentPipeStaysOpenAndSilentWhileTheProcessLives) {
  // cat ends only at the end of its input: with the parent pipe held it never does, so
  // nothing is announced.
  auto process = CoreProcess::start_with_parent_pipe(
      shell("cat > /dev/null; echo 'dsh web: http://127.0.0.1:1/'; exec sleep 1000"));
  ASSERT_TRUE(process.ok());
  // The script is stuck in cat, so it never announces and the wait times out unannounced.
  auto started = CoreProcess::wait_until_http_ready(std::move(*process), 300ms, 0ms, never);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(describe(started.error()), "timed out");
  EXPECT_TRUE(children().empty());
}

TEST(CoreProcess, StopOnAnEndedChildSucceedsAndKeepsItsStatus) {
  auto process = CoreProcess::start_with_parent_pipe(shell("exit 0"));
  ASSERT_TRUE(process.ok());
  siginfo_t info{};
  // Wait for the end without reaping, so exit_status() is the one to reap it.
  ASSERT_EQ(::waitid(P_PID, process->pid(), &info, WEXITED | WNOWAIT), 0);
  auto status = process->exit_status();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->to_string(), "exit status: 0");
  // The first call reaped the child, so the repeated call must return the status it stored, not
  // wait again.
  auto again = process->exit_status();
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(**again, **status);
  // stop on a child that already ended and was reaped still succeeds.
  EXPECT_TRUE(CoreProcess::stop(std::move(*process)).ok());
}

TEST(CoreProcess, StartFailureIsASystemError) {
  // A missing program fails at start as a system error, not as a child that exits.
  auto process = CoreProcess::start_with_parent_pipe(Command("/nonexistent/node"));
  ASSERT_FALSE(process.ok());
  EXPECT_EQ(process.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(children().empty());
}

TEST(CoreProcess, ChildSeesOnlyTheGivenEnvironmentAndWorkingDirectory) {
  // mkdtemp replaces the XXXXXX in place with a unique suffix.
  char dir_template[] = "/tmp/selvan-core-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // Both files are written before the announcement, and the shell exits right after it, so the
  // wait fails while the files are complete.
  Command command = shell("env > '" + dir + "/env'; pwd > '" + dir + "/pwd'; echo 'dsh web: http://127.0.0.1:1/'");
  // Setting the same key twice must leave only the later value in the child.
  command.set_env("ONLY", "one").set_env("ONLY", "two");
  command.working_dir = dir;
  auto process = CoreProcess::start_with_parent_pipe(command);
  ASSERT_TRUE(process.ok());
  auto started = CoreProcess::wait_until_http_ready(std::move(*process), 30s, 0ms, never);
  ASSERT_FALSE(started.ok());
  std::ifstream env(dir + "/env"), pwd(dir + "/pwd");
  std::stringstream env_text, pwd_text;
  env_text << env.rdbuf();
  pwd_text << pwd.rdbuf();
  // sh itself adds PWD (and may add SHLVL); nothing comes from this process.
  EXPECT_NE(env_text.str().find("ONLY=two\n"), std::string::npos);
  EXPECT_EQ(env_text.str().find("ONLY=one"), std::string::npos);
  // No PATH or HOME shows the child does not inherit this process's environment.
  EXPECT_EQ(env_text.str().find("PATH="), std::string::npos);
  EXPECT_EQ(env_text.str().find("HOME="), std::string::npos);
  EXPECT_EQ(pwd_text.str(), dir + "\n");
  std::filesystem::remove_all(dir);
}

TEST(CoreProcess, UnreceivedInAChannelIsStoppedWhenTheReceiverGoes) {
  auto [sender, receiver] = platform::channel::make_channel<CoreProcess>();
  auto process = CoreProcess::start_with_parent_pipe(shell("exec sleep 1000"));
  ASSERT_TRUE(process.ok());
  const pid_t pid = process->pid();
  ASSERT_TRUE(sender.send(std::move(*process)));
  EXPECT_TRUE(children().count(pid));
  // Releasing the receiver while a process sits unreceived must stop that process before release
  // returns.
  receiver.release();
  EXPECT_FALSE(children().count(pid));

  // A send after the receiver is gone disposes of the value at once.
  auto [late_sender, late_receiver] = platform::channel::make_channel<CoreProcess>();
  late_receiver.release();
  auto late = CoreProcess::start_with_parent_pipe(shell("exec sleep 1000"));
  ASSERT_TRUE(late.ok());
  // With no receiver, send returns false and the process is stopped at once.
  EXPECT_FALSE(late_sender.send(std::move(*late)));
  EXPECT_TRUE(children().empty());
}

TEST(CoreProcessGroup, EveryEndOfTheCoreEndsTheToolsItStarted) {
  // The core is a shell that starts a tool (a sleeping child in the background, which stays in
  // the shell's process group), records the tool's id, then does `then`. `end` ends the core
  // the way the case says and gives back the process when it keeps holding it.
  struct Case {
    const char* name;
    std::string then;
    // Takes ownership of the core. It returns the process only when the case needs it kept alive
    // past the check.
    std::function<std::optional<CoreProcess>(CoreProcess)> end;
  };
  const Case cases[] = {
      {"stopped", "exec sleep 1000",
       [](CoreProcess process) -> std::optional<CoreProcess> {
         EXPECT_TRUE(CoreProcess::stop(std::move(process)).ok());
         return std::nullopt;
       }},
      {"dropped", "exec sleep 1000", [](CoreProcess) -> std::optional<CoreProcess> { return std::nullopt; }},
      {"wait passes its deadline", "exec sleep 1000",
       [](CoreProcess process) -> std::optional<CoreProcess> {
         auto started = CoreProcess::wait_until_http_ready(std::move(process), 300ms, 0ms, never);
         EXPECT_FALSE(started.ok());
         return std::nullopt;
       }},
      {"wait cancelled", "exec sleep 1000",
       [](CoreProcess process) -> std::optional<CoreProcess> {
         auto started = CoreProcess::wait_until_http_ready(std::move(process), 30s, 0ms, [] { return true; });
         EXPECT_FALSE(started.ok());
         return std::nullopt;
       }},
      {"core ends during the wait", "exit 3",
       [](CoreProcess process) -> std::optional<CoreProcess> {
         auto started = CoreProcess::wait_until_http_ready(std::move(process), 30s, 0ms, never);
         if (started.ok()) {
           ADD_FAILURE() << "the core ended, yet the wait succeeded";
         } else {
           EXPECT_EQ(describe(started.error()), "exited exit status: 3");
         }
         return std::nullopt;
       }},
      // A running core that dies is found by the status query; its tools must not wait for
      // the owner to drop the process.
      {"core dies while running", "exec sleep 1000",
       [](CoreProcess process) -> std::optional<CoreProcess> {
         // Only the core is killed. Its tool keeps running unless the status query that finds the
         // death ends the group.
         EXPECT_EQ(::kill(process.pid(), SIGKILL), 0);
         EXPECT_TRUE(eventually([&] {
           auto status = process.exit_status();
           return status.ok() && status->has_value();
         }));
         // Returned so the CoreProcess is still held while the test checks that the tool ended.
         return process;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_kit::TempDir dir("selvan-core-group");
    const std::string record = (dir.path() / "tool").string();
    auto process = CoreProcess::start_with_parent_pipe(
        shell("sleep 1000 & echo $! > '" + record + ".new' && mv '" + record + ".new' '" + record + "'; " + c.then));
    ASSERT_TRUE(process.ok());
    const pid_t core = process->pid();
    // Waits for the record, since the shell writes it after the test starts the core.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
    const int tool = std::stoi(runtime_kit::read_file(record));
    ASSERT_TRUE(alive(tool));
    EXPECT_EQ(process_state(core)->group, core);  // the core leads a group of its own
    EXPECT_EQ(process_state(tool)->group, core);  // and its tools belong to it

    // kept holds any returned process until the loop iteration ends, after the group check below.
    auto kept = c.end(std::move(*process));
    // living_processes(core) finds any living member of the core's process group, including stray
    // tools.
    EXPECT_TRUE(eventually([&] { return !alive(tool) && living_processes(core).empty(); }));
    if (!alive(tool)) continue;
    ::kill(tool, SIGKILL);  // leave nothing behind for the next case
  }
  // After every case, no child of this process may remain, unreaped ones included.
  EXPECT_TRUE(children().empty());
}
