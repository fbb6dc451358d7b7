// The event store against raw SQLite doing the same work, in one run:
//   append      SqliteEventStore::append of a built event, against the same transaction done by
//               hand over prepared statements (same pragmas, BEGIN IMMEDIATE, the same sequence
//               query, the chain hash, the same INSERT, COMMIT) with the column texts made in
//               advance; once on disk and once on tmpfs, where a commit costs no flush and our own
//               overhead shows;
//   threads     SqliteEventStore::append on disk from 1, 4, 16 and 64 threads at once, each thread
//               appending to its own stream of one store (appends that arrive together share a
//               commit, so the rate should grow with the number of threads);
//   raw64       the rows of 64 such threads written by hand from one thread, 64 to a commit: the
//               ceiling the 64 threads are measured against;
//   verify      verify_chain over one stream, against a loop of the same SELECT and SHA-256;
//   read        read_stream of the same stream (rows parsed back into events), against that
//               raw loop too.
// At the end the ratios store/raw are printed. Directories: VELK_BENCH_DISK_DIR (default
// /var/tmp) and VELK_BENCH_TMPFS_DIR (default /dev/shm).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "events/event.hpp"
#include "bench_dir.hpp"
#include "bench_quick.hpp"
#include "events/store/sqlite_store.hpp"

namespace {

using velk::events::Event;
using velk::events::SqliteEventStore;
namespace fs = std::filesystem;

const fs::path& disk_dir() {
  static const velk::bench::ScratchDir dir("VELK_BENCH_DISK_DIR", "/var/tmp", "velk-store-bench");
  return dir.path();
}
const fs::path& tmpfs_dir() {
  static const velk::bench::ScratchDir dir("VELK_BENCH_TMPFS_DIR", "/dev/shm", "velk-store-bench");
  return dir.path();
}

void remove_db(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

// A realistic event: a tool call with a JSON argument text and a correlation id.
Event make_event(const std::string& stream, int i) {
  return Event::create(stream,
                       velk::events::ToolCallRequested{
                           .tool_name = "shell",
                           .arguments = R"({"command":"ls -la /work/project/src","timeout":30})",
                           .call_id = "call_" + std::to_string(i)},
                       "engine")
      .with_correlation(velk::util::Uuid::new_v4());
}

std::vector<Event> make_events(int n) {
  std::vector<Event> events;
  events.reserve(n);
  for (int i = 0; i < n; ++i) events.push_back(make_event("pipeline-bench-run", i));
  return events;
}

void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) throw std::runtime_error(sqlite3_errmsg(db));
}

// The same SHA-256 as any careful hand-written loop: one reused context.
struct Hasher {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ~Hasher() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  void hex(char out[64], const void* a, int na, const void* b, int nb, const void* c, int nc) {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, a, na);
    EVP_DigestUpdate(ctx, b, nb);
    EVP_DigestUpdate(ctx, c, nc);
    EVP_DigestFinal_ex(ctx, digest, &size);
    for (int i = 0; i < 32; ++i) {
      out[2 * i] = digits[digest[i] >> 4];
      out[2 * i + 1] = digits[digest[i] & 15];
    }
  }
};

constexpr const char* kNextSql =
    "SELECT COALESCE(MAX(sequence), 0) + 1, COALESCE(\n"
    "                            (SELECT hash FROM events WHERE stream_id = ?1 ORDER BY sequence "
    "DESC LIMIT 1),\n"
    "                            ''\n"
    "                         ) FROM events WHERE stream_id = ?1";
constexpr const char* kInsertSql =
    "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
    "correlation_id, causation_id, source, prev_hash, hash)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
// Every column text of a row made in advance: the raw writers do only SQL and the hash.
struct RawRow {
  std::string id, stream, timestamp, kind, data, correlation, source;
  int stream_index = 0;
};

RawRow raw_row(const Event& e, int stream_index = 0) {
  return {.id = e.id.to_string(),
          .stream = e.stream_id,
          .timestamp = e.timestamp.to_rfc3339_offset(),
          .kind = std::string(e.kind_tag()),
          .data = e.to_json(),
          .correlation = e.correlation_id->to_string(),
          .source = e.source,
          .stream_index = stream_index};
}

