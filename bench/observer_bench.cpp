// The observer following a large run: one redraw at 160x48 with the newest of 100,000 events
// selected (what follow mode shows), and the follow tick's full reload of that run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/observe/app.hpp"
#include "cli/observe/ui.hpp"
#include "events/store/factory.hpp"
#include "bench_quick.hpp"

namespace {

using namespace velk;

// 100,000 events normally and 2,000 in the smoke pass. The pipeline request counts as one of them.
const int kEvents = velk::bench::sized(100'000, 2'000);

// `prefix` followed by `n`, appended rather than with "text" + string (GCC 12 at -O3 sees a false
// overlap in that operator and warns).
std::string numbered(std::string_view prefix, int n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

// Builds a SQLite store holding a single stream of `kEvents` events, under a temporary folder
// named with the process id.
struct LargeRun {
  std::filesystem::path root;
  std::shared_ptr<events::EventStore> store;

  LargeRun() {
    root = std::filesystem::temp_directory_path() /
           ("velk-observer-bench-" + std::to_string(getpid()));
    // Removing first clears a folder left by an earlier process with the same id.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "pipelines");
    // The store must open; its result is dereferenced without a check.
    store = *events::open_store(events::SqliteBackend{root / "events.db"});
    const std::string stream = "pipeline-research-bench";
    auto request = events::Event::create(
        stream, events::PipelineRequested{"research", {{"topic", "cats"}}}, "bench");
    (void)store->append(request);
    // Starting at 1 after the request gives `kEvents` events in all. `i % 4` cycles node start,
    // model-call start, tool request and tool completion; for example, `i = 2` requests call `c2`.
    for (int i = 1; i < kEvents; ++i) {
      events::EventKind kind;
      switch (i % 4) {
        case 0:
          // Only reached when `i % 4` is 0, so `i % 16` is 0, 4, 8 or 12 and just four step names
          // occur.
          kind = events::WorkflowNodeStarted{numbered("step-", i % 16), "a step"};
          break;
        case 1:
          kind = events::LlmCallStarted{1, 12, 40'000};
          break;
        case 2:
          kind = events::ToolCallRequested{numbered("c", i), "web_search",
                                           R"({"query":"cats and their habits"})"};
          break;
        default:
          kind = events::ToolCallCompleted{numbered("c", i), "result\nwith\nlines", "result", false,
                                           12};
          break;
      }
      auto event = events::Event::create(stream, std::move(kind), "bench");
      (void)store->append(event);
    }
  }
  // The fixture is a function-local static, so this runs at program exit and removes the store
  // with its folder.
  ~LargeRun() { std::filesystem::remove_all(root); }
};

// Built on first use by whichever benchmark runs first, before that benchmark's timed loop, and
// then shared by both.
LargeRun& large_run() {
  static LargeRun run;
  return run;
}

// Follow mode is switched on before loading. The run list is reloaded and the selected run loaded,
// with both results ignored.
cli::observe::ObserveApp following_app() {
  cli::observe::ObserveApp app(large_run().root, large_run().store);
  app.follow = true;
  (void)app.reload_runs();
  (void)app.load_selected_run();
  return app;
}

void BM_RedrawFollowing100kEvents(benchmark::State& state) {
  auto app = following_app();
  // Expands only the last index, the newest event, as follow mode shows it.
  app.expanded = {app.run_events.size() - 1};
  for (auto _ : state) {
    // A fresh 160x48 buffer each iteration, so every redraw starts from an empty screen.
    cli::observe::Buffer buf(cli::observe::Rect{0, 0, 160, 48});
    cli::observe::draw_observe_ui(buf, app);
    benchmark::DoNotOptimize(buf);
  }
  state.counters["events"] = static_cast<double>(app.run_events.size());
}
BENCHMARK(BM_RedrawFollowing100kEvents)->Unit(benchmark::kMillisecond);

void BM_FollowTickReload100kEvents(benchmark::State& state) {
  auto app = following_app();
  // Each tick repeats both loads, reading the whole run from the store again.
  for (auto _ : state) {
    (void)app.reload_runs();
    (void)app.load_selected_run();
    benchmark::DoNotOptimize(app.run_events.data());
  }
}
// Three iterations (one in the smoke pass), since each one reloads the full run.
BENCHMARK(BM_FollowTickReload100kEvents)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(velk::bench::sized(3, 1));

}  // namespace

BENCHMARK_MAIN();
