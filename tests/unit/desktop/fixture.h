// A desktop state over the recording window-shell fake, with the sign-in and launch results
// handed in by the test through the state's own one-value channels.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/config.h"
#include "desktop/panes.h"
#include "desktop/snapshot.h"
#include "desktop/state.h"
#include "desktop/step.h"
#include "lib/core_process.h"
#include "selvan/build_config.h"
#include "support/fake_shell/fake_shell.h"
#include "updates/updates.h"

namespace desktop_test {

using namespace desktop;
using fake_shell::FakeApplication;
using fake_shell::FakeWindow;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/selvan-desktop-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the test's span.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::shared_ptr<const auth::AuthConfig> lab_config() {
  return std::make_shared<const auth::AuthConfig>(*auth::AuthConfig::create("http://127.0.0.1:18080/lab/native-api/", std::nullopt));
}

inline std::shared_ptr<const auth::AuthConfig> web_config() {
  return std::make_shared<const auth::AuthConfig>(
      *auth::AuthConfig::create("https://" + std::string(build_config::web_host) + "/desktop-auth/", std::nullopt));
}

inline const platform::uuid::Uuid kUser = *platform::uuid::Uuid::parse("6f9619ff-8b86-4011-b42d-00c04fc964ff");

inline auth::Gateway gateway(std::string key = "key-1") {
  auth::Gateway g;
  g.key = std::move(key);
  g.base_url = "https://gateway.example/v1";
  g.models = {{"model-a", "Model A"}};
  g.expires_at = "2030-01-01T00:00:00Z";
  g.device_id = "device";
  g.device_token = "token";
  return g;
}

inline auth::Authenticated signed_in(std::variant<auth::Gateway, auth::AuthError> key = gateway(),
                                     std::optional<auth::CabinetCookie> cookie = std::nullopt) {
  return auth::Authenticated{std::move(key), std::move(cookie), kUser};
}

inline auth::CabinetCookie cabinet_cookie() {
  return auth::CabinetCookie{"tbrq_session", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ", std::string(build_config::web_host)};
}

// A child process that stands in for a running core.
inline selvan_runtime::CoreProcess child(const std::string& script) {
  selvan_runtime::Command command("/bin/sh");
  command.arg("-c").arg(script);
  auto process = selvan_runtime::CoreProcess::spawn(command, selvan_runtime::Stdio::Null);
  EXPECT_TRUE(process.ok());
  return std::move(process.value());
}

// Waits until the child has ended, without reaping it.
inline void await_end(pid_t pid) {
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// Whether a process with this id still exists (running or not yet reaped).
inline bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits until the thread whose kernel id is stored in `tid` (0 until it stores it) sleeps: blocked
// on a lock or in a wait. Tests that must know a thread has reached a lock ask the kernel, since
// a thread waiting for a mutex gives no other sign.
inline bool await_sleeping(const std::atomic<pid_t>& tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const pid_t id = tid.load(); id != 0) {
      std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // proc(5): the state follows the command name, which is in parentheses and may hold blanks.
      const auto name_end = stat.rfind(')');
      if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a poll interval
  }
  return false;
}

inline LaunchResult started(selvan_runtime::CoreProcess process, std::uint16_t port = 4321,
                            std::optional<std::string> token = "tok") {
  selvan_runtime::StartupReport report;
  report.endpoint = selvan_runtime::Endpoint{port, std::move(token)};
  return selvan_runtime::StartedCore{std::move(process), report};
}

// The launches the desktop asked for; each waits until the test hands it a result.
struct ScriptedLaunch {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> keys;  // the gateway key of every launch, in order
  std::vector<LaunchResult> results;

  void give(LaunchResult result) {
    std::lock_guard lock(mutex);
    results.push_back(std::move(result));
    changed.notify_all();
  }
  void await_calls(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return keys.size() >= count; });
  }
  LaunchResult run(const platform::channel::ClosingFlag&, const auth::Gateway& g) {
    std::unique_lock lock(mutex);
    keys.push_back(g.key);
    changed.notify_all();
    changed.wait(lock, [&] { return !results.empty(); });
    auto result = std::move(results.front());
    results.erase(results.begin());
    return result;
  }
};

// The sign-in attempts the desktop started; each is counted and then waits until the test lets
// the attempts end, all with sign-in required.
struct ScriptedSignIn {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int restores = 0;
  std::vector<SignInRequest> logins;

  void await_restores(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return restores >= count; });
  }
  void await_logins(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return logins.size() >= count; });
  }
};

inline platform::shell::Builder forwarding_builder(std::shared_ptr<platform::shell::StateRegistry> registry,
                                                   platform::shell::CommandHandler* handler) {
  platform::shell::Builder builder;
  builder.state = std::move(registry);
  builder.commands = [handler](platform::shell::Invocation& call) { return *handler && (*handler)(call); };
  return builder;
}

struct DesktopFixture : ::testing::Test {
  std::shared_ptr<platform::shell::StateRegistry> registry = std::make_shared<platform::shell::StateRegistry>();
  platform::shell::CommandHandler handler;  // set by the command tests
  FakeApplication app{platform::shell::ShellConfig{}, forwarding_builder(registry, &handler)};
  std::shared_ptr<FakeWindow> window = app.add_window("shell");
  std::shared_ptr<updates::Updates> offer = std::make_shared<updates::Updates>();
  TempDir dir;
  std::shared_ptr<ScriptedLaunch> launches = std::make_shared<ScriptedLaunch>();
  std::shared_ptr<ScriptedSignIn> sign_ins = std::make_shared<ScriptedSignIn>();
  std::shared_ptr<Desktop> desktop;

