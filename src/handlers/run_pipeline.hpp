#pragma once
// Running one pipeline of the loaded project: its steps level by level, the steps of a level at
// the same time (the first on the caller's thread, the others on the runtime's bounded step
// pool), each step's task filled with the run's inputs and the
// outputs of earlier steps; the run's start and end recorded on its stream.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "handlers/progress.hpp"
#include "handlers/run_request.hpp"
#include "runtime/runtime.hpp"

namespace velk::handlers {

// Runs the request on `runtime` (which must outlive the call) and blocks until the run has
// ended. A standalone run writes its progress lines to `progress`; other runs write nothing.
//
// Errors, as texts: "pipeline '<name>' not found. Available: <names or (none)>", "failed to
// build execution plan: <error>", "step '<id>' not found in pipeline config", "agent '<name>'
// not found for step '<id>'", "step task panicked: <what>", or a step's own error. A step that
// ends without a final answer is no error: the run goes on and reports success false.
//
// Threads: the steps the run starts have ended when it returns, on success and on failure
// alike; a failing step lets the other steps of its level run to their end, and no later level
// starts (RunPipeline.FailingStepWaitsForItsSiblingsAndRecordsTheEnd). Once the run has been
// recorded as started, a failure still records its end (`WorkflowCompleted` with success false and,
// for a standalone or resumed run, `PipelineCompleted` carrying the error) before the error is
// returned. `stop` is handed to each step: it cancels model calls, tools and approval waits in
// flight; a run it cut short records its end with the error kInterruptedError, returns that error,
// and starts no later level (RunPipeline.WhatAStopRecordsForEachKindOfWait).
std::expected<RunPipelineResult, std::string> run_pipeline(
    runtime::Runtime& runtime, const RunPipelineRequest& request,
    ProgressSink& progress = console_progress(), std::stop_token stop = {});

// The stream of a new run of `pipeline` that names none: "pipeline-<pipeline>-<new UUID v4>".
std::string new_run_stream_id(std::string_view pipeline);

// "${inputs.NAME}" replaced by each input and "${steps.ID.output}" by each earlier output (cut
// to 2000 bytes at a character boundary); placeholders that match nothing stay.
std::string fill_task(std::string task, const std::map<std::string, std::string>& inputs,
                      const std::map<std::string, std::string>& outputs);

// "## Output from step '<id>':\n<output>\n\n" for each dependency, in the configured order,
// that has an output; the outputs whole.
std::string context_from_previous(const config::PipelineStep& step,
                                  const std::map<std::string, std::string>& outputs);

}  // namespace velk::handlers