// Inserts one row by the prepared kInsertSql, at `sequence` after `prev`, with its chain hash.
void insert_raw(sqlite3* db, sqlite3_stmt* insert, const RawRow& r, sqlite3_int64 sequence,
                const std::string& prev, const char* hash) {
  auto text = [&](int n, const std::string& s) {
    sqlite3_bind_text(insert, n, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  text(1, r.id);
  text(2, r.stream);
  sqlite3_bind_int64(insert, 3, sequence);
  text(4, r.timestamp);
  text(5, r.kind);
  text(6, r.data);
  text(7, r.correlation);
  sqlite3_bind_null(insert, 8);
  text(9, r.source);
  text(10, prev);
  sqlite3_bind_text(insert, 11, hash, 64, SQLITE_STATIC);
  check(sqlite3_step(insert), db, SQLITE_DONE);
  sqlite3_reset(insert);
}

constexpr const char* kVerifySql =
    "SELECT event_id, data, prev_hash, hash FROM events\n"
    "                     WHERE stream_id = ?1 ORDER BY sequence ASC";

// ---- append ------------------------------------------------------------------------------

void append_store(benchmark::State& state, const fs::path& dir) {
  auto path = dir / "store-append.db";
  remove_db(path);
  auto store = SqliteEventStore::open(path).value();
  auto events = make_events(static_cast<int>(state.max_iterations));
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = store->append(events[i++]);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void append_raw(benchmark::State& state, const fs::path& dir) {
  auto path = dir / "raw-append.db";
  remove_db(path);
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db);
  check(sqlite3_exec(db, "PRAGMA busy_timeout=5000;", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, velk::events::kSchemaSql, nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db,
                     "ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT '';"
                     "ALTER TABLE events ADD COLUMN hash TEXT NOT NULL DEFAULT '';",
                     nullptr, nullptr, nullptr),
        db);
  std::vector<RawRow> rows;
  for (auto& e : make_events(static_cast<int>(state.max_iterations))) rows.push_back(raw_row(e));
  sqlite3_stmt *begin, *next, *insert, *commit;
  check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db);
  check(sqlite3_prepare_v2(db, kNextSql, -1, &next, nullptr), db);
  check(sqlite3_prepare_v2(db, kInsertSql, -1, &insert, nullptr), db);
  check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db);
  Hasher hasher;
  std::string prev;
  char hash[64];
  std::size_t i = 0;
  for (auto _ : state) {
    const RawRow& r = rows[i++];
    check(sqlite3_step(begin), db, SQLITE_DONE);
    sqlite3_reset(begin);
    sqlite3_bind_text(next, 1, r.stream.data(), static_cast<int>(r.stream.size()), SQLITE_STATIC);
    check(sqlite3_step(next), db, SQLITE_ROW);
    sqlite3_int64 seq = sqlite3_column_int64(next, 0);
    prev.assign(reinterpret_cast<const char*>(sqlite3_column_text(next, 1)),
                sqlite3_column_bytes(next, 1));
    sqlite3_reset(next);
    hasher.hex(hash, r.id.data(), static_cast<int>(r.id.size()), r.data.data(),
               static_cast<int>(r.data.size()), prev.data(), static_cast<int>(prev.size()));
    insert_raw(db, insert, r, seq, prev, hash);
    check(sqlite3_step(commit), db, SQLITE_DONE);
    sqlite3_reset(commit);
  }
  for (auto* s : {begin, next, insert, commit}) sqlite3_finalize(s);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- appends from many threads ------------------------------------------------------------

// Each iteration: `threads` threads, each with its own stream, append `per_thread` prepared events
// to one store on disk; the time runs from the moment all are ready until the last has finished.
void append_threads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int per_thread = velk::bench::sized(threads == 1 ? 1000 : 6400 / threads + 25, 20);
  auto path = disk_dir() / "store-threads.db";
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(path);
    auto store = SqliteEventStore::open(path).value();
    std::vector<std::vector<Event>> events(threads);
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < per_thread; ++i)
        events[t].push_back(make_event("thread-" + std::to_string(t), i));
    }
    std::barrier start(threads + 1);
    std::atomic<int> failures{0};
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (auto& e : events[t]) {
          if (!store->append(e)) ++failures;
        }
      });
    }
    start.arrive_and_wait();
    const auto began = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (auto& w : workers) w.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    if (failures > 0) state.SkipWithError("an append failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * threads * per_thread);
}

