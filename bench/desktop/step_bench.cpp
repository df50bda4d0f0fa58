// One state step as the shell page's polling runs it: while the computer pane shows a running
// core (every 1.5 s) and while a launch is pending (every 200 ms). A step never waits, so its
// cost is the lock, two non-blocking polls and the snapshot's JSON.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "desktop/step.h"
#include "support/fake_shell/fake_shell.h"

namespace {

using namespace desktop;
using Clock = std::chrono::steady_clock;

// Google Benchmark reports a mean per run; the page's polling cares about single calls, so each
// call is timed on its own and the median and 99th percentile are reported beside the mean.
void report_percentiles(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  const auto at = [&](double q) { return ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * ns.size()))]; };
  state.counters["median_ns"] = at(0.5);
  state.counters["p99_ns"] = at(0.99);
}

std::shared_ptr<Desktop> make_desktop(Core core) {
  auth::Gateway key;
  key.key = "key";
  Inner inner;
  inner.core = std::move(core);
  inner.access = Access{Access::Ready{auth::Authenticated{key, std::nullopt, platform::uuid::Uuid::v4()}}};
  return std::make_shared<Desktop>(std::move(inner), platform::channel::ClosingFlag(),
                                   std::make_shared<const runtime::RuntimeConfig>(),
                                   *platform::url::Url::parse("http://127.0.0.1:3000/app"), nullptr,
                                   "/nonexistent/appearance", legacy::Preferences{}, Work{});
}

void StepWithARunningCore(benchmark::State& state) {
  fake_shell::FakeApplication app;
  auto window = app.add_window("shell");
  selvan_runtime::Command sleeper("/bin/sleep");
  sleeper.arg("600");
  auto process = selvan_runtime::CoreProcess::spawn(sleeper, selvan_runtime::Stdio::Null);
  if (!process) {
    state.SkipWithError("no child process");
    return;
  }
  selvan_runtime::StartupReport report;
  report.endpoint = selvan_runtime::Endpoint{4321, "token"};
  auto desktop = make_desktop(Core{Core::Running{std::move(process.value()), report}});
  std::vector<double> ns;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = update(*desktop, StepCaller{"shell", *window, nullptr}, std::nullopt, false);
    benchmark::DoNotOptimize(answer.ok() ? answer->to_json() : answer.error());
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    state.PauseTiming();
    app.clear_log();  // the fake's record of operations would otherwise grow with every step
    state.ResumeTiming();
  }
  report_percentiles(state, ns);
}
BENCHMARK(StepWithARunningCore);

void StepWhileTheCoreStarts(benchmark::State& state) {
  fake_shell::FakeApplication app;
  auto window = app.add_window("shell");
  auto [sender, receiver] = platform::channel::make_channel<LaunchResult>();
  auto desktop = make_desktop(Core{Core::Starting{std::move(receiver)}});
  std::vector<double> ns;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = update(*desktop, StepCaller{"shell", *window, nullptr}, std::nullopt, false);
    benchmark::DoNotOptimize(answer.ok() ? answer->to_json() : answer.error());
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  report_percentiles(state, ns);
}
BENCHMARK(StepWhileTheCoreStarts);

}  // namespace

BENCHMARK_MAIN();
