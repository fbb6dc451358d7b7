// One agent's tool loop end to end, as a pipeline run: 20 and 80 model turns against a model
// server on 127.0.0.1 inside this process, each turn asking for the built-in read_file (which
// needs no approval), with the event store on disk. Reported per turn, per run:
//   wall_us       the whole run divided by its turns;
//   server_us     the time the model server spent answering (measured in its handler);
//   engine_us     wall less server: context rebuild, events, the gate, the tool, HTTP;
//   events        events stored per turn;
//   commit_us     one raw SQLite commit of an event row into the store's schema on the same disk
//                 (as the store benchmark's raw figures are taken): the mean of 40 taken
//                 before each run and 40 after the last, as the disk's flush time drifts;
//   floor_us      events per turn times commit_us: the store's own unavoidable cost;
//   ratio         engine_us / floor_us (goal: at most 0.6: a turn's events go to the store in
//                 two commits, the result with the next model call's announcement and the reply
//                 with the tool call's);
//   bytes_run     bytes the store file grows by per run (goal: linear, at most 1 MB at 80).
// And the cost of a turn as a run grows: one run of 1,000 turns, each turn timed from one model
// request's arrival to the next (engine, store and model server together), reported as
//   first100_us   the mean of turns 1-100;
//   last100_us    the mean of turns 900-999 (the last of the 1,000 answers);
//   growth        last100_us / first100_us (goal: at most 1.5; the step keeps its history
//                 instead of reading its stream again every turn, with each message's size
//                 and masked form, and writes only what changed into its one request);
//   *_median_us, growth_median   the same from the medians of those turns.
// And the same 1,000-turn run through `velk run` (the launcher on /usr/bin/python3, the
// console, the command's runtime), as a process of its own against the same model server:
//   engine_us, events, commit_us, floor_us, ratio   as above, over every turn (goal: ratio at
//                 most 0.6);
//   first100_us, last100_us, growth   velk's share of turns 1-100 and 900-999: each turn's time
//                 less the model server's time for its request (goal: growth at most 1.3);
//   cpu_us        the command's CPU time (every thread, user and system, its start and stop
//                 included) per turn: beside engine_us, how much of a turn is work rather than
//                 waiting for the disk's flushes.
// Directory: VELK_BENCH_DISK_DIR (default /var/tmp), a folder of the benchmark's own in it
// removed at exit.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bench_dir.hpp"
#include "bench_quick.hpp"
#include "config/validate.hpp"
#include "events/bus.hpp"
#include "events/store/sqlite_store.hpp"
#include "handlers/run_pipeline.hpp"
#include "llm/provider.hpp"
#include "policy/policy_engine.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/shell_session_pool.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& bench_root() {
  static const velk::bench::ScratchDir dir("VELK_BENCH_DISK_DIR", "/var/tmp",
                                           "velk-pipeline-bench");
  return dir.path();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A one-agent project whose agent may only read files, with room for every turn.
// `model_url`, when given, is where the project's own model section points (for `velk run`).
fs::path make_project(const fs::path& dir, const std::string& model_url = "") {
  std::string llm = "  provider: openai\n  model: fake\n  api_key: k\n";
  if (!model_url.empty()) llm += "  base_url: " + model_url + "\n";
  write_file(dir / "project.yml", "name: bench\nllm:\n" + llm);
  write_file(dir / "agents/looper.yml",
             "name: looper\nsystem_prompt: Read the note until told to stop.\n"
             "tools: [read_file]\nmax_iterations: 1000\n");
  write_file(dir / "pipelines/loop.yml",
             "name: loop\nsteps:\n  - id: work\n    agent: looper\n    task: Read note.txt\n");
  write_file(dir / "note.txt", "a short note the agent reads every turn\n");
  return dir;
}

