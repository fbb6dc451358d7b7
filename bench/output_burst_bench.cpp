// A burst of 80,000 events that an output selects, published as fast as one thread can store
// them, while a `stdout` output (writing into a counting sink) prints them: the rise of the
// process's peak resident memory from before the burst until the last line is printed. An
// output reads what it has not yet delivered from the store, a page at a time, so the rise
// stays small however far the output falls behind (goal: at most 32 MiB). Reported as the
// counters rss_rise_MiB and lines. The store lives in VELK_BENCH_TMPFS_DIR (default /dev/shm),
// so the figure is the output's and the bus's, not the disk's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_quick.hpp"
#include "config/output_config.hpp"
#include "config/yaml.hpp"
#include "connectors/cursor_store.hpp"
#include "connectors/stdio.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

std::atomic<std::uint64_t> g_lines{0};

ssize_t count_lines(void*, const char* data, size_t size) {
  std::uint64_t n = 0;
  for (size_t i = 0; i < size; ++i) n += data[i] == '\n';
  g_lines.fetch_add(n);
  return static_cast<ssize_t>(size);
}

// Resident memory in KiB: the current figure, or the peak since the last reset.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// Makes the peak figure start again from the current one; false where the system refuses.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

void BM_OutputBurst(benchmark::State& state) {
  const std::uint64_t events = bench::sized<std::uint64_t>(80'000, 2'000);
  const char* base = std::getenv("VELK_BENCH_TMPFS_DIR");
  const fs::path dir = fs::path(base != nullptr ? base : "/dev/shm") /
                       ("velk-output-burst-" + std::to_string(::getpid()));
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto store = events::open_store(events::SqliteBackend{dir / "events.db"});
    if (!store) return state.SkipWithError(store.error().to_string().c_str());
    auto bus = std::make_shared<events::EventBus>(*store);
    auto cursors = connectors::open_cursor_store(events::SqliteBackend{dir / "events.db"}, dir);
    if (!cursors) return state.SkipWithError(cursors.error().to_string().c_str());
    auto node = config::yaml::parse_document(
        "type: stdout\non: [ResponseReady]\ntemplate: '{{ event.stream_id }} {{ event.content }}'");
    auto config = config::StdoutConfig::from_value(*node);
    if (!config) return state.SkipWithError("config");
    std::FILE* sink = ::fopencookie(
        nullptr, "w",
        cookie_io_functions_t{
            .read = nullptr, .write = count_lines, .seek = nullptr, .close = nullptr});
    g_lines = 0;
    connectors::StdoutOutput output(*config, connectors::KindSelection::from_on(config->on), sink);
    auto handle =
        output.start("console", connectors::ConnectorContext{.project_root = dir,
                                                             .bus = bus,
                                                             .cursor_store = *cursors,
                                                             .clock = util::shared_system_clock(),
                                                             .backlog = nullptr,
                                                             .ledger = nullptr,
                                                             .keep_output_cursor = true});
    if (!handle) return state.SkipWithError(handle.error().to_string().c_str());

    // A sampler beside the peak figure, for a system that does not let it be reset.
    const bool reset = reset_peak();
    const std::uint64_t before = status_kib("VmRSS");
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> sampled{before};
    std::thread sampler([&] {
      while (!done) {
        sampled = std::max<std::uint64_t>(sampled, status_kib("VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const std::string content(200, 'x');
    for (std::uint64_t i = 0; i < events; ++i) {
      auto published = bus->publish(events::Event::create(
          "run-" + std::to_string(i % 64),
          events::ResponseReady{.conversation_id = "c", .content = content}, "engine"));
      if (!published) {
        done = true;
        sampler.join();
        return state.SkipWithError(published.error().to_string().c_str());
      }
    }
    while (g_lines < events) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    sampler.join();
    const std::uint64_t peak =
        std::max<std::uint64_t>(sampled, reset ? status_kib("VmHWM") : std::uint64_t{0});
    state.counters["rss_rise_MiB"] = static_cast<double>(peak - before) / 1024.0;
    state.counters["lines"] = static_cast<double>(g_lines.load());
    handle->cancel();
    handle->task.join();
    std::fclose(sink);
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_OutputBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
