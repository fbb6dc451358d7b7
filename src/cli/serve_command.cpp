#include "cli/serve_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/approval_startup.hpp"
#include "cli/serve_signals.hpp"
#include "cli/store_location.hpp"
#include "connectors/registry.hpp"
#include "events/store/watcher.hpp"
#include "assembly/builder.hpp"
#include "assembly/event_router.hpp"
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
  std::FILE* out = options.console.out;
  std::optional<std::string> channel = default_approval_channel(approval, project.config);
  config::ProjectConfig config = project.config;
  // The service opens the store itself (below), so the setting is settled first; nothing has
  // started when it fails.
  auto backend = resolve_store_path(root);
  if (!backend) return std::unexpected(backend.error());

  // The store and the bus come first so that the router can listen before the build starts
  // any connector: a request published at start-up is not lost.
  std::shared_ptr<events::EventStore> store;
  // One server per store: a second would run every request again. The lock goes with the
  // process however it ends, so a killed server never blocks the next one.
  std::optional<util::FileLock> serving;
  if (const auto* sqlite = std::get_if<events::SqliteBackend>(&*backend)) {
    std::error_code error;
    std::filesystem::path directory = sqlite->path.parent_path();
    if (!directory.empty()) std::filesystem::create_directories(directory, error);
    if (error) {
      return std::unexpected(fmt::format("failed to create store directory {}: {}",
                                         directory.string(), error.message()));
    }
    auto locked = util::FileLock::try_acquire(serve_lock_path(sqlite->path));
    if (!locked) {
      const util::FileLockError& refused = locked.error();
      if (!refused.held)
        return std::unexpected(fmt::format(
            "failed to lock {}: {}", serve_lock_path(sqlite->path).string(), refused.message));
      return std::unexpected(fmt::format(
          "another velk serve ({}) is already serving the store {}",
          refused.holder ? fmt::format("pid {}", *refused.holder) : std::string("pid unknown"),
          sqlite->path.string()));
    }
    serving.emplace(std::move(*locked));
  }
  auto opened = events::open_store_async(*backend);
  if (!opened) return std::unexpected("failed to open event store: " + opened.error().to_string());
  store = std::move(*opened);
  auto bus = std::make_shared<events::EventBus>(store);
  // The router keeps every request for the served pipeline, however far behind it falls: a
  // caller that was answered always gets its run.
  const std::optional<std::string> target = pipeline;
  events::Subscription requests = bus->subscribe_matching([target](const events::Event& e) {
    return assembly::accept_pipeline_request(e, target).has_value();
  });

  auto backlog = std::make_shared<connectors::RunBacklog>(pipeline, options.router.queue_limit);
  assembly::RuntimeBuilder builder;
  builder.project = std::move(project);
  builder.project_root = root;
  builder.approval_channel = channel;
  builder.watcher_settings = serve_watcher_settings(poll_interval_ms);
  builder.store = store;
  builder.bus = bus;
  builder.backlog = backlog;
  auto built = assembly::RuntimeBuilder::build_async(std::move(builder));
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<runtime::Runtime> runtime = std::move(*built);
  for (const std::string& line : assembly::mcp_start_warnings(*runtime, pipeline))
    config::warn_on_stderr(line);

  auto stop_plugins = [&](std::chrono::steady_clock::time_point deadline) {
    std::vector<connectors::ConnectorHandle> handles;
    {
      std::lock_guard lock(runtime->plugin_handles->mutex);
      handles = std::move(runtime->plugin_handles->handles);
      runtime->plugin_handles->handles.clear();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    connectors::stop_handles(handles, std::max(left, std::chrono::milliseconds(0)));
  };

  auto channels = start_approval_channels(config, runtime->bus, approval, callback_url);
  if (!channels) {
    stop_plugins(std::chrono::steady_clock::now() + kServeStopBudget);
    runtime::shutdown_mcp_registry(*runtime);
    return std::unexpected(channels.error());
  }

  // The watcher begins where the store ends now, before the banner: whatever another process
  // appends once the banner is up is handed on.
  std::optional<std::uint64_t> start_after;
  if (auto end = runtime->store->max_global_id()) start_after = *end;
  events::StoreWatcherHandle watcher = events::StoreWatcher::spawn(
      runtime->store, runtime->bus,
      events::StoreWatcherOptions{.poll_interval = runtime->watcher.poll_interval,
                                  .batch_limit = runtime->watcher.batch_size,
                                  .max_catch_up_batches = runtime->watcher.max_full_batches,
                                  .start_after = start_after});

  std::stop_source service;
  std::stop_callback external(options.stop, [&service] { service.request_stop(); });
  std::optional<StopSignals> signals;
  if (options.handle_signals) {
    signals.emplace(service);
    // Without its own handling the service could not stop in order: it stops at once.
    if (!signals->installed()) service.request_stop();
  }
  if (!put(out, serve_banner(pipeline, *backend, poll_interval_ms))) {
    // A closed standard output does not stop a service; it only loses its console lines.
  }
  std::fflush(out);

  assembly::EventRouter router(runtime, options.router, backlog);
  router.serve(requests, target, service.get_token(), [out](const assembly::RouterRequest& r) {
    put(out, fmt::format("  -> received PipelineRequested for '{}' (corr={}, stream={})\n",
                         r.pipeline, r.correlation_id.to_string(), r.stream_id));
    std::fflush(out);
  });
  if (service.stop_requested()) {
    put(out, "\nshutting down\u2026\n");
    std::fflush(out);
  }

  // Everything stops at once within one budget: the watcher first (nothing new comes in), then
  // the runs are cancelled (a waiting request is recorded as cut short), then the connectors
  // and outputs, and the runs get what is left of the budget to record their ends.
  const auto deadline = std::chrono::steady_clock::now() + kServeStopBudget;
  watcher.stop();
  router.cancel();
  stop_plugins(deadline);
  if (std::size_t left = router.stop(deadline); left > 0) {
    std::fprintf(stderr, "velk serve: %zu run(s) did not stop within %llds; left behind\n", left,
                 static_cast<long long>(kServeStopBudget.count()));
  }
  runtime::shutdown_mcp_registry(*runtime);
  stop_approval_channels(*channels);
  return {};
}

}  // namespace velk::cli
