// One command round trip on a warm shell: framing, writing, and reading both end markers back,
// through the session alone, past a job that takes every wake-up it can from the shell's input,
// and through the pool (map removal and put-back included); and what an idle shell costs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "bench_quick.hpp"
#include "runtime/shell_session_pool.hpp"
#include "util/uuid.hpp"

namespace {

using namespace std::chrono_literals;

bool run_once(velk::runtime::ShellSession& session, std::string_view command) {
  const std::string id = velk::util::Uuid::new_v4().to_string();
  if (!session.send(id, velk::runtime::frame_command(command))) return false;
  auto out = session.read_until_sentinel(id, velk::util::system_clock().steady_now() + 10s);
  return out && *out;
}

// Arg 1: a job left running takes the wake-ups; each command then waits up to one slice.
void BM_SessionRoundTrip(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  auto session = velk::runtime::ShellSession::spawn("bench", "/", "/bin/bash", false).value();
  if (state.range(0) == 1 &&
      !run_once(*session, "( while :; do read -r -u 10 -n1 x; done ) >/dev/null 2>&1 &")) {
    state.SkipWithError("reader failed");
  }
  for (auto _ : state) {
    const std::string id = velk::util::Uuid::new_v4().to_string();
    if (!session->send(id, velk::runtime::frame_command("echo hello"))) {
      state.SkipWithError("send failed");
      break;
    }
    auto out = session->read_until_sentinel(id, velk::util::system_clock().steady_now() + 10s);
    if (!out || !*out) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SessionRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The CPU time (schedstat) and the wake-ups (voluntary switches) of an idle shell per second.
std::pair<double, double> shell_usage(std::uint32_t pid) {
  double cpu_ns = 0;
  std::ifstream(fmt::format("/proc/{}/schedstat", pid)) >> cpu_ns;
  double switches = 0;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("voluntary_ctxt_switches:")) switches = std::stod(line.substr(24));
  return {cpu_ns, switches};
}

void BM_IdleSession(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  auto session = velk::runtime::ShellSession::spawn("bench", "/", "/bin/bash", false).value();
  const auto pid = session->process_id();
  if (!pid || !run_once(*session, "true")) state.SkipWithError("spawn failed");
  const auto idle = velk::bench::sized<std::chrono::milliseconds>(1000ms, 50ms);
  const auto [cpu_before, woken_before] = shell_usage(*pid);
  for (auto _ : state) std::this_thread::sleep_for(idle);
  const auto [cpu_after, woken_after] = shell_usage(*pid);
  const double seconds = static_cast<double>(state.iterations()) * idle.count() / 1000.0;
  state.counters["shell_cpu_us_per_s"] = (cpu_after - cpu_before) / 1000.0 / seconds;
  state.counters["wakeups_per_s"] = (woken_after - woken_before) / seconds;
}
BENCHMARK(BM_IdleSession)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PoolRoundTrip(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  velk::runtime::ShellSessionPool pool(velk::config::ShellConfig{}, nullptr);
  if (!pool.run("bench", "true", "/", 10s)) state.SkipWithError("spawn failed");
  for (auto _ : state) {
    auto out = pool.run("bench", "echo hello", "/", 10s);
    if (!out) {
      state.SkipWithError("run failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PoolRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
