// `velk runs` (cmd_runs, the whole command: find and open the store, build the summaries, print
// the table) on two stores holding the same 1,000 runs: one of 10,000 events (10 per run) and
// one of 1,000,000 (1,000 per run, nearly all in the runs' step streams). Summaries read only
// the run-level events through the kind index, so the two should cost about the same (goal: the
// large store at most 1.5x the small one). Also the observer's follow reload of the run list on
// both stores. Counters: events, runs. Directory: VELK_BENCH_DISK_DIR (default /var/tmp); the
// stores are written once per process, straight into SQLite in one transaction each (real
// event texts, sequences and hash chains), and removed at the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/observe/app.hpp"
#include "cli/runs_command.hpp"
#include "cli/store_location.hpp"
#include "events/store/chain_hash.hpp"
#include "events/store/event_columns.hpp"
#include "events/store/factory.hpp"
#include "events/store/sqlite_store.hpp"
#include "bench_dir.hpp"
#include "bench_quick.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

const int kRuns = velk::bench::sized(1000, 50);

const fs::path& bench_root() {
  static const velk::bench::ScratchDir dir("VELK_BENCH_DISK_DIR", "/var/tmp", "velk-runs-bench");
  return dir.path();
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Appends events in stream order, keeping each stream's sequence and chain.
class Writer {
 public:
  explicit Writer(const fs::path& file) {
    // The store makes the table and its indexes; the rows go in by hand, in one transaction.
    (void)events::SqliteEventStore::open(file).value();
    check(sqlite3_open(file.string().c_str(), &db_), db_, "open");
    check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; BEGIN", nullptr, nullptr, nullptr), db_,
          "begin");
    check(sqlite3_prepare_v2(db_,
                             "INSERT INTO events (event_id, stream_id, sequence, timestamp, "
                             "kind_tag, data, correlation_id, causation_id, source, prev_hash, "
                             "hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9, ?10)",
                             -1, &insert_, nullptr),
          db_, "prepare");
  }
  ~Writer() {
    sqlite3_finalize(insert_);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

  void add(const std::string& stream, events::EventKind kind, const util::Uuid& correlation) {
    auto event =
        events::Event::create(stream, std::move(kind), "bench").with_correlation(correlation);
    auto columns = events::EventColumns::from(event).value();
    auto& [sequence, prev] = chains_[stream];
    ++sequence;
    events::ChainHash hash;
    events::compute_chain_hash_into(hash, columns.event_id, columns.data, prev);
    const std::string text(events::view(hash));
    sqlite3_bind_text(insert_, 1, columns.event_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, stream.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(sequence));
    sqlite3_bind_text(insert_, 4, columns.timestamp.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 5, columns.kind_tag.data(),
                      static_cast<int>(columns.kind_tag.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 6, columns.data.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 7, columns.correlation_id->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 8, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 9, prev.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 10, text.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert_), db_, "insert");
    sqlite3_reset(insert_);
    prev = text;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::map<std::string, std::pair<std::uint64_t, std::string>> chains_;
};

// A project folder (no project.yml: the default store) whose store holds kRuns runs of
// `per_run` events each: request, start and completion on the run stream, the rest model and
// tool events on its step stream. Runs are written one after another, as a busy server's runs
// interleave no worse than that for this query.
fs::path make_project(int per_run) {
  const fs::path dir = bench_root() / std::to_string(per_run);
  fs::create_directories(dir / ".velk");
  Writer writer(cli::default_store_file(dir));
  for (int r = 0; r < kRuns; ++r) {
    const std::string stream = "pipeline-research-" + std::to_string(100000 + r);
    const std::string step = stream + ":step:search";
    const auto correlation = util::Uuid::new_v4();
    writer.add(stream,
               events::PipelineRequested{"research", {{"topic", "run " + std::to_string(r)}}},
               correlation);
    writer.add(stream, events::WorkflowStarted{"pipeline: research", 1}, correlation);
    for (int i = 0; i < per_run - 3; ++i) {
      events::EventKind kind;
      if (i % 2 == 0) {
        kind = events::LlmCallCompleted{
            .response_message = chat::Message::assistant(
                "Searching the next source.",
                {chat::ToolCallInfo{"call_" + std::to_string(i), "web_search",
                                    R"({"query":"cats and their habits"})"}}),
            .has_tool_calls = true,
            .usage = chat::TokenUsage{1200, 40},
            .content_preview = "Searching the next source."};
      } else {
        kind = events::ToolCallCompleted{"call_" + std::to_string(i - 1), std::string(120, 'r'),
                                         "rrrr", false, 12};
      }
      writer.add(step, std::move(kind), correlation);
    }
    writer.add(stream, events::PipelineCompleted{"research", true, "done", std::nullopt},
               correlation);
  }
  return dir;
}

const fs::path& project(int per_run) {
  static std::map<int, fs::path> made;
  auto it = made.find(per_run);
  if (it == made.end()) it = made.emplace(per_run, make_project(per_run)).first;
  return it->second;
}

void BM_RunsCommand(benchmark::State& state) {
  const int per_run = static_cast<int>(state.range(0));
  const auto& dir = project(per_run);
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    auto outcome = cli::cmd_runs(std::nullopt, 3, false, dir, cli::Console{sink, sink});
    if (!outcome) {
      state.SkipWithError(outcome.error().c_str());
      break;
    }
  }
  std::fclose(sink);
  state.counters["events"] = static_cast<double>(kRuns) * per_run;
  state.counters["runs"] = kRuns;
}
BENCHMARK(BM_RunsCommand)
    ->Arg(10)
    ->Arg(velk::bench::sized(1000, 20))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(velk::bench::sized(2.0, 0.01));

// The observer's follow tick reloads the run list from an open store.
void BM_ObserverRunListReload(benchmark::State& state) {
  const int per_run = static_cast<int>(state.range(0));
  const auto& dir = project(per_run);
  auto store = events::open_store(events::SqliteBackend{cli::default_store_file(dir)}).value();
  cli::observe::ObserveApp app(dir, store);
  for (auto _ : state) {
    if (auto reloaded = app.reload_runs(); !reloaded) {
      state.SkipWithError(reloaded.error().c_str());
      break;
    }
  }
  state.counters["runs"] = static_cast<double>(app.run_list.size());
}
BENCHMARK(BM_ObserverRunListReload)
    ->Arg(10)
    ->Arg(velk::bench::sized(1000, 20))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(velk::bench::sized(2.0, 0.01));

}  // namespace

BENCHMARK_MAIN();