  platform::url::Url cabinet = *platform::url::Url::parse("http://127.0.0.1:3000/app");

  Work work() {
    Work w;
    w.launch = [launches = launches](const runtime::RuntimeConfig&, const platform::channel::ClosingFlag& closing,
                                     const auth::Gateway& g) { return launches->run(closing, g); };
    w.restore = [sign_ins = sign_ins](const auth::AuthConfig&) -> SignInResult {
      std::unique_lock lock(sign_ins->mutex);
      ++sign_ins->restores;
      sign_ins->changed.notify_all();
      sign_ins->changed.wait(lock, [&] { return sign_ins->released; });
      return auth::sign_in_required();
    };
    w.login = [sign_ins = sign_ins](const auth::AuthConfig&, const platform::channel::ClosingFlag&,
                                    const SignInRequest& request) -> SignInResult {
      std::unique_lock lock(sign_ins->mutex);
      sign_ins->logins.push_back(request);
      sign_ins->changed.notify_all();
      sign_ins->changed.wait(lock, [&] { return sign_ins->released; });
      return auth::sign_in_required();
    };
    return w;
  }

  void make(Access access, std::shared_ptr<const auth::AuthConfig> config = lab_config(),
            std::optional<std::variant<platform::url::Url, std::string>> cabinet_start = std::nullopt,
            legacy::Preferences legacy = {}) {
    Inner inner;
    inner.access = std::move(access);
    auto runtime = std::make_shared<const runtime::RuntimeConfig>();
    desktop = std::make_shared<Desktop>(std::move(inner), platform::channel::ClosingFlag(), runtime,
                                        cabinet_start ? std::move(*cabinet_start) : std::variant<platform::url::Url, std::string>(cabinet),
                                        std::move(config), dir.path() / "appearance", std::move(legacy), work());
    app.state().manage(desktop);
    app.state().manage(offer);
  }

  void make_ready(auth::Authenticated result = signed_in(), Tab tab = Tab::Computer) {
    make(Access{Access::Ready{std::move(result)}});
    with_inner([&](Inner& inner) { inner.tab = tab; });
  }

  template <typename F>
  void with_inner(F f) {
    auto guard = desktop->inner.lock();
    ASSERT_TRUE(guard.has_value());
    f(**guard);
  }

  // A pending sign-in whose sending end the test holds.
  platform::channel::Sender<SignInResult> pending(bool interactive) {
    auto [sender, receiver] = platform::channel::make_channel<SignInResult>();
    with_inner([&](Inner& inner) { inner.access = Access{Access::Pending{std::move(receiver), interactive}}; });
    return std::move(sender);
  }

  // A starting core whose sending end the test holds.
  platform::channel::Sender<LaunchResult> starting() {
    auto [sender, receiver] = platform::channel::make_channel<LaunchResult>();
    with_inner([&](Inner& inner) { inner.core = Core{Core::Starting{std::move(receiver)}}; });
    return std::move(sender);
  }

  StepResult step(std::optional<Tab> tab = std::nullopt, bool retry = false, const char* label = "shell") {
    return update(*desktop, StepCaller{label, *window, offer.get()}, tab, retry);
  }

  std::string step_json(std::optional<Tab> tab = std::nullopt, bool retry = false) {
    auto result = step(tab, retry);
    if (!result) return "rejected: " + result.error();
    return result->to_json();
  }

  std::shared_ptr<fake_shell::FakeWebView> pane(const char* label) { return window->fake_webview(label); }

  void add_pane(const char* label) {
    platform::shell::WebViewSpec spec;
    spec.label = label;
    spec.url = "http://127.0.0.1:1/";
    ASSERT_TRUE(window->add_child_webview(spec).ok());
  }

  // Names of the operations on one target, in order.
  std::vector<std::string> ops(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& op : app.log_of(target)) out.push_back(op.name + (op.detail.empty() ? "" : " " + op.detail));
    return out;
  }

  void TearDown() override { release_background(); }
  ~DesktopFixture() override { release_background(); }

  // Lets scripted attempts and launches still waiting end, so no thread outlives the test.
  void release_background() {
    if (sign_ins) {
      std::lock_guard lock(sign_ins->mutex);
      sign_ins->released = true;
      sign_ins->changed.notify_all();
    }
    // Let a launch still waiting for its script end, so no thread outlives the test's objects.
    if (launches) {
      std::lock_guard lock(launches->mutex);
      for (std::size_t i = launches->results.size(); i < 4; ++i) {
        launches->results.push_back(platform::err(std::string("teardown")));
      }
      launches->changed.notify_all();
    }
  }
};

inline constexpr const char* kStarting =
    R"({"tab":"computer","phase":"starting","title":"Запускаем «Компьютер»","detail":null,"link_available":false,"browser_choice":false})";
inline constexpr const char* kComputerVisible =
    R"({"tab":"computer","phase":"visible","title":null,"detail":null,"link_available":false,"browser_choice":false})";
inline constexpr const char* kServerVisible =
    R"({"tab":"server","phase":"visible","title":null,"detail":null,"link_available":false,"browser_choice":false})";

inline std::string failed_json(const std::string& detail) {
  return R"({"tab":"computer","phase":"failed","title":"Не удалось запустить «Компьютер»","detail":")" + detail +
         R"(","link_available":false,"browser_choice":false})";
}

}  // namespace desktop_test
