#include "cli/serve_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli/approval_startup.hpp"
#include "cli/serve_lock.hpp"
#include "cli/serve_signals.hpp"
#include "cli/store_location.hpp"
#include "config/connector_config.hpp"
#include "connectors/registry.hpp"
#include "assembly/builder.hpp"
#include "assembly/event_router.hpp"
#include "assembly/run_gate.hpp"
#include "assembly/run_recovery.hpp"
#include "connectors/cursor_store.hpp"
#include "connectors/request_ledger.hpp"
#include "events/store/watcher.hpp"
#include "util/stdout_share.hpp"
#include "util/terminal_text.hpp"
#include "util/url_mask.hpp"

namespace velk::cli {
namespace {

// The store and the bus come before the runtime, and the router listens on the bus before the
// build starts any connector: a request published at start-up is not lost. The router keeps
// every request for the served pipeline, however far behind it falls: a caller that was
// answered always gets its run. What an earlier server left open is read once the router
// listens, and the watcher starts where the store ended before that read, so a request another
// process appends meanwhile is not missed either (the router runs each id once).
// Start-up reads only the requests above the open mark, when the project keeps one and it
// belongs to this store; the mark then moves to below the lowest request still open.
struct ServedStore {
  std::shared_ptr<assembly::RunGateStore> store;
  std::shared_ptr<events::EventBus> bus;
  events::Subscription requests;
  std::optional<std::uint64_t> watch_after;
  assembly::OpenRuns open;
  std::shared_ptr<connectors::CursorStore> marks;  // null: no mark is kept
  std::uint64_t settled = 0;                       // what the start's read settled
};

// Keeps the mark; a mark that cannot be kept only costs the next start a longer read.
void keep_open_mark(const ServedStore& served, const std::string& pipeline, std::uint64_t settled) {
  if (!served.marks) return;
  if (auto kept = assembly::save_open_mark(*served.marks, *served.store, pipeline, settled); !kept)
    config::warn_on_stderr(kept.error());
}

std::expected<ServedStore, std::string> open_served_store(const events::StoreBackend& backend,
                                                          const std::filesystem::path& root,
                                                          const std::string& pipeline) {
  const std::optional<std::string> target = pipeline;
  auto opened = events::open_store(backend);
  if (!opened) return std::unexpected(store_open_failure(opened.error()));
  auto gate = std::make_shared<assembly::RunGateStore>(std::move(*opened));
  auto bus = std::make_shared<events::EventBus>(gate);
  events::Subscription requests = bus->subscribe_matching([target](const events::Event& e) {
    return assembly::accept_pipeline_request(e, target).has_value();
  });
  std::optional<std::uint64_t> watch_after;
  if (auto end = gate->max_global_id()) watch_after = *end;
  // The cursor store is only a shortcut here: without one, the whole store is read (the
  // connectors report their own failure to open it).
  std::shared_ptr<connectors::CursorStore> marks;
  if (std::holds_alternative<events::SqliteBackend>(backend))
    if (auto opened_marks = connectors::open_cursor_store(backend, root))
      marks = std::move(*opened_marks);
  std::uint64_t after = 0;
  if (marks) {
    auto bound = assembly::open_mark_bound(*marks, *gate, pipeline);
    if (!bound) return std::unexpected(std::move(bound.error()));
    after = *bound;
  }
  auto open = assembly::find_open_runs(*gate, target, after);
  if (!open) return std::unexpected(std::move(open.error()));
  const std::uint64_t settled = open->settled;
  ServedStore served{.store = std::move(gate),
                     .bus = std::move(bus),
                     .requests = std::move(requests),
                     .watch_after = watch_after,
                     .open = std::move(*open),
                     .marks = std::move(marks),
                     .settled = settled};
  keep_open_mark(served, pipeline, settled);
  return served;
}

// After the router's stop the runs of this session are settled: reads above the start's mark
// again (only what this session saw appended) and moves the mark, so the next start after a
// clean stop reads almost nothing.
void move_open_mark(const ServedStore& served, const std::string& pipeline) {
  if (!served.marks) return;
  auto open = assembly::find_open_runs(*served.store, pipeline, served.settled);
  if (!open) {
    config::warn_on_stderr(open.error());
    return;
  }
  keep_open_mark(served, pipeline, open->settled);
}

// The runtime over the served store and bus: MCP servers, tools, connectors and outputs. The
// MCP start-up warnings go to standard error.
std::expected<std::shared_ptr<runtime::Runtime>, std::string> build_served_runtime(
    config::Project project, const std::filesystem::path& root, std::optional<std::string> channel,
    std::uint64_t poll_interval_ms, const ServedStore& served,
    std::shared_ptr<const connectors::RunBacklog> backlog,
    std::shared_ptr<connectors::RequestLedger> ledger, const std::string& pipeline) {
  assembly::RuntimeBuilder builder;
  builder.project = std::move(project);
  builder.project_root = root;
  builder.approval_channel = std::move(channel);
  builder.watcher_settings = serve_watcher_settings(poll_interval_ms);
  builder.store = served.store;
  builder.bus = served.bus;
  builder.backlog = std::move(backlog);
  builder.ledger = std::move(ledger);
  builder.start_inputs = true;
  auto built = assembly::RuntimeBuilder::build_async(std::move(builder));
  if (!built) return std::unexpected(std::move(built.error()));
  // A server's reason for not starting is its own text.
  for (const std::string& line : assembly::mcp_start_warnings(**built, pipeline))
    config::warn_on_stderr(util::terminal_line(line));
  return std::move(*built);
}

// A webhook answers its caller once the request is on record, so one whose requests this
// service would never run (another pipeline: the lock on the store keeps any other service from
// running them) is refused before anything starts. One that names no pipeline records messages
// only, which a project may want (an inbox another process reads): it starts.
std::expected<void, std::string> check_served_webhooks(const config::ProjectConfig& config,
                                                       const std::string& pipeline) {
  auto text = [](const config::yaml::Node* node) -> std::optional<std::string> {
    if (node == nullptr || !node->is_scalar() || node->has_custom_tag()) return std::nullopt;
    return node->text;
  };
  for (const config::yaml::Node& entry : config.connectors) {
    if (!entry.is_mapping() || text(entry.find("type")) != "http_inbound") continue;
    const std::string name = text(entry.find("name")).value_or("http_inbound");
    const std::optional<std::string> requested = text(entry.find("pipeline"));
    if (!requested || requested == pipeline) continue;
    return std::unexpected(fmt::format(
        "connector '{}' (http_inbound) requests pipeline '{}', but this service serves '{}': its "
        "calls would be answered and never run",
        name, *requested, pipeline));
  }
  return {};
}

// What remains of the stop budget until `deadline`; nothing once it has passed.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The service's threads share a few malloc arenas. Left to itself the C library gives each of up
// to eight threads per core an arena of its own, so every run worker a burst started keeps the
// free memory of its own arena for the life of the process, several times what the service
// holds. Best effort: refused, it only costs memory.
void share_malloc_arenas() {
#if defined(__GLIBC__)
  (void)mallopt(M_ARENA_MAX, 4);
#endif
}

// How long the stop waits for the reader of standard output to take the service's last lines.
constexpr std::chrono::milliseconds kConsoleDrain{500};

// The watcher begins where the store ended when the service opened it (read before the banner):
// whatever another process appended since, or appends once the banner is up, is handed on.
events::StoreWatcherHandle watch_from(const runtime::Runtime& runtime,
                                      std::optional<std::uint64_t> start_after) {
  return events::StoreWatcher::spawn(
      runtime.store, runtime.bus,
      events::StoreWatcherOptions{.poll_interval = runtime.watcher.poll_interval,
                                  .batch_limit = runtime.watcher.batch_size,
                                  .max_catch_up_batches = runtime.watcher.max_full_batches,
                                  .start_after = start_after});
}

// A console line of the service. On the process's standard output it goes through the share,
// which never lets it wait for the reader nor land inside an open prompt; a test's stream takes it
// directly.
void print_line(std::FILE* out, std::string_view line) {
  if (out == stdout) {
    util::StdoutShare::process().write(line);
    return;
  }
  // Serve's lines show their outside texts escaped where they are composed (serve_request_line).
  put(out, util::TerminalText::vouched(std::string(line)));
  std::fflush(out);
}

// Prints the banner and routes every request for the served pipeline until the service is
// stopped (a signal, when handled, or `options.stop`). Then everything stops within one
// budget: the input connectors first (nothing new is accepted), then the watcher; the requests
// that never started are left for the next start and counted; the runs under way are cancelled
// and get what is left of the budget to record their ends; then the outputs (so they see those
// ends, given at least kOutputStopGrace), and the MCP servers last.
struct ServeEnd {
  std::size_t left_behind = 0;  // runs that did not stop in time
  std::size_t unrecorded = 0;   // run ends the store still refused at the stop
};
ServeEnd serve_until_stopped(const std::shared_ptr<runtime::Runtime>& runtime, ServedStore& served,
                             assembly::RouterShares shares, events::StoreWatcherHandle& watcher,
                             const std::optional<std::string>& target, const std::string& banner,
                             const ServeOptions& options) {
  std::FILE* out = options.console.out;
  std::stop_source service;
  std::stop_callback external(options.stop, [&service] { service.request_stop(); });
  std::optional<StopSignals> signals;
  if (options.handle_signals) {
    // The process stops once: the handlers stay until it exits, so that a signal repeated while
    // the last steps of the stop run (or after them) cannot end it with the signal's status.
    signals.emplace(service, SecondSignal::stop_again, AfterStop::keep_until_exit);
    // Without its own handling the service could not stop in order: it stops at once.
    if (!signals->installed()) service.request_stop();
  }
  // No console line may hold up dispatching, a run or the stop: an output nobody reads only
  // loses lines (a closed one too).
  if (out == stdout) util::StdoutShare::process().never_wait();
  print_line(out, banner);

  assembly::EventRouter router(runtime, options.router, std::move(shares));
  if (std::size_t found = served.open.to_run.size() + served.open.cut_off.size(); found > 0)
    print_line(out, fmt::format("  -> {} request(s) left open by an earlier server: {} to run, {} "
                                "closed as cut off\n",
                                found, served.open.to_run.size(), served.open.cut_off.size()));
  router.recover(std::move(served.open));
  router.serve(
      served.requests, target, service.get_token(),
      [out](const assembly::RouterRequest& r) {
        print_line(out, serve_request_line("received", r, ""));
      },
      [out](const assembly::RouterRequest& r) {
        print_line(out,
                   serve_request_line("ignored", r, ": its correlation id is already on record"));
      });
  if (service.stop_requested()) print_line(out, "\nshutting down\u2026\n");

  const auto deadline = std::chrono::steady_clock::now() + kServeStopBudget;
  // No waiting request starts from here on; then the inputs close, so nothing new is accepted,
  // and the watcher stops. What they recorded meanwhile, and what still waits, is left for the
  // next start, as a crash would leave it: a request that never started loses nothing.
  router.hold();
  runtime::shutdown_plugin_handles(*runtime, runtime::PluginSide::inputs, time_left(deadline));
  watcher.stop();
  while (auto event = served.requests.try_recv())
    if (auto request = assembly::accept_pipeline_request(**event, target))
      router.dispatch(std::move(*request));
  router.cancel();
  const std::size_t left = router.stop(deadline);
  if (std::size_t waiting = router.left_for_next_start(); waiting > 0)
    print_line(out, fmt::format("  -> {} request(s) that never started are left for the next "
                                "start\n",
                                waiting));
  if (left > 0) {
    std::fprintf(stderr, "velk serve: %zu run(s) did not stop within %llds; left behind\n", left,
                 static_cast<long long>(kServeStopBudget.count()));
  }
  // The outputs stop after the runs' ends are recorded, so those ends reach them too; what they
  // still hold is written or recorded as stopped within a short grace of its own.
  runtime::shutdown_plugin_handles(*runtime, runtime::PluginSide::outputs,
                                   std::max(time_left(deadline), kOutputStopGrace));
  runtime::shutdown_mcp_registry(*runtime);
  // The last lines get a moment to reach a slow reader; one that reads nothing loses them.
  if (out == stdout) util::StdoutShare::process().drain(kConsoleDrain);
  return ServeEnd{.left_behind = left, .unrecorded = router.unrecorded()};
}

}  // namespace

std::string serve_request_line(std::string_view verb, const assembly::RouterRequest& request,
                               std::string_view tail) {
  // The stream id is the caller's choice (a webhook's JSON, another process's event).
  return fmt::format("  -> {} PipelineRequested for '{}' (corr={}, stream={}){}\n", verb,
                     util::terminal_line(request.pipeline), request.correlation_id.to_string(),
                     util::terminal_line(request.stream_id), tail);
}

runtime::StoreWatcherSettings serve_watcher_settings(std::uint64_t poll_interval_ms) {
  runtime::StoreWatcherSettings settings;
  constexpr std::uint64_t limit =
      static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2);
  settings.poll_interval =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(poll_interval_ms, limit)));
  return settings;
}

