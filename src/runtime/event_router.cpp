/*
 * Turns accepted PipelineRequested events into pipeline runs on background threads and closes each
 * run with one PipelineCompleted. accept_pipeline_request filters an event into a RouterRequest,
 * and EventRouter::dispatch starts one jthread per request that calls run_requested_pipeline. That
 * function runs the pipeline and then hands the outcome to publish_pipeline_completed. Each task
 * shares an atomic done flag with its thread: dispatch reaps finished tasks under the mutex,
 * running counts the unfinished ones, and the destructor takes the list out and requests every
 * stop before the threads are joined.
 */
#include "runtime/event_router.hpp"

#include <fmt/format.h>

#include <utility>

#include "handlers/run_pipeline.hpp"

namespace velk::runtime {

std::optional<RouterRequest> accept_pipeline_request(const events::Event& event,
                                                     const std::optional<std::string>& target) {
  const auto* requested = event.kind.get_if<events::PipelineRequested>();
  if (requested == nullptr) return std::nullopt;
  if (target && requested->pipeline != *target) return std::nullopt;
  // An event without a correlation id gets a fresh one here, so its run and its completion still
  // share one id.
  return RouterRequest{requested->pipeline, event.stream_id, requested->inputs,
                       event.correlation_id.value_or(util::Uuid::new_v4())};
}

void publish_pipeline_completed(events::EventBus& bus, const std::string& stream_id,
                                const std::string& pipeline, const util::Uuid& correlation_id,
                                bool success, std::optional<std::string> final_output,
                                std::optional<std::string> error) {
  events::Event event = events::Event::create(
      stream_id,
      events::PipelineCompleted{pipeline, success, std::move(final_output), std::move(error)},
      "velk-serve");
  // The id is set after create, so the completion carries the request's id.
  event.correlation_id = correlation_id;
  (void)bus.publish(std::move(event));
}

void run_requested_pipeline(const std::shared_ptr<Runtime>& runtime, RouterRequest request,
                            std::stop_token stop) {
  bool success = false;
  std::optional<std::string> final_output;
  std::optional<std::string> error;
  // An unknown pipeline is decided before any run, and it still reaches the publish below.
  if (!runtime->config->pipelines.contains(request.pipeline)) {
    error = fmt::format("pipeline '{}' not found", request.pipeline);
  } else {
    handlers::RunPipelineRequest run{.pipeline = request.pipeline,
                                     .stream_id = request.stream_id,
                                     .resume = std::nullopt,
                                     .inputs = std::move(request.inputs),
                                     .correlation_id = request.correlation_id};
    auto result = handlers::run_pipeline(*runtime, run, handlers::silent_progress(), stop);
    // A stopped run publishes nothing, which is how the destructor's stop requests end runs
    // without a PipelineCompleted.
    if (stop.stop_requested()) return;
    if (result) {
      success = result->success;
      final_output = std::move(result->final_output);
    } else {
      error = std::move(result.error());
    }
  }
  publish_pipeline_completed(*runtime->bus, request.stream_id, request.pipeline,
                             request.correlation_id, success, std::move(final_output),
                             std::move(error));
}

EventRouter::EventRouter(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

EventRouter::~EventRouter() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    // The swap happens under the lock and the stop requests outside it, and the threads join as
    // `tasks` is destroyed at the end of this destructor.
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.request_stop();
  // jthread joins on destruction.
}

void EventRouter::dispatch(RouterRequest request) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread(
      [runtime = runtime_, request = std::move(request), done](std::stop_token stop) mutable {
        try {
          run_requested_pipeline(runtime, std::move(request), stop);
        } catch (...) {
          // A run that throws (out of memory) is lost; the service goes on with the others.
        }
        // This is reached after a throw too, so a failed run is still reaped and is not counted by
        // running.
        done->store(true);
      });
  std::lock_guard lock(mutex_);
  // Erasing a finished task destroys its jthread, which joins a thread that has already set its
  // flag.
  reap_finished();
  tasks_.push_back(Task{std::move(done), std::move(thread)});
}

std::size_t EventRouter::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Task& task : tasks_)
    if (!task.done->load()) ++count;
  return count;
}

void EventRouter::reap_finished() {
  std::erase_if(tasks_, [](Task& task) { return task.done->load(); });  // joins at once
}

}  // namespace velk::runtime
