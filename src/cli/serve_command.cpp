#include "cli/serve_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/approval_startup.hpp"
#include "cli/serve_signals.hpp"
#include "cli/store_location.hpp"
#include "connectors/registry.hpp"
#include "assembly/builder.hpp"
#include "assembly/event_router.hpp"
#include "assembly/run_gate.hpp"
#include "assembly/run_recovery.hpp"
#include "connectors/request_ledger.hpp"
#include "events/store/watcher.hpp"
#include "util/file_lock.hpp"
#include "util/url_mask.hpp"

namespace velk::cli {
namespace {

// The file beside a store that one server at a time holds locked.
std::filesystem::path serve_lock_path(const std::filesystem::path& store) {
  std::filesystem::path path = store;
  path += ".serve.lock";
  return path;
}

// One server per store: a second would run every request again. The lock goes with the
// process however it ends, so a killed server never blocks the next one. Only a store file
// is locked (its folder is made first); none for another backend.
std::expected<std::optional<util::FileLock>, std::string> lock_served_store(
    const events::StoreBackend& backend) {
  const auto* sqlite = std::get_if<events::SqliteBackend>(&backend);
  if (sqlite == nullptr) return std::nullopt;
  if (auto created = assembly::create_store_directory(backend); !created)
    return std::unexpected(std::move(created.error()));
  const std::filesystem::path lock_path = serve_lock_path(sqlite->path);
  auto locked = util::FileLock::try_acquire(lock_path);
  if (!locked) {
    const util::FileLockError& refused = locked.error();
    if (!refused.held)
      return std::unexpected(
          fmt::format("failed to lock {}: {}", lock_path.string(), refused.message));
    return std::unexpected(fmt::format(
        "another velk serve ({}) is already serving the store {}",
        refused.holder ? fmt::format("pid {}", *refused.holder) : std::string("pid unknown"),
        sqlite->path.string()));
  }
  return std::optional<util::FileLock>(std::move(*locked));
}

// The store and the bus come before the runtime, and the router listens on the bus before the
// build starts any connector: a request published at start-up is not lost. The router keeps
// every request for the served pipeline, however far behind it falls: a caller that was
// answered always gets its run. What an earlier server left open is read once the router
// listens, and the watcher starts where the store ended before that read, so a request another
// process appends meanwhile is not missed either (the router runs each id once).
struct ServedStore {
  std::shared_ptr<assembly::RunGateStore> store;
  std::shared_ptr<events::EventBus> bus;
  events::Subscription requests;
  std::optional<std::uint64_t> watch_after;
  assembly::OpenRuns open;
};

std::expected<ServedStore, std::string> open_served_store(
    const events::StoreBackend& backend, const std::optional<std::string>& target) {
  auto opened = events::open_store(backend);
  if (!opened) return std::unexpected(store_open_failure(opened.error()));
  auto gate = std::make_shared<assembly::RunGateStore>(std::move(*opened));
  auto bus = std::make_shared<events::EventBus>(gate);
  events::Subscription requests = bus->subscribe_matching([target](const events::Event& e) {
    return assembly::accept_pipeline_request(e, target).has_value();
  });
  std::optional<std::uint64_t> watch_after;
  if (auto end = gate->max_global_id()) watch_after = *end;
  auto open = assembly::find_open_runs(*gate, target);
  if (!open) return std::unexpected(std::move(open.error()));
  return ServedStore{.store = std::move(gate),
                     .bus = std::move(bus),
                     .requests = std::move(requests),
                     .watch_after = watch_after,
                     .open = std::move(*open)};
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
  for (const std::string& line : assembly::mcp_start_warnings(**built, pipeline))
    config::warn_on_stderr(line);
  return std::move(*built);
}

// What remains of the stop budget until `deadline`; nothing once it has passed.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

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

void print_line(std::FILE* out, const std::string& line) {
  put(out, line);
  std::fflush(out);
}

// Prints the banner and routes every request for the served pipeline until the service is
// stopped (a signal, when handled, or `options.stop`). Then everything stops at once within
// one budget: the watcher first (nothing new comes in), then the runs are cancelled (a waiting
// request is recorded as cut short), then the input connectors, and the runs get what is left
// of the budget to record their ends; then the outputs (so they see those ends, given at least
// kOutputStopGrace), and the MCP servers last. Returns how many runs were left behind.
std::size_t serve_until_stopped(const std::shared_ptr<runtime::Runtime>& runtime,
                                ServedStore& served, assembly::RouterShares shares,
                                events::StoreWatcherHandle& watcher,
                                const std::optional<std::string>& target, const std::string& banner,
                                const ServeOptions& options) {
  std::FILE* out = options.console.out;
  std::stop_source service;
  std::stop_callback external(options.stop, [&service] { service.request_stop(); });
  std::optional<StopSignals> signals;
  if (options.handle_signals) {
    signals.emplace(service);
    // Without its own handling the service could not stop in order: it stops at once.
    if (!signals->installed()) service.request_stop();
  }
  if (!put(out, banner)) {
    // A closed standard output does not stop a service; it only loses its console lines.
  }
  std::fflush(out);

  assembly::EventRouter router(runtime, options.router, std::move(shares));
  if (std::size_t found = served.open.to_run.size() + served.open.cut_off.size(); found > 0)
    print_line(out, fmt::format("  -> {} request(s) left open by an earlier server: {} to run, {} "
                                "closed as cut off\n",
                                found, served.open.to_run.size(), served.open.cut_off.size()));
  router.recover(std::move(served.open));
  router.serve(
      served.requests, target, service.get_token(),
      [out](const assembly::RouterRequest& r) {
        print_line(out, fmt::format("  -> received PipelineRequested for '{}' (corr={}, "
                                    "stream={})\n",
                                    r.pipeline, r.correlation_id.to_string(), r.stream_id));
      },
      [out](const assembly::RouterRequest& r) {
        print_line(out, fmt::format("  -> ignored PipelineRequested for '{}' (corr={}, stream={}): "
                                    "its correlation id is already on record\n",
                                    r.pipeline, r.correlation_id.to_string(), r.stream_id));
      });
  if (service.stop_requested()) {
    put(out, "\nshutting down\u2026\n");
    std::fflush(out);
  }

  const auto deadline = std::chrono::steady_clock::now() + kServeStopBudget;
  watcher.stop();
  router.cancel();
  runtime::shutdown_plugin_handles(*runtime, runtime::PluginSide::inputs, time_left(deadline));
  const std::size_t left = router.stop(deadline);
  if (left > 0) {
    std::fprintf(stderr, "velk serve: %zu run(s) did not stop within %llds; left behind\n", left,
                 static_cast<long long>(kServeStopBudget.count()));
  }
  // The outputs stop after the runs' ends are recorded, so those ends reach them too; what they
  // still hold is written or recorded as stopped within a short grace of its own.
  runtime::shutdown_plugin_handles(*runtime, runtime::PluginSide::outputs,
                                   std::max(time_left(deadline), kOutputStopGrace));
  runtime::shutdown_mcp_registry(*runtime);
  return left;
}

}  // namespace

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

std::string serve_banner(const std::string& pipeline, const events::StoreBackend& store,
                         std::uint64_t poll_interval_ms) {
  return fmt::format(
      "velk serve: listening for PipelineRequested events targeting '{}'\n  store: {}\n  poll:  "
      "{}ms\n  press Ctrl+C to stop\n",
      pipeline, serve_store_display(store), poll_interval_ms);
}

CommandOutcome cmd_serve(config::Project project, const std::string& pipeline,
                         const std::filesystem::path& root,
                         const std::optional<std::string>& approval,
                         const std::optional<std::string>& callback_url,
                         std::uint64_t poll_interval_ms, const ServeOptions& options) {
  std::optional<std::string> channel = default_approval_channel(approval, project.config);
  const config::ProjectConfig config = project.config;
  // The service opens the store itself, so the setting is settled first; nothing has started
  // when it fails.
  auto backend = resolve_store_path(root, project.config);
  if (!backend) return std::unexpected(backend.error());
  auto serving = lock_served_store(*backend);
  if (!serving) return std::unexpected(std::move(serving.error()));
  const std::optional<std::string> target = pipeline;
  auto served = open_served_store(*backend, target);
  if (!served) return std::unexpected(std::move(served.error()));

  auto backlog = std::make_shared<connectors::RunBacklog>(pipeline, options.router.queue_limit);
  // Seeded before any input starts: a caller's retry that arrives with the banner is known.
  auto ledger = std::make_shared<connectors::RequestLedger>();
  for (const util::Uuid& id : served->open.recorded) ledger->claim(id);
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
  const std::size_t left = serve_until_stopped(
      *runtime, *served,
      assembly::RouterShares{
          .backlog = std::move(backlog), .gate = served->store, .ledger = ledger},
      watcher, target, serve_banner(pipeline, *backend, poll_interval_ms), options);
  stop_approval_channels(*channels);
  // A run left behind still holds threads inside libraries that the process's normal exit tears
  // down (the crypto library's cleanup, static destructors): the process ends here instead,
  // with everything of its own already stopped and its record complete.
  if (left > 0 && options.end_process_when_left_behind) end_process(0);
  return {};
}

}  // namespace velk::cli
