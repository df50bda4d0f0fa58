// From the moment the agent core's server is ready to the moment wait_until_http_ready
// returns: how quickly the waiting loop notices a ready core. The stand-in server writes the
// monotonic instant at which it started listening (Node's hrtime and steady_clock both read
// CLOCK_MONOTONIC on Linux) to a file; the benchmark subtracts it from the return instant.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/core_process.h"

using namespace selvan_runtime;

namespace {

std::string node_path() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string candidate = std::string(dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "node";
}

Command ready_server(const std::string& mark_file) {
  Command command(node_path());
  command.arg("-e").arg(
      "const fs = require('fs');"
      "const s = require('http').createServer((q, r) => { r.statusCode = 401; r.end(); });"
      "s.listen(0, '127.0.0.1', () => {"
      "  fs.writeFileSync(process.argv[1], String(process.hrtime.bigint()));"
      "  console.log('dsh web: http://127.0.0.1:' + s.address().port + '/?token=bench');"
      "});");
  command.arg(mark_file);
  return command;
}

void ReadyToReturn(benchmark::State& state) {
  const auto settle = std::chrono::milliseconds(state.range(0));
  const std::string mark = (std::filesystem::temp_directory_path() / ("selvan-bench-" + std::to_string(::getpid()))).string();
  for (auto _ : state) {
    auto process = CoreProcess::start_with_parent_pipe(ready_server(mark));
    if (!process) {
      state.SkipWithError("start failed");
      return;
    }
    auto started = CoreProcess::wait_until_http_ready(std::move(*process), std::chrono::seconds(30), settle, [] { return false; });
    const auto returned = Clock::now();
    if (!started) {
      state.SkipWithError("wait failed");
      return;
    }
    std::ifstream in(mark);
    long long ready_ns = 0;
    in >> ready_ns;
    const auto ready = Clock::time_point(std::chrono::nanoseconds(ready_ns));
    state.SetIterationTime(std::chrono::duration<double>(returned - ready).count());
  }
  std::filesystem::remove(mark);
}

}  // namespace

// Settle delay 0 shows the loop's own pace; 1 s is what the application uses.
BENCHMARK(ReadyToReturn)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

BENCHMARK_MAIN();