// The scripted model: every request before the last turn asks for read_file, the last one
// answers. A plain loopback HTTP/1.1 server of its own, so each reply leaves in one write with
// TCP_NODELAY set (a reply split over two writes waits for the client's delayed ACK, which would
// be counted against the engine). The time from a request's last byte read to its reply
// written is summed so it can be taken off the run's wall time.
struct ModelServer {
  ModelServer() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    acceptor = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~ModelServer() {
    acceptor.request_stop();
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    acceptor.join();
    std::lock_guard lock(mutex);
    for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
    connections_done.clear();
  }

  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      connections.push_back(fd);
      connections_done.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The length a request head declares; 0 without one.
  static std::size_t content_length(std::string_view head) {
    for (const std::string_view name : {"Content-Length:", "content-length:"}) {
      if (const auto at = head.find(name); at != std::string_view::npos)
        return std::stoul(std::string(head.substr(at + name.size(), 24)));
    }
    return 0;
  }

  // One connection: requests one after another until the client closes it. Only the head is
  // searched, once per request, and the body is received straight into the buffer: the
  // server's own cost per request grows with the body no faster than the copy the kernel
  // makes, so a growing turn cost is the engine's.
  void serve(int fd) {
    std::string buffer;
    std::size_t header_end = std::string::npos;
    std::size_t request_end = 0;
    std::size_t received = 0;
    for (;;) {
      if (header_end == std::string::npos) {
        header_end = std::string_view(buffer.data(), received).find("\r\n\r\n");
        if (header_end != std::string::npos)
          request_end =
              header_end + 4 + content_length(std::string_view(buffer.data(), header_end));
      }
      if (header_end != std::string::npos) {
        if (received >= request_end) {
          // What follows the request (a pipelined one, never in this bench) moves to the front.
          std::memmove(buffer.data(), buffer.data() + request_end, received - request_end);
          received -= request_end;
          header_end = std::string::npos;
          const auto started = Clock::now();
          {
            std::lock_guard lock(mutex);
            arrivals.push_back(started);
          }
          const std::string body = answer();
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
          for (std::size_t sent = 0; sent < reply.size();) {
            const auto n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          const long long spent =
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
          server_ns += spent;
          {
            std::lock_guard lock(mutex);
            served_ns.push_back(spent);
          }
          continue;
        }
      }
      const std::size_t want = std::max<std::size_t>(
          65536, header_end == std::string::npos ? 0 : request_end - received);
      if (buffer.size() < received + want) buffer.resize(received + want);
      const auto n = ::recv(fd, buffer.data() + received, want, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  std::string answer() {
    const int turn = ++requests;
    nlohmann::json message = {{"role", "assistant"}};
    if (turn < turns) {
      message["content"] = nullptr;
      message["tool_calls"] = {
          {{"id", "call_" + std::to_string(turn)},
           {"type", "function"},
           {"function", {{"name", "read_file"}, {"arguments", R"({"path":"note.txt"})"}}}}};
    } else {
      message["content"] = "The note says what it said.";
    }
    nlohmann::json body = {
        {"id", "r"},
        {"object", "chat.completion"},
        {"model", "fake"},
        {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}}},
        {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 10}}}};
    return body.dump();
  }

  int listener = -1;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<int> connections;
  std::vector<std::jthread> connections_done;
  std::jthread acceptor;
  int turns = 0;
  std::atomic<int> requests{0};
  std::atomic<long long> server_ns{0};
  std::vector<Clock::time_point> arrivals;  // of every request, under `mutex`
  std::vector<long long> served_ns;         // each request's time in the server, under `mutex`
};

struct Bench {
  explicit Bench(const fs::path& dir) : root(make_project(dir)) {
    auto project = velk::config::load_project(root, [](std::string_view) {});
    if (!project) throw std::runtime_error(project.error().message());
    auto& rt = runtime;
    rt.project_root = root;
    rt.config = std::make_shared<const velk::config::Project>(std::move(*project));
    rt.store = velk::events::SqliteEventStore::open(root / "events.db").value();
    rt.bus = std::make_shared<velk::events::EventBus>(rt.store);
    rt.provider =
        velk::llm::create_provider(
            "openai", "http://127.0.0.1:" + std::to_string(model.port) + "/v1", "fake", "k")
            .value();
    rt.catalog =
        std::make_shared<const velk::tools::ToolCatalog>(velk::tools::builtin_tool_definitions());
    rt.shell_pool =
        std::make_shared<velk::runtime::ShellSessionPool>(velk::config::ShellConfig{}, rt.bus);
    auto policy = std::make_shared<const velk::policy::PolicyEngine>(rt.config->config.policy);
    rt.contracts = std::make_shared<const velk::zuve::BoundaryContracts>(
        rt.config->config.contracts.file_write, policy);
    rt.orchestrator = std::make_shared<const velk::zuve::Orchestrator>(
        velk::zuve::Orchestrator{rt.contracts, rt.bus});
    rt.executor =
        std::make_shared<velk::runtime::DefaultActionExecutor>(rt.catalog, rt.shell_pool, nullptr);
  }