// The same rows as `threads` threads append (one stream per thread, the same events), written by
// hand from one thread 64 to a commit: prepared statements, the column texts made in advance, each
// stream's sequence and last hash kept in memory, the chain hash computed per row. The store's own
// pragmas. What a writer that knew every row in advance could do on this file system.
void append_raw_batched(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int per_stream = velk::bench::sized(6400 / streams + 25, 20);
  constexpr int kPerCommit = 64;
  auto path = disk_dir() / "raw-batched.db";
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(path);
    // The store makes the file, so that its schema and pragmas are the ones measured.
    (void)SqliteEventStore::open(path).value();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
          db);
    check(sqlite3_exec(db, "PRAGMA busy_timeout=5000; PRAGMA synchronous=FULL;", nullptr, nullptr,
                       nullptr),
          db);
    // Interleaved as the threads' appends arrive: one event of each stream in turn.
    std::vector<RawRow> rows;
    for (int i = 0; i < per_stream; ++i) {
      for (int t = 0; t < streams; ++t) {
        Event e = make_event("thread-" + std::to_string(t), i);
        rows.push_back(raw_row(e, t));
      }
    }
    sqlite3_stmt *begin, *insert, *commit;
    check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db);
    check(sqlite3_prepare_v2(db, kInsertSql, -1, &insert, nullptr), db);
    check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db);
    Hasher hasher;
    std::vector<std::int64_t> next(streams, 1);
    std::vector<std::string> prev(streams);
    char hash[64];
    const auto began = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (std::size_t first = 0; first < rows.size(); first += kPerCommit) {
      check(sqlite3_step(begin), db, SQLITE_DONE);
      sqlite3_reset(begin);
      for (std::size_t i = first; i < std::min(rows.size(), first + kPerCommit); ++i) {
        const RawRow& r = rows[i];
        std::string& last = prev[r.stream_index];
        hasher.hex(hash, r.id.data(), static_cast<int>(r.id.size()), r.data.data(),
                   static_cast<int>(r.data.size()), last.data(), static_cast<int>(last.size()));
        insert_raw(db, insert, r, next[r.stream_index]++, last, hash);
        last.assign(hash, 64);
      }
      check(sqlite3_step(commit), db, SQLITE_DONE);
      sqlite3_reset(commit);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    for (auto* s : {begin, insert, commit}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
    state.SetItemsProcessed(static_cast<std::int64_t>(rows.size()));
  }
}

// ---- verify and read ---------------------------------------------------------------------

const int kStreamEvents = velk::bench::sized(20000, 1000);

const fs::path& read_file() {
  static const fs::path path = [] {
    auto p = tmpfs_dir() / "read.db";
    remove_db(p);
    auto store = SqliteEventStore::open(p).value();
    auto events = make_events(kStreamEvents);
    for (auto& e : events) (void)store->append(e);
    return p;
  }();
  return path;
}

void verify_store(benchmark::State& state) {
  auto store = SqliteEventStore::open(read_file()).value();
  for (auto _ : state) {
    auto n = store->verify_chain("pipeline-bench-run");
    if (!n || *n != static_cast<std::uint64_t>(kStreamEvents))
      state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kStreamEvents);
}

void read_store(benchmark::State& state) {
  auto store = SqliteEventStore::open(read_file()).value();
  for (auto _ : state) {
    auto events = store->read_stream("pipeline-bench-run", 1);
    if (!events || events->size() != static_cast<std::size_t>(kStreamEvents))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kStreamEvents);
}

