#pragma once
// The service's event router: every accepted PipelineRequested becomes one run of its pipeline
// on the request's stream under the request's correlation id, closed by exactly one
// PipelineCompleted with source "velk-serve". The run itself records neither a request nor a
// completion, so the router's event is the only one; nothing is printed.
//
// Runs in flight are bounded: a fixed pool of workers runs at most `max_runs` requests at once
// and the rest wait in arrival order. A waiting request is never dropped; the queue's limit is
// what the inputs that can refuse a request read (connectors/run_backlog.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "connectors/run_backlog.hpp"
#include "events/bus.hpp"
#include "events/event.hpp"
#include "runtime/runtime.hpp"
#include "util/uuid.hpp"
#include "util/worker_pool.hpp"

namespace velk::assembly {

// The error a run still in progress, or still waiting, at shutdown is recorded with.
inline constexpr std::string_view kServiceStoppedError = "service stopped before the run completed";
// The source of the requests a run records for itself (velk run, the Python API, resume).
inline constexpr std::string_view kEngineSource = "engine";

inline constexpr std::size_t kDefaultMaxRuns = 64;
inline constexpr std::size_t kDefaultRunQueue = 4096;

struct RouterSettings {
  std::size_t max_runs = kDefaultMaxRuns;      // runs in flight at most; 0 behaves as 1
  std::size_t queue_limit = kDefaultRunQueue;  // waiting requests before inputs refuse more
};

struct RouterRequest {
  std::string pipeline;
  std::string stream_id;
  std::map<std::string, std::string> inputs;
  util::Uuid correlation_id;
};

// The request an event carries: only PipelineRequested, and with a `target` only one whose
// pipeline equals it exactly. A request with the source "engine" is a run's own record of its
// start, already running in the process that wrote it, and is never accepted. The correlation
// id is the event's, or a fresh random one when it has none (the event itself is not changed).
std::optional<RouterRequest> accept_pipeline_request(const events::Event& event,
                                                     const std::optional<std::string>& target);

// Runs the request on `runtime` and publishes its PipelineCompleted: an unknown pipeline gives
// success false and the error "pipeline '<name>' not found" without a run; a run that fails
// gives success false and run_pipeline's error text unchanged; otherwise the result's success
// and final output with no error. A run that `stop` cut short (it failed after the stop was
// requested) gives success false and kServiceStoppedError. Blocks until then.
void run_requested_pipeline(const std::shared_ptr<runtime::Runtime>& runtime, RouterRequest request,
                            std::stop_token stop = {});

// Publishes PipelineCompleted {pipeline, success, final_output, error} on `stream_id` with
// source "velk-serve" and `correlation_id`; a failed publish is named on standard error.
void publish_pipeline_completed(events::EventBus& bus, const std::string& stream_id,
                                const std::string& pipeline, const util::Uuid& correlation_id,
                                bool success, std::optional<std::string> final_output,
                                std::optional<std::string> error);

// The runs of one service. `dispatch` may be called from any thread. The runtime outlives every
// run through the router's share of it.
class EventRouter {
 public:
  // `backlog`, when given, is kept up to date with the number of waiting requests.
  explicit EventRouter(std::shared_ptr<runtime::Runtime> runtime, RouterSettings settings = {},
                       std::shared_ptr<connectors::RunBacklog> backlog = nullptr);
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;
  // Stops as `stop` does with a deadline of kRouterStopLimit from now, unless stopped already.
  ~EventRouter();

  // Queues the request; it runs once a worker is free. After a stop it is recorded at once as
  // cut short.
  void dispatch(RouterRequest request);

  // Takes every event of `requests` that accept_pipeline_request accepts for `target` and
  // dispatches it, after calling `received` with it, until `stop` is requested or the
  // subscription ends.
  void serve(events::Subscription& requests, const std::optional<std::string>& target,
             std::stop_token stop, const std::function<void(const RouterRequest&)>& received = {});

  // Cancels every run in flight (each records itself as cut short) and records every waiting
  // request as cut short without running it. Returns at once; idempotent.
  void cancel();
  // Cancels, then waits for the runs in flight until `deadline`. A run still going then is
  // recorded as cut short and left behind: it goes on using its share of the runtime, and no
  // second completion is recorded when it ends. Returns how many were left behind.
  std::size_t stop(std::chrono::steady_clock::time_point deadline);

  std::size_t running() const;  // requests being run now
  std::size_t waiting() const;  // requests queued behind them
  std::size_t threads() const;  // the pool's workers, at most max_runs

  static constexpr std::chrono::seconds kRouterStopLimit{6};

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  util::WorkerPool pool_;
  std::atomic<bool> stopped_{false};
};

}  // namespace velk::assembly