std::string serve_store_display(const events::StoreBackend& store) {
  if (const auto* sqlite = std::get_if<events::SqliteBackend>(&store)) return sqlite->path.string();
  return util::mask_url_password(std::get<events::PostgresBackend>(store).url);
}

namespace {

std::optional<std::string> scalar_text(const config::yaml::Node* node) {
  if (node == nullptr || !node->is_scalar() || node->has_custom_tag()) return std::nullopt;
  return node->text;
}

// What one started input listens on or reads, as its banner line says it.
std::string input_source(std::string_view type, const config::yaml::Node& entry) {
  if (type == "http_inbound") {
    auto hook = config::HttpInboundConfig::from_value(entry);
    if (!hook) return "a webhook";
    const std::string host =
        hook->host.find(':') != std::string::npos ? "[" + hook->host + "]" : hook->host;
    return fmt::format("webhook on http://{}:{}{}", host, hook->port, hook->path);
  }
  if (type == "cron") {
    auto cron = config::CronConfig::from_value(entry);
    if (!cron) return "a timer";
    if (cron->every_secs) return fmt::format("timer every {}s", *cron->every_secs);
    if (cron->at) return fmt::format("timer daily at {}", *cron->at);
    return "a timer";
  }
  if (type == "file_read") {
    auto file = config::FileReadConfig::from_value(entry);
    return file ? fmt::format("file {}", file->path) : std::string("a file");
  }
  if (type == "stdin") return "standard input";
  if (type == "http_poll") {
    auto poll = config::HttpPollConfig::from_value(entry);
    if (!poll) return "a polled address";
    return fmt::format("polling {} every {}s", util::mask_url_password(poll->url),
                       poll->interval_secs);
  }
  return std::string(type);
}

}  // namespace