// The hand-written loop: the verification query, one SHA-256 per row, the two comparisons.
void verify_raw(benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(read_file().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr),
        db);
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, kVerifySql, -1, &stmt, nullptr), db);
  Hasher hasher;
  char hash[64];
  std::string expected;
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, "pipeline-bench-run", -1, SQLITE_STATIC);
    expected.clear();
    int n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto col = [&](int i) {
        return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                sqlite3_column_bytes(stmt, i));
      };
      auto id = col(0), data = col(1), prev = col(2), stored = col(3);
      if (prev != expected) break;
      hasher.hex(hash, id.data(), static_cast<int>(id.size()), data.data(),
                 static_cast<int>(data.size()), prev.data(), static_cast<int>(prev.size()));
      if (std::string_view(hash, 64) != stored) break;
      expected.assign(stored);
      ++n;
    }
    sqlite3_reset(stmt);
    if (n != kStreamEvents) state.SkipWithError("raw verification failed");
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kStreamEvents);
}

// ---- ratios --------------------------------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()].push_back(it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nstore / raw (best of the repetitions of each):\n");
    ratio("append on disk", "append/store/disk", "append/raw/disk", 0.85);
    ratio("append on tmpfs", "append/store/tmpfs", "append/raw/tmpfs", 0.7);
    ratio("verify_chain", "verify/store", "verify/raw", 0.7);
    std::printf("\nappends on disk from many threads, each to its own stream:\n");
    const double one = best("append/threads:1/");
    for (const char* n : {"1", "4", "16", "64"}) {
      const double rate = best(std::string("append/threads:") + n + "/");
      if (one == 0 || rate == 0) continue;
      std::printf("  %2s threads %10.0f/s  = %5.2fx one thread%s\n", n, rate, rate / one,
                  std::string(n) == "64"
                      ? (rate / one >= 10 ? "  (goal 10x met)" : "  (below goal 10x)")
                      : "");
    }
    ratio("64 threads", "append/threads:64/", "append/raw64:64/", 0.6);
    std::printf(
        "    (64 threads appending to their own streams against the same rows written by\n"
        "     hand 64 to a commit from one thread)\n");
    ratio("read_stream", "read/store", "verify/raw", 0.0);
  }

 private:
  double best(const std::string& name) {
    double b = 0;
    for (const auto& [key, values] : rates_) {
      if (key.rfind(name, 0) != 0) continue;
      for (double v : values) b = std::max(b, v);
    }
    return b;
  }
  void ratio(const char* what, const std::string& ours, const std::string& raw, double goal) {
    double a = best(ours), b = best(raw);
    if (a == 0 || b == 0) return;
    std::printf("  %-16s %10.0f/s vs %10.0f/s  = %.2fx%s\n", what, a, b, a / b,
                goal > 0 ? (a / b >= goal ? "  (goal met)" : "  (below goal)") : "");
  }
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  const int disk_iterations = velk::bench::sized(2000, 50);
  const int tmpfs_iterations = velk::bench::sized(20000, 500);
  // Alternating store and raw, three times each, evens out drifts of the disk.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("append/store/disk", append_store, disk_dir())
        ->Iterations(disk_iterations)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("append/raw/disk", append_raw, disk_dir())
        ->Iterations(disk_iterations)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("append/store/tmpfs", append_store, tmpfs_dir())
        ->Iterations(tmpfs_iterations)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("append/raw/tmpfs", append_raw, tmpfs_dir())
        ->Iterations(tmpfs_iterations)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int threads : {1, 4, 16}) {
    benchmark::RegisterBenchmark(("append/threads:" + std::to_string(threads) + "/").c_str(),
                                 append_threads)
        ->Arg(threads)
        ->Iterations(1)
        ->Repetitions(velk::bench::sized(3, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  // 64 threads and the hand-written batches alternate, so that a drift of the disk meets both.
  for (int round = 0; round < velk::bench::sized(3, 1); ++round) {
    benchmark::RegisterBenchmark("append/threads:64/", append_threads)
        ->Arg(64)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("append/raw64:64/", append_raw_batched)
        ->Arg(64)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("verify/store", verify_store)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("verify/raw", verify_raw)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("read/store", read_store)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
