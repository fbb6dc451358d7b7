#pragma once
// The service's event router: every accepted PipelineRequested becomes one run of its pipeline
// on the request's stream under the request's correlation id, closed by exactly one
// PipelineCompleted with source "velk-serve". The run itself records neither a request nor a
// completion, so the router's event is the only one; nothing is printed.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "events/bus.hpp"
#include "events/event.hpp"
#include "runtime/runtime.hpp"
#include "util/uuid.hpp"

namespace velk::runtime {

struct RouterRequest {
  std::string pipeline;
  std::string stream_id;
  std::map<std::string, std::string> inputs;
  util::Uuid correlation_id;
};

// The request an event carries: only PipelineRequested, and with a `target` only one whose
// pipeline equals it exactly. The correlation id is the event's, or a fresh random one when it
// has none (the event itself is not changed).
std::optional<RouterRequest> accept_pipeline_request(const events::Event& event,
                                                     const std::optional<std::string>& target);

// Runs the request on `runtime` and publishes its PipelineCompleted: an unknown pipeline gives
// success false and the error "pipeline '<name>' not found" without a run; a run that fails
// gives success false and run_pipeline's error text unchanged; otherwise the result's success
// and final output with no error. When `stop` has been requested by the time the run returns,
// the run was abandoned and nothing is published. Blocks until then.
void run_requested_pipeline(const std::shared_ptr<Runtime>& runtime, RouterRequest request,
                            std::stop_token stop = {});

// Publishes PipelineCompleted {pipeline, success, final_output, error} on `stream_id` with
// source "velk-serve" and `correlation_id`; a failed publish is dropped.
void publish_pipeline_completed(events::EventBus& bus, const std::string& stream_id,
                                const std::string& pipeline, const util::Uuid& correlation_id,
                                bool success, std::optional<std::string> final_output,
                                std::optional<std::string> error);

// The tasks of one service: one thread per accepted request, unlimited in number, each running
// run_requested_pipeline. `dispatch` may be called from any thread. Destroying the router stops
// every run still in progress (they end without a PipelineCompleted) and joins every thread, so
// no task outlives it; the runtime outlives every task through the router's share of it.
class EventRouter {
 public:
  explicit EventRouter(std::shared_ptr<Runtime> runtime);
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;
  ~EventRouter();

  void dispatch(RouterRequest request);
  // The runs not yet ended.
  std::size_t running() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void reap_finished();

  std::shared_ptr<Runtime> runtime_;
  mutable std::mutex mutex_;
  std::vector<Task> tasks_;
};

}  // namespace velk::runtime
