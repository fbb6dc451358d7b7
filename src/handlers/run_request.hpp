#pragma once
// What a caller hands to a pipeline run and what it gets back. Plain values: copy them freely,
// hand them across threads.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "config/dag.hpp"
#include "config/pipeline_config.hpp"
#include "events/event.hpp"
#include "util/uuid.hpp"

namespace velk::handlers {

// The error of a run or a step that a stop cut short.
inline constexpr std::string_view kInterruptedError = "interrupted";

// The part of a request that makes it a fork of an earlier run: the steps that are not run
// again and the outputs they had there. `frozen_steps` holds the keys of `frozen_outputs`.
struct ResumeContext {
  std::string parent_stream_id;
  std::string fork_at_step;
  std::map<std::string, std::string> frozen_outputs;
  std::set<std::string> frozen_steps;
  friend bool operator==(const ResumeContext&, const ResumeContext&) = default;
};

// One run of one pipeline. Without `stream_id` the run is standalone: it names its own stream,
// records the request and its completion and shows progress. With `stream_id` it is routed
// (the router records both) or, with `resume` too, a fork that records its completion.
struct RunPipelineRequest {
  std::string pipeline;
  std::optional<std::string> stream_id;
  std::optional<ResumeContext> resume;
  std::map<std::string, std::string> inputs;  // fills "${inputs.NAME}" in the steps' tasks
  util::Uuid correlation_id;                  // carried by every event of the run

  // A standalone request: no stream, no resume, a fresh random correlation id.
  static RunPipelineRequest create(std::string pipeline, std::map<std::string, std::string> inputs);
};

struct StepResult {
  std::string step_id;
  std::string agent_name;
  // The final answer, or the text the step puts in its place when it ends without one.
  std::string output;
  std::uint64_t iterations = 0;  // model turns used
  bool success = false;          // the step reached a final answer
  friend bool operator==(const StepResult&, const StepResult&) = default;
};

struct RunPipelineResult {
  std::string pipeline_name;
  bool success = false;  // every step succeeded (frozen steps count as successful)
  std::optional<std::string> final_output;
  // One entry per step that ran to a result or was frozen.
  std::map<std::string, StepResult> step_results;
};

// The run's answer: the output of the pipeline's `output.step` when it has one, else the output
// of the last step of the plan's last level (its greatest id), else none.
std::optional<std::string> pick_final_output(const config::PipelineConfig& pipeline,
                                             const config::ExecutionPlan& plan,
                                             const std::map<std::string, std::string>& outputs);

// The requests that open the runs of one stream, in stream order: every PipelineRequested but
// one repeating a correlation id already opened on the stream (the same run asked for twice).
// Several runs share a stream when a connector or a webhook caller puts its requests on one;
// they are told apart by their correlation ids.
std::vector<const events::Event*> run_openings(std::span<const events::Event> stream);

}  // namespace velk::handlers