std::vector<std::string> serve_input_lines(const config::ProjectConfig& config) {
  std::vector<std::string> lines;
  for (const config::yaml::Node& entry : config.connectors) {
    if (!entry.is_mapping()) continue;
    const std::optional<std::string> type = scalar_text(entry.find("type"));
    if (!type) continue;
    const std::string name = scalar_text(entry.find("name")).value_or(*type);
    // Without a pipeline an input records what it takes and asks for no run.
    const std::string_view only =
        entry.find("pipeline") == nullptr ? " (records messages only: it names no pipeline)" : "";
    lines.push_back(fmt::format("  input: {} '{}': {}{}\n", *type, util::terminal_line(name),
                                util::terminal_line(input_source(*type, entry)), only));
  }
  return lines;
}

std::string serve_banner(const std::string& pipeline, const events::StoreBackend& store,
                         std::uint64_t poll_interval_ms, const std::vector<std::string>& inputs) {
  std::string banner = fmt::format(
      "velk serve: listening for PipelineRequested events targeting '{}'\n  store: {}\n  poll:  "
      "{}ms\n",
      pipeline, serve_store_display(store), poll_interval_ms);
  for (const std::string& line : inputs) banner += line;
  banner += "  press Ctrl+C to stop\n";
  return banner;
}