  fs::path root;
  ModelServer model;
  velk::runtime::Runtime runtime;
};

// Raw commits of an event-sized row into the store's own table (its schema, so the same
// columns and indexes and as many pages touched): BEGIN IMMEDIATE, INSERT, COMMIT, on a file of
// its own beside the store (WAL, default synchronous). Each row has a cause, as a turn's events
// have. The disk's flush time drifts while a run goes on, so the benchmark takes rounds of these
// between its runs and averages them all.
class RawCommits {
 public:
  explicit RawCommits(const fs::path& dir) {
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(dir / ("raw.db" + std::string(suffix)));
    if (sqlite3_open((dir / "raw.db").string().c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("open raw.db");
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db_, velk::events::kSchemaSql, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_,
                     "ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT '';"
                     "ALTER TABLE events ADD COLUMN hash TEXT NOT NULL DEFAULT '';",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(
            db_,
            "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
            "correlation_id, causation_id, source, hash, prev_hash) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            -1, &insert_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("raw.db: ") + sqlite3_errmsg(db_));
  }
  RawCommits(const RawCommits&) = delete;
  RawCommits& operator=(const RawCommits&) = delete;
  ~RawCommits() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  void take(int rounds) {
    const std::string data(400, 'd');
    const std::string hash(64, 'h');
    const std::string correlation = velk::util::Uuid::new_v4().to_string();
    std::vector<std::string> ids;
    std::vector<std::string> causes;
    for (int i = 0; i < rounds; ++i) {
      ids.push_back(velk::util::Uuid::new_v4().to_string());
      causes.push_back(velk::util::Uuid::new_v4().to_string());
    }
    const auto started = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_text(insert_, 1, ids[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 2, "pipeline-loop-0000:step:work", -1, SQLITE_STATIC);
      sqlite3_bind_int(insert_, 3, ++sequence_);
      sqlite3_bind_text(insert_, 4, "2026-01-01T00:00:00.000000+00:00", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 5, "tool_call_completed", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 6, data.c_str(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert_, 7, correlation.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 8, causes[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 9, "engine", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 10, hash.c_str(), static_cast<int>(hash.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert_, 11, hash.c_str(), static_cast<int>(hash.size()), SQLITE_STATIC);
      sqlite3_step(insert_);
      sqlite3_reset(insert_);
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    total_us_ += std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    taken_ += rounds;
  }
  double mean_us() const { return total_us_ / taken_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  int sequence_ = 0;
  double total_us_ = 0;
  int taken_ = 0;
};

// The store file's size with its log folded in (a checkpoint from a second connection).
std::uintmax_t store_bytes(const fs::path& root) {
  sqlite3* db = nullptr;
  sqlite3_open((root / "events.db").string().c_str(), &db);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return fs::file_size(root / "events.db");
}

std::uint64_t stored_events(velk::events::EventStore& store) {
  return store.max_global_id().value();
}

void BM_ToolLoop(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  const auto dir = bench_root() / ("turns-" + std::to_string(turns));
  fs::remove_all(dir);
  Bench bench(dir);
  bench.model.turns = turns;
  RawCommits raw(dir);

  // One run first, so the tables exist and the size figures count only runs.
  auto warm = velk::handlers::run_pipeline(bench.runtime,
                                           velk::handlers::RunPipelineRequest::create("loop", {}),
                                           velk::handlers::silent_progress());
  if (!warm || !warm->success) {
    state.SkipWithError(warm ? "warm-up run did not finish" : warm.error().c_str());
    return;
  }
  const auto bytes_before = store_bytes(bench.root);
  const auto events_before = stored_events(*bench.runtime.store);

  double wall_ns = 0;
  long long server_ns = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    raw.take(40);
    state.ResumeTiming();
    bench.model.requests = 0;
    const long long server_before = bench.model.server_ns.load();
    const auto started = Clock::now();
    auto result = velk::handlers::run_pipeline(
        bench.runtime, velk::handlers::RunPipelineRequest::create("loop", {}),
        velk::handlers::silent_progress());
    wall_ns += std::chrono::duration<double, std::nano>(Clock::now() - started).count();
    server_ns += bench.model.server_ns.load() - server_before;
    if (!result ||
        result->step_results.at("work").iterations != static_cast<std::uint64_t>(turns)) {
      const std::string why =
          result ? "run did not take the scripted turns: " + result->step_results.at("work").output
                 : result.error();
      state.SkipWithError(why.c_str());
      return;
    }
    ++runs;
  }
  raw.take(40);
  const double commit_us = raw.mean_us();
  const double per_turn = static_cast<double>(runs) * turns;
  const double events_per_turn =
      static_cast<double>(stored_events(*bench.runtime.store) - events_before) / per_turn;
  const double engine_us = (wall_ns - static_cast<double>(server_ns)) / 1000.0 / per_turn;
  const double floor_us = events_per_turn * commit_us;
  state.counters["wall_us"] = wall_ns / 1000.0 / per_turn;
  state.counters["server_us"] = static_cast<double>(server_ns) / 1000.0 / per_turn;
  state.counters["engine_us"] = engine_us;
  state.counters["events"] = events_per_turn;
  state.counters["commit_us"] = commit_us;
  state.counters["floor_us"] = floor_us;
  state.counters["ratio"] = engine_us / floor_us;
  state.counters["bytes_run"] =
      static_cast<double>(store_bytes(bench.root) - bytes_before) / static_cast<double>(runs);
  fs::remove_all(dir);
}

BENCHMARK(BM_ToolLoop)
    ->Arg(20)
    ->Arg(80)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(velk::bench::sized(5, 1));

void BM_TurnCostOver1000Turns(benchmark::State& state) {
  const int kTurns = velk::bench::sized(1000, 100);
  const auto dir = bench_root() / "turn-cost";
  fs::remove_all(dir);
  Bench bench(dir);
  bench.model.turns = kTurns;
  double first = 0;
  double last = 0;
  double first_median = 0;
  double last_median = 0;
  for (auto _ : state) {
    bench.model.requests = 0;
    {
      std::lock_guard lock(bench.model.mutex);
      bench.model.arrivals.clear();
    }
    auto result = velk::handlers::run_pipeline(
        bench.runtime, velk::handlers::RunPipelineRequest::create("loop", {}),
        velk::handlers::silent_progress());
    if (!result ||
        result->step_results.at("work").iterations != static_cast<std::uint64_t>(kTurns)) {
      state.SkipWithError(result ? "run did not take the scripted turns" : result.error().c_str());
      return;
    }
    std::lock_guard lock(bench.model.mutex);
    const auto& at = bench.model.arrivals;
    // Turn k (from 1) lasts from request k to request k + 1.
    auto mean_us = [&](int from, int to) {
      return std::chrono::duration<double, std::micro>(at[to] - at[from - 1]).count() /
             (to - from + 1);
    };
    // The median of the same turns: a shared disk that stalls a few commits moves the mean
    // of a hundred turns, not their median.
    auto median_us = [&](int from, int to) {
      std::vector<double> turns;
      for (int k = from; k <= to; ++k)
        turns.push_back(std::chrono::duration<double, std::micro>(at[k] - at[k - 1]).count());
      std::nth_element(turns.begin(), turns.begin() + turns.size() / 2, turns.end());
      return turns[turns.size() / 2];
    };
    first = mean_us(1, kTurns / 10);
    last = mean_us(kTurns - kTurns / 10, kTurns - 1);
    first_median = median_us(1, kTurns / 10);
    last_median = median_us(kTurns - kTurns / 10, kTurns - 1);
  }
  state.counters["first100_us"] = first;
  state.counters["last100_us"] = last;
  state.counters["growth"] = last / first;
  state.counters["first100_median_us"] = first_median;
  state.counters["last100_median_us"] = last_median;
  state.counters["growth_median"] = last_median / first_median;
  fs::remove_all(dir);
}
BENCHMARK(BM_TurnCostOver1000Turns)->Unit(benchmark::kMillisecond)->Iterations(1);

// `velk run <pipeline>` in `dir`, as the installed launcher runs it, with the extension module
// of the tree this benchmark was built in; its output goes to a file. The CPU time (user and
// system, every thread) the command took, when it succeeded.
std::optional<std::chrono::microseconds> velk_run(const fs::path& dir,
                                                  const std::string& pipeline) {
  const fs::path build = fs::canonical("/proc/self/exe").parent_path();
  const std::string path = "PYTHONPATH=" + build.string() + ":" VELK_SOURCE_DIR "/python";
  std::vector<std::string> env_text = {path, "NO_PROXY=127.0.0.1,localhost",
                                       "no_proxy=127.0.0.1,localhost", "HOME=" + dir.string(),
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<std::string> args_text = {"/usr/bin/python3", "-m", "velk", "run", pipeline};
  std::vector<char*> args;
  for (auto& arg : args_text) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = (dir / "run.log").string();
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &files, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

void BM_VelkRun1000Turns(benchmark::State& state) {
  const int kTurns = velk::bench::sized(1000, 100);
  const auto dir = bench_root() / "velk-run";
  fs::remove_all(dir);
  ModelServer model;
  model.turns = kTurns;
  make_project(dir, "http://127.0.0.1:" + std::to_string(model.port) + "/v1");
  RawCommits raw(dir);
  double engine_us = 0;
  double first = 0;
  double last = 0;
  double events_per_turn = 0;
  double cpu_us = 0;
  for (auto _ : state) {
    raw.take(40);
    model.requests = 0;
    {
      std::lock_guard lock(model.mutex);
      model.arrivals.clear();
      model.served_ns.clear();
    }
    fs::remove_all(dir / ".velk");
    auto cpu = velk_run(dir, "loop");
    if (!cpu) {
      state.SkipWithError("velk run failed: see run.log in the bench folder");
      return;
    }
    cpu_us = static_cast<double>(cpu->count()) / kTurns;
    raw.take(40);
    std::lock_guard lock(model.mutex);
    const auto& at = model.arrivals;
    const auto& served = model.served_ns;
    if (static_cast<int>(at.size()) != kTurns) {
      state.SkipWithError("velk run did not take the scripted turns");
      return;
    }
    // Turn k (from 1) lasts from request k to request k + 1; the server's part of it is its
    // time answering request k. What is left is velk's: its own work, the store and HTTP.
    auto share_us = [&](int from, int to) {
      double ns = std::chrono::duration<double, std::nano>(at[to] - at[from - 1]).count();
      for (int k = from; k <= to; ++k) ns -= static_cast<double>(served[k - 1]);
      return ns / 1000.0 / (to - from + 1);
    };
    engine_us = share_us(1, kTurns - 1);
    first = share_us(1, kTurns / 10);
    last = share_us(kTurns - kTurns / 10, kTurns - 1);
    auto store = velk::events::SqliteEventStore::open(dir / ".velk" / "events.db").value();
    events_per_turn = static_cast<double>(stored_events(*store)) / kTurns;
  }
  const double commit_us = raw.mean_us();
  state.counters["engine_us"] = engine_us;
  state.counters["events"] = events_per_turn;
  state.counters["commit_us"] = commit_us;
  state.counters["floor_us"] = events_per_turn * commit_us;
  state.counters["ratio"] = engine_us / (events_per_turn * commit_us);
  state.counters["first100_us"] = first;
  state.counters["last100_us"] = last;
  state.counters["growth"] = last / first;
  // The command's CPU time over its turns, its start and stop included: what of engine_us is
  // work rather than waiting for the disk.
  state.counters["cpu_us"] = cpu_us;
  fs::remove_all(dir);
}
BENCHMARK(BM_VelkRun1000Turns)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
