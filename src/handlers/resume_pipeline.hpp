#pragma once
// Fork-resume: run an earlier pipeline run again from a chosen step in a new stream. The steps
// that neither are the fork step nor depend on it keep their earlier outputs ("frozen"); the
// rest run again (ResumePipeline.ForkReusesFrozenStepsInNewChainsAndLeavesTheParentAlone). The
// plan reads the store and writes nothing (ResumeDryRun.RefusesWithoutTouchingTheStore); the
// resume writes the new run.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "config/validate.hpp"
#include "events/store/event_store.hpp"
#include "handlers/run_request.hpp"
#include "runtime/runtime.hpp"
#include "util/uuid.hpp"

namespace velk::handlers {

struct ResumePlan {
  std::string pipeline;
  std::string parent_stream_id;
  std::string fork_at_step;
  std::vector<std::string> frozen_steps;  // in execution-plan order
  std::vector<std::string> rerun_steps;   // the fork step and its dependents, plan order
  std::map<std::string, std::string> inputs;
  util::Uuid parent_correlation_id;  // fresh when the parent's request carried none
  friend bool operator==(const ResumePlan&, const ResumePlan&) = default;
};

struct ResumeOutcome {
  std::string stream_id;                  // the new run stream
  std::vector<std::string> frozen_steps;  // as the plan lists them
  RunPipelineResult result;
};

// Decides from the parent run's events (those of its correlation id) and the current project
// whether and how the fork can happen. Reads the store only. Errors, as texts: "failed to read
// parent stream: <e>", "parent stream '<s>' has no events", "parent stream '<s>' has no
// PipelineRequested event — not a pipeline run", "parent stream '<s>' holds <n> runs, which a fork
// cannot tell apart: <the first five, each as '<pipeline> requested <time> (correlation <id>)'> —
// only a run with a stream of its own can be resumed", "pipeline '<p>' from parent stream not found
// in current project", "fork step
// '<f>' not found in pipeline '<p>'. Available: [<ids>]", "failed to build execution plan:
// <e>", "step '<s>' is upstream of fork point '<f>' but did not complete successfully in parent
// stream — cannot resume", "step '<s>' now depends on '<d>', which did not run in the parent
// stream — start a new run instead".
std::expected<ResumePlan, std::string> compute_resume_plan(events::EventStore& store,
                                                           const config::Project& project,
                                                           const std::string& parent_stream_id,
                                                           const std::string& fork_at_step);

// `compute_resume_plan` with the runtime's store and project.
std::expected<ResumePlan, std::string> plan(runtime::Runtime& runtime,
                                            const std::string& parent_stream_id,
                                            const std::string& fork_at_step);

// Plans again, writes the new run's opening and copies of the frozen steps' events straight
// into the store (not on the bus), then runs the remaining steps (`run_pipeline`, whose events
// go through the bus as usual; a resumed run shows no progress). Errors: the plan's, "failed to
// re-read parent stream: <e>", "failed to read frozen sub-stream '<s>': <e>", "could not
// reconstruct output for frozen step '<s>' from parent stream — missing terminal
// LlmCallCompleted event", "failed to append event: <e>", "failed to re-read sub-stream '<s>':
// <e>", "failed to copy frozen event: <e>", and the run's own. Nothing is written before the
// frozen outputs are known; what was written before a later error stays.
std::expected<ResumeOutcome, std::string> resume_pipeline(runtime::Runtime& runtime,
                                                          const std::string& parent_stream_id,
                                                          const std::string& fork_at_step,
                                                          std::stop_token stop = {});

}  // namespace velk::handlers