CommandOutcome cmd_serve(config::Project project, const std::string& pipeline,
                         const std::filesystem::path& root,
                         const std::optional<std::string>& approval,
                         const std::optional<std::string>& callback_url,
                         std::uint64_t poll_interval_ms, const ServeOptions& options) {
  share_malloc_arenas();
  std::optional<std::string> channel = default_approval_channel(approval, project.config);
  const config::ProjectConfig config = project.config;
  if (auto checked = check_served_webhooks(config, pipeline); !checked)
    return std::unexpected(std::move(checked.error()));
  // The service opens the store itself, so the setting is settled first; nothing has started
  // when it fails.
  auto backend = resolve_store_path(root, project.config);
  if (!backend) return std::unexpected(backend.error());
  auto serving = lock_served_store(*backend);
  if (!serving) return std::unexpected(std::move(serving.error()));
  const std::optional<std::string> target = pipeline;
  auto served = open_served_store(*backend, root, pipeline);
  if (!served) return std::unexpected(std::move(served.error()));

  auto backlog = std::make_shared<connectors::RunBacklog>(pipeline, options.router.queue_limit);
  // Looks ids up in the store: a caller's retry that arrives with the banner is known.
  auto ledger = std::make_shared<connectors::RequestLedger>(served->store);
  auto runtime = build_served_runtime(std::move(project), root, std::move(channel),
                                      poll_interval_ms, *served, backlog, ledger, pipeline);
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  auto channels = start_approval_channels(config, (*runtime)->bus, approval, callback_url);
  if (!channels) {
    runtime::shutdown_plugin_handles(**runtime, kServeStopBudget);
    runtime::shutdown_mcp_registry(**runtime);
    return std::unexpected(channels.error());
  }

  events::StoreWatcherHandle watcher = watch_from(**runtime, served->watch_after);
  const ServeEnd end = serve_until_stopped(
      *runtime, *served,
      assembly::RouterShares{.backlog = std::move(backlog), .gate = served->store}, watcher, target,
      serve_banner(pipeline, *backend, poll_interval_ms, serve_input_lines(config)), options);
  move_open_mark(*served, pipeline);
  stop_approval_channels(*channels);
  // A run left behind still holds threads inside libraries that the process's normal exit tears
  // down (the crypto library's cleanup, static destructors): the process ends here instead,
  // with everything of its own already stopped and its record complete.
  // Run ends that are not on record are work the service could not finish: the stop is no
  // success, though the next start closes them.
  const std::optional<std::string> failure =
      end.unrecorded == 0 ? std::nullopt
                          : std::optional<std::string>(fmt::format(
                                "stopped with the end of {} run(s) not recorded", end.unrecorded));
  if (end.left_behind > 0 && options.end_process_when_left_behind) {
    if (failure) std::fprintf(stderr, "error: %s\n", failure->c_str());
    end_process(failure ? 1 : 0);
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace velk::cli
