#include "cli/serve_command.hpp"

#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/approval_startup.hpp"
#include "cli/serve_signals.hpp"
#include "cli/store_location.hpp"
#include "connectors/registry.hpp"
#include "events/store/watcher.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/builder.hpp"
#include "util/url_mask.hpp"
#include "util/uuid.hpp"

namespace velk::cli {
namespace {

using Clock = std::chrono::steady_clock;

// One served request running on its own thread; `done` tells the loop it may be joined.
struct RunTask {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

// A request as the router hands it to its run: owned copies of everything.
struct ServedRequest {
  std::string pipeline;
  std::string stream_id;
  std::map<std::string, std::string> inputs;
  util::Uuid correlation_id;
};

void publish_completed(runtime::Runtime& runtime, const ServedRequest& request, bool success,
                       std::optional<std::string> final_output, std::optional<std::string> error) {
  auto event =
      events::Event::create(request.stream_id,
                            events::PipelineCompleted{request.pipeline, success,
                                                      std::move(final_output), std::move(error)},
                            "velk-serve")
          .with_correlation(request.correlation_id);
  if (auto published = runtime.bus->publish(std::move(event)); !published) {
    std::fprintf(stderr, "velk serve: failed to record the end of a run on %s: %s\n",
                 request.stream_id.c_str(), published.error().to_string().c_str());
  }
}

// Runs one request to its end and records its completion. A stop (the service shutting down)
// cuts the run short; it is then recorded as failed, so no answered request vanishes.
void serve_request(runtime::Runtime& runtime, const ServedRequest& request, std::stop_token stop) {
  if (!runtime.config->pipelines.contains(request.pipeline)) {
    publish_completed(runtime, request, false, std::nullopt,
                      fmt::format("pipeline '{}' not found", request.pipeline));
    return;
  }
  handlers::RunPipelineRequest run;
  run.pipeline = request.pipeline;
  run.stream_id = request.stream_id;
  run.inputs = request.inputs;
  run.correlation_id = request.correlation_id;
  auto result = handlers::run_pipeline(runtime, run, handlers::console_progress(), stop);
  if (stop.stop_requested() && (!result || !result->success)) {
    publish_completed(runtime, request, false, std::nullopt, std::string(kServiceStoppedError));
  } else if (!result) {
    publish_completed(runtime, request, false, std::nullopt, result.error());
  } else {
    publish_completed(runtime, request, result->success, result->final_output, std::nullopt);
  }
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
  if (const auto* sqlite = std::get_if<events::SqliteBackend>(&*backend)) {
    std::error_code error;
    std::filesystem::path directory = sqlite->path.parent_path();
    if (!directory.empty()) std::filesystem::create_directories(directory, error);
    if (error) {
      return std::unexpected(fmt::format("failed to create store directory {}: {}",
                                         directory.string(), error.message()));
    }
  }
  auto opened = events::open_store_async(*backend);
  if (!opened) return std::unexpected("failed to open event store: " + opened.error().to_string());
  store = std::move(*opened);
  auto bus = std::make_shared<events::EventBus>(store);
  // The router keeps every request for the served pipeline, however far behind it falls: a
  // caller that was answered always gets its run.
  events::Subscription requests = bus->subscribe_matching([pipeline](const events::Event& e) {
    const auto* request = e.kind.get_if<events::PipelineRequested>();
    return request != nullptr && request->pipeline == pipeline;
  });

  runtime::RuntimeBuilder builder;
  builder.project = std::move(project);
  builder.project_root = root;
  builder.approval_channel = channel;
  builder.watcher_settings = serve_watcher_settings(poll_interval_ms);
  builder.store = store;
  builder.bus = bus;
  auto built = runtime::RuntimeBuilder::build_async(std::move(builder));
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<runtime::Runtime> runtime = std::move(*built);
  for (const std::string& line : runtime::mcp_start_warnings(*runtime, pipeline))
    config::warn_on_stderr(line);

  auto stop_plugins = [&] {
    std::vector<connectors::ConnectorHandle> handles;
    {
      std::lock_guard lock(runtime->plugin_handles->mutex);
      handles = std::move(runtime->plugin_handles->handles);
      runtime->plugin_handles->handles.clear();
    }
    connectors::stop_handles(handles, kServeStopBudget);
  };

  auto channels = start_approval_channels(config, runtime->bus, approval, callback_url);
  if (!channels) {
    stop_plugins();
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

  std::stop_source runs_stop;
  std::list<RunTask> runs;
  while (auto event = requests.recv(service.get_token())) {
    const auto& request = *(*event)->kind.get_if<events::PipelineRequested>();
    ServedRequest served{request.pipeline, (*event)->stream_id, request.inputs,
                         (*event)->correlation_id.value_or(util::Uuid::new_v4())};
    put(out, fmt::format("  -> received PipelineRequested for '{}' (corr={}, stream={})\n",
                         served.pipeline, served.correlation_id.to_string(), served.stream_id));
    std::fflush(out);
    runs.remove_if([](const RunTask& task) { return task.done->load(); });
    RunTask& task = runs.emplace_back();
    task.thread = std::jthread(
        [runtime, served = std::move(served), done = task.done, stop = runs_stop.get_token()] {
          try {
            serve_request(*runtime, served, stop);
          } catch (const std::exception& error) {
            std::fprintf(stderr, "velk serve: run on %s failed: %s\n", served.stream_id.c_str(),
                         error.what());
          } catch (...) {
            std::fprintf(stderr, "velk serve: run on %s failed\n", served.stream_id.c_str());
          }
          done->store(true);
        });
  }
  if (service.stop_requested()) {
    put(out, "\nshutting down\u2026\n");
    std::fflush(out);
  }

  // Everything stops at once: the watcher first (nothing new comes in), then connectors,
  // outputs and runs are cancelled together and waited for within one budget.
  watcher.stop();
  runs_stop.request_stop();
  stop_plugins();
  runs.clear();  // each run has been cancelled; joining waits for its failure to be recorded
  runtime::shutdown_mcp_registry(*runtime);
  stop_approval_channels(*channels);
  return {};
}

}  // namespace velk::cli
