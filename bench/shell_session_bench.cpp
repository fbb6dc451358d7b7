// One command round trip on a warm shell: framing, writing, and reading both end markers back,
// through the session alone and through the pool (map removal and put-back included).

#include <benchmark/benchmark.h>

#include <csignal>
#include <string>

#include "runtime/shell_session_pool.hpp"
#include "util/uuid.hpp"

namespace {

using namespace std::chrono_literals;

void BM_SessionRoundTrip(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  auto session = velk::runtime::ShellSession::spawn("bench", "/", "/bin/bash", false).value();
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
BENCHMARK(BM_SessionRoundTrip)->Unit(benchmark::kMicrosecond);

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
