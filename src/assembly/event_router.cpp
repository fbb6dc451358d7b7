#include "assembly/event_router.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "config/run_inputs.hpp"
#include "handlers/run_pipeline.hpp"

namespace velk::assembly {

namespace {

struct Outcome {
  bool success = false;
  std::optional<std::string> final_output;
  std::optional<std::string> error;
};

Outcome stopped_outcome() {
  return Outcome{false, std::nullopt, std::string(kServiceStoppedError)};
}

Outcome run_outcome(runtime::Runtime& runtime, RouterRequest& request, std::stop_token stop) {
  if (!runtime.config->pipelines.contains(request.pipeline))
    return Outcome{false, std::nullopt, fmt::format("pipeline '{}' not found", request.pipeline)};
  if (auto checked =
          config::check_run_inputs(runtime.config->pipelines.at(request.pipeline), request.inputs);
      !checked)
    return Outcome{false, std::nullopt, std::move(checked.error())};
  handlers::RunPipelineRequest run{.pipeline = request.pipeline,
                                   .stream_id = request.stream_id,
                                   .resume = std::nullopt,
                                   .inputs = std::move(request.inputs),
                                   .correlation_id = request.correlation_id};
  auto result = handlers::run_pipeline(runtime, run, handlers::silent_progress(), stop);
  // A run that failed once the stop came was cut short by it; its own error says less.
  if (stop.stop_requested() && (!result || !result->success)) return stopped_outcome();
  if (!result) return Outcome{false, std::nullopt, std::move(result.error())};
  return Outcome{result->success, std::move(result->final_output), std::nullopt};
}

void publish_outcome(events::EventBus& bus, const RouterRequest& request, Outcome outcome) {
  publish_pipeline_completed(bus, request.stream_id, request.pipeline, request.correlation_id,
                             outcome.success, std::move(outcome.final_output),
                             std::move(outcome.error));
}

}  // namespace

std::optional<RouterRequest> accept_pipeline_request(const events::Event& event,
                                                     const std::optional<std::string>& target) {
  const auto* requested = event.kind.get_if<events::PipelineRequested>();
  if (requested == nullptr) return std::nullopt;
  if (event.source == kEngineSource) return std::nullopt;
  if (target && requested->pipeline != *target) return std::nullopt;
  return RouterRequest{.pipeline = requested->pipeline,
                       .stream_id = event.stream_id,
                       .inputs = requested->inputs,
                       .correlation_id = event.correlation_id.value_or(util::Uuid::new_v4())};
}

void publish_pipeline_completed(events::EventBus& bus, const std::string& stream_id,
                                const std::string& pipeline, const util::Uuid& correlation_id,
                                bool success, std::optional<std::string> final_output,
                                std::optional<std::string> error) {
  events::Event event =
      events::Event::create(stream_id,
                            events::PipelineCompleted{.pipeline = pipeline,
                                                      .success = success,
                                                      .final_output = std::move(final_output),
                                                      .error = std::move(error)},
                            "velk-serve");
  event.correlation_id = correlation_id;
  if (auto published = bus.publish(std::move(event)); !published) {
    std::fprintf(stderr, "velk serve: failed to record the end of a run on %s: %s\n",
                 stream_id.c_str(), published.error().to_string().c_str());
  }
}

void run_requested_pipeline(const std::shared_ptr<runtime::Runtime>& runtime, RouterRequest request,
                            std::stop_token stop) {
  Outcome outcome = run_outcome(*runtime, request, stop);
  publish_outcome(*runtime->bus, request, std::move(outcome));
}

// What the router's runs share with it. A run left behind at shutdown keeps this (and through it
// the runtime) alive, never the router itself.
struct EventRouter::Shared {
  // One accepted request from its dispatch to its completion. `closed` makes sure exactly one
  // completion is recorded, by the run or, when it overruns the stop, by the router.
  struct Entry {
    RouterRequest request;
    std::atomic<bool> closed{false};
  };

  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<connectors::RunBacklog> backlog;
  std::mutex mutex;  // guards `entries` and `next_id`; never held across a run or a publish
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries;  // waiting and running
  std::uint64_t next_id = 0;
  std::atomic<std::size_t> waiting{0};

  void close(Entry& entry, Outcome outcome) {
    if (entry.closed.exchange(true)) return;
    publish_outcome(*runtime->bus, entry.request, std::move(outcome));
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    entries.erase(id);
  }

  void left_waiting(std::ptrdiff_t change) {
    waiting.fetch_add(static_cast<std::size_t>(change));
    if (backlog) backlog->add_waiting(change);
  }
};

EventRouter::EventRouter(std::shared_ptr<runtime::Runtime> runtime, RouterSettings settings,
                         std::shared_ptr<connectors::RunBacklog> backlog)
    : shared_(std::make_shared<Shared>()), pool_(std::max<std::size_t>(1, settings.max_runs)) {
  shared_->runtime = std::move(runtime);
  shared_->backlog = std::move(backlog);
}

EventRouter::~EventRouter() {
  if (!stopped_.load()) stop(std::chrono::steady_clock::now() + kRouterStopLimit);
}

void EventRouter::dispatch(RouterRequest request) {
  auto entry = std::make_shared<Shared::Entry>();
  entry->request = std::move(request);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    id = shared_->next_id++;
    shared_->entries.emplace(id, entry);
  }
  shared_->left_waiting(1);
  auto task = [shared = shared_, entry, id](std::stop_token stop) {
    shared->left_waiting(-1);
    if (stop.stop_requested()) {
      shared->close(*entry, stopped_outcome());
    } else {
      RouterRequest request = entry->request;
      try {
        Outcome outcome = run_outcome(*shared->runtime, request, stop);
        shared->close(*entry, std::move(outcome));
      } catch (const std::exception& error) {
        shared->close(*entry,
                      Outcome{false, std::nullopt, fmt::format("run failed: {}", error.what())});
      } catch (...) {
        shared->close(*entry, Outcome{false, std::nullopt, std::string("run failed")});
      }
    }
    shared->forget(id);
  };
  if (!pool_.submit(task)) {
    // Stopped, or no worker to be had: the request is answered as cut short, never lost.
    std::stop_source stopped;
    stopped.request_stop();
    task(stopped.get_token());
  }
}

void EventRouter::serve(events::Subscription& requests, const std::optional<std::string>& target,
                        std::stop_token stop,
                        const std::function<void(const RouterRequest&)>& received) {
  while (auto event = requests.recv(stop)) {
    auto request = accept_pipeline_request(**event, target);
    if (!request) continue;
    if (received) received(*request);
    dispatch(std::move(*request));
  }
}

void EventRouter::cancel() {
  std::vector<util::WorkerPool::Task> waiting = pool_.cancel();
  std::stop_source stopped;
  stopped.request_stop();
  for (auto& task : waiting) task(stopped.get_token());
}

std::size_t EventRouter::stop(std::chrono::steady_clock::time_point deadline) {
  stopped_.store(true);
  cancel();
  if (pool_.wait_until(deadline)) return 0;
  std::vector<std::shared_ptr<Shared::Entry>> late;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [id, entry] : shared_->entries) late.push_back(entry);
  }
  std::size_t left = 0;
  for (const auto& entry : late) {
    if (entry->closed.load()) continue;
    shared_->close(*entry, stopped_outcome());
    ++left;
  }
  return left;
}

std::size_t EventRouter::running() const {
  return pool_.running();
}

std::size_t EventRouter::waiting() const {
  return shared_->waiting.load();
}

std::size_t EventRouter::threads() const {
  return pool_.threads();
}

}  // namespace velk::assembly
