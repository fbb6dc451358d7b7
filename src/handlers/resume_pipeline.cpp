/*
 * Resumes an earlier pipeline run from a chosen step in a new stream. compute_resume_plan reads
 * the parent stream and requires exactly one run opening on it. It then splits the current
 * pipeline's steps into the fork step with everything downstream of it (rerun) and the rest
 * (frozen), and checks that every frozen step completed successfully. resume_pipeline plans again
 * and rereads the parent run. It collects each frozen step's final reply before writing anything,
 * then appends the new run's opening and copies of the frozen step streams straight into the store
 * through ResumedStream. Last, it hands the remaining steps to run_pipeline with those replies as
 * preloaded outputs.
 */
#include "handlers/resume_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "handlers/agent_step.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/context_window.hpp"

namespace velk::handlers {

namespace {

// Joins the configured step ids with ", " in config order, for the error that lists the available
// steps; an empty pipeline gives empty text.
std::string step_ids_of(const config::PipelineConfig& pipeline) {
  std::string ids;
  for (const auto& step : pipeline.steps) {
    if (!ids.empty()) ids += ", ";
    ids += step.id;
  }
  return ids;
}

// The fork step and everything that depends on it, directly or through other steps.
std::unordered_set<std::string> rerun_set_of(const config::PipelineConfig& pipeline,
                                             const std::string& fork_at_step) {
  // Walks the reverse dependencies depth first: each popped id pushes every step that lists it in
  // depends_on. Example: A, B depends on A, C depends on B, D alone; forking at B yields {B, C},
  // so A and D stay frozen.
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{fork_at_step};
  while (!stack.empty()) {
    auto id = std::move(stack.back());
    stack.pop_back();
    // A step reachable along two paths is pushed twice but handled once, and the visited set also
    // keeps a dependency cycle from looping forever.
    if (!visited.insert(id).second) continue;
    for (const auto& step : pipeline.steps) {
      if (std::find(step.depends_on.begin(), step.depends_on.end(), id) != step.depends_on.end())
        stack.push_back(step.id);
    }
  }
  return visited;
}

// The text of a step's final reply: the last model reply without tool calls.
std::optional<std::string> final_reply_of(const std::vector<events::Event>& events) {
  // Walks backwards so the latest reply wins, skipping replies that asked for tools. It prefers
  // the assistant message's content; otherwise it returns that same event's content_preview
  // without looking at earlier events.
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    const auto* completed = event->kind.get_if<events::LlmCallCompleted>();
    if (completed == nullptr || completed->has_tool_calls) continue;
    if (completed->response_message) {
      if (const auto* assistant = completed->response_message->get_if<llm::Message::Assistant>();
          assistant != nullptr && assistant->content)
        return assistant->content;
    }
    return completed->content_preview;
  }
  return std::nullopt;
}

// How many runs a refusal names; with 7 openings it names five and appends "; and 2 more".
constexpr std::size_t kRunsNamed = 5;

// The refusal of a stream that several runs share: a fork copies whole step streams and takes
// the completions of the run stream, so it would mix the runs.
std::string shared_stream_refusal(const std::string& stream_id,
                                  const std::vector<const events::Event*>& openings) {
  std::string named;
  for (std::size_t i = 0; i < openings.size() && i < kRunsNamed; ++i) {
    // Precondition: every pointer in openings refers to a PipelineRequested event, since the kind
    // is dereferenced unchecked.
    const auto& request = *openings[i]->kind.get_if<events::PipelineRequested>();
    if (!named.empty()) named += "; ";
    named += fmt::format(
        "{} requested {} (correlation {})", request.pipeline, openings[i]->timestamp.to_rfc3339_z(),
        openings[i]->correlation_id ? openings[i]->correlation_id->to_string() : "none");
  }
  if (openings.size() > kRunsNamed)
    named += fmt::format("; and {} more", openings.size() - kRunsNamed);
  return fmt::format(
      "parent stream '{}' holds {} runs, which a fork cannot tell apart: {} — only a run with a "
      "stream of its own can be resumed",
      stream_id, openings.size(), named);
}

// The events of `stream` that belong to the run opened by `request`: all of them when the
// request carried no correlation id (nothing else can tell them apart then).
std::vector<events::Event> run_part(std::vector<events::Event> stream,
                                    const events::Event& request) {
  // Without a correlation id the whole stream counts as the run; with one, only the events that
  // events_of_run keeps for it.
  if (!request.correlation_id) return stream;
  return runtime::events_of_run(stream, *request.correlation_id);
}

// The new run's stream, written straight into the store (not on the bus): the events the
// resume records itself come from the engine and carry the new run's correlation id.
struct ResumedStream {
  events::EventStore& store;
  std::string stream_id;
  util::Uuid correlation_id;

  // Each call builds a new event with source "engine" and the new run's correlation id. A refused
  // append becomes a text error, and earlier appends stay in the store.
  std::expected<void, std::string> append(events::EventKind kind) const {
    auto event = events::Event::create(stream_id, std::move(kind), "engine")
                     .with_correlation(correlation_id);
    if (auto appended = store.append(event); !appended)
      return std::unexpected(
          fmt::format("failed to append event: {}", appended.error().to_string()));
    return {};
  }
};

// Counts every step across all levels, frozen ones included, as the step count of the resumed
// run's WorkflowStarted.
std::size_t step_count_of(const config::ExecutionPlan& execution) {
  std::size_t count = 0;
  for (const auto& level : execution.levels) count += level.size();
  return count;
}

// The parent run as the resume reads it again: its opening request and its part of the
// parent stream.
struct ParentRun {
  events::Event request;
  std::vector<events::Event> events;
};

std::expected<ParentRun, std::string> reread_parent_run(events::EventStore& store,
                                                        const std::string& parent_stream_id) {
  auto parent_stream = store.read_stream(parent_stream_id, 1);
  if (!parent_stream)
    return std::unexpected(
        fmt::format("failed to re-read parent stream: {}", parent_stream.error().to_string()));
  // The plan found one run on the stream; a request appended since makes it a shared one.
  const auto openings = run_openings(*parent_stream);
  // Repeats the plan's check on a fresh read. An opening appended since planning is refused here,
  // and so is an empty list, whose text then counts 0 runs.
  if (openings.size() != 1)
    return std::unexpected(shared_stream_refusal(parent_stream_id, openings));
  // The request is copied before parent_stream is moved into run_part, because the opening
  // pointers point into that stream.
  events::Event request = *openings.front();
  auto events = run_part(std::move(*parent_stream), request);
  return ParentRun{.request = std::move(request), .events = std::move(events)};
}

// The final reply of every frozen step in the parent run, each read from its step stream.
std::expected<std::map<std::string, std::string>, std::string> frozen_outputs_of(
    events::EventStore& store, const ResumePlan& plan, const ParentRun& parent) {
  std::map<std::string, std::string> outputs;
  for (const auto& step : plan.frozen_steps) {
    const auto sub_stream = step_stream_id(plan.parent_stream_id, step);
    auto events = store.read_stream(sub_stream, 1);
    if (!events)
      return std::unexpected(fmt::format("failed to read frozen sub-stream '{}': {}", sub_stream,
                                         events.error().to_string()));
    // Only the parent run's part of the step stream is searched. A step without a final reply
    // fails the resume, and because nothing has been written yet, the store is left untouched.
    auto output = final_reply_of(run_part(std::move(*events), parent.request));
    if (!output)
      return std::unexpected(
          fmt::format("could not reconstruct output for frozen step '{}' from parent stream — "
                      "missing terminal LlmCallCompleted event",
                      step));
    outputs[step] = std::move(*output);
  }
  return outputs;
}

// The new run's opening: its request, the fork it comes from and its start.
std::expected<void, std::string> open_resumed_run(const ResumedStream& run, const ResumePlan& plan,
                                                  std::size_t step_count) {
  // Appended in this order (request, fork marker, start), stopping at the first refusal.
  // run_pipeline in Resumed mode records neither PipelineRequested nor WorkflowStarted itself, so
  // these are the run's only copies.
  const events::EventKind opening[] = {
      events::PipelineRequested{plan.pipeline, plan.inputs},
      events::ResumeForked{plan.parent_stream_id, plan.parent_correlation_id, plan.fork_at_step},
      events::WorkflowStarted{fmt::format("pipeline: {} (resumed)", plan.pipeline), step_count}};
  for (const auto& kind : opening)
    if (auto done = run.append(kind); !done) return done;
  return {};
}

// How the parent run described the step when it started it.
std::string frozen_step_description(const ParentRun& parent, const std::string& parent_stream_id,
                                    const std::string& step) {
  // Takes the description from the first WorkflowNodeStarted for this step in the parent run's
  // events; if there is none, the text names the parent stream instead.
  for (const auto& event : parent.events) {
    if (const auto* started = event.kind.get_if<events::WorkflowNodeStarted>();
        started != nullptr && started->node_id == step)
      return started->description;
  }
  return fmt::format("frozen from parent stream {}", parent_stream_id);
}

// A frozen step in the new run: started and completed on the run stream, and the parent run's
// part of its step stream copied into the new step stream (fresh ids, the new correlation id,
// no causation).
std::expected<void, std::string> copy_frozen_step(const ResumedStream& run,
                                                  const std::string& parent_stream_id,
                                                  const ParentRun& parent,
                                                  const std::string& step) {
  // Started is appended before the copies and Completed (success) after, so on the run stream a
  // frozen step reads as an ordinary successful node. A copy that fails midway leaves the node
  // started but not completed.
  if (auto done = run.append(events::WorkflowNodeStarted{
          step, frozen_step_description(parent, parent_stream_id, step)});
      !done)
    return done;

  const auto parent_sub_stream = step_stream_id(parent_stream_id, step);
  auto events = run.store.read_stream(parent_sub_stream, 1);
  if (!events)
    return std::unexpected(fmt::format("failed to re-read sub-stream '{}': {}", parent_sub_stream,
                                       events.error().to_string()));
  const auto sub_stream = step_stream_id(run.stream_id, step);
  for (const auto& original : run_part(std::move(*events), parent.request)) {
    // Keeps the original timestamp, kind and source, so the copy replays what the parent step did.
    // It takes a new id, the new step stream and the new correlation id.
    events::Event copy{.id = util::Uuid::new_v4(),
                       .stream_id = sub_stream,
                       .sequence = 0,
                       .timestamp = original.timestamp,
                       .kind = original.kind,
                       .correlation_id = run.correlation_id,
                       .causation_id = std::nullopt,
                       .source = original.source};
    if (auto appended = run.store.append(copy); !appended)
      return std::unexpected(
          fmt::format("failed to copy frozen event: {}", appended.error().to_string()));
  }
  return run.append(events::WorkflowNodeCompleted{step, true});
}

}  // namespace

std::expected<ResumePlan, std::string> compute_resume_plan(events::EventStore& store,
                                                           const config::Project& project,
                                                           const std::string& parent_stream_id,
                                                           const std::string& fork_at_step) {
  // Checks run in a fixed order and the first that fails is returned: read error, empty stream, no
  // opening, shared stream, unknown pipeline, unknown fork step, plan build failure.
  auto events = store.read_stream(parent_stream_id, 1);
  if (!events)
    return std::unexpected(
        fmt::format("failed to read parent stream: {}", events.error().to_string()));
  if (events->empty())
    return std::unexpected(fmt::format("parent stream '{}' has no events", parent_stream_id));
  const auto openings = run_openings(*events);
  if (openings.empty())
    return std::unexpected(
        fmt::format("parent stream '{}' has no PipelineRequested event — not a pipeline run",
                    parent_stream_id));
  if (openings.size() > 1)
    return std::unexpected(shared_stream_refusal(parent_stream_id, openings));
  const auto* requested = openings.front();
  // requested is the whole event, needed for its correlation id and for run_part; request is its
  // payload.
  const auto& request = *requested->kind.get_if<events::PipelineRequested>();

  const auto found = project.pipelines.find(request.pipeline);
  if (found == project.pipelines.end())
    return std::unexpected(fmt::format(
        "pipeline '{}' from parent stream not found in current project", request.pipeline));
  const auto& pipeline = found->second;
  // The fork step is looked up in the current project's pipeline, not in the parent run's events.
  if (std::none_of(pipeline.steps.begin(), pipeline.steps.end(),
                   [&](const auto& step) { return step.id == fork_at_step; }))
    return std::unexpected(fmt::format("fork step '{}' not found in pipeline '{}'. Available: [{}]",
                                       fork_at_step, request.pipeline, step_ids_of(pipeline)));
  auto execution = config::build_execution_plan(pipeline);
  if (!execution)
    return std::unexpected(
        fmt::format("failed to build execution plan: {}", execution.error().message()));

  const auto rerun = rerun_set_of(pipeline, fork_at_step);
  // A std::set, so the completeness check below visits frozen ids in sorted order and reports the
  // alphabetically first missing one.
  std::set<std::string> frozen;
  for (const auto& step : pipeline.steps)
    if (!rerun.contains(step.id)) frozen.insert(step.id);

  std::unordered_set<std::string> completed;
  // A step counts as completed if any of its WorkflowNodeCompleted events in this run succeeded,
  // even when another one failed.
  for (const auto& event : run_part(*events, *requested)) {
    if (const auto* node = event.kind.get_if<events::WorkflowNodeCompleted>();
        node != nullptr && node->success)
      completed.insert(node->node_id);
  }
  for (const auto& step : frozen) {
    if (!completed.contains(step))
      return std::unexpected(fmt::format(
          "step '{}' is upstream of fork point '{}' but did not complete successfully in parent "
          "stream — cannot resume",
          step, fork_at_step));
  }
  // Every pipeline step falls in exactly one of rerun and frozen, so this refuses only a
  // dependency that names no step of the current pipeline.
  for (const auto& step : pipeline.steps) {
    if (!rerun.contains(step.id)) continue;
    for (const auto& dependency : step.depends_on) {
      if (!rerun.contains(dependency) && !frozen.contains(dependency))
        return std::unexpected(fmt::format(
            "step '{}' now depends on '{}', which did not run in the parent stream — start a new "
            "run instead",
            step.id, dependency));
    }
  }

  ResumePlan plan{
      .pipeline = request.pipeline,
      .parent_stream_id = parent_stream_id,
      .fork_at_step = fork_at_step,
      .frozen_steps = {},
      .rerun_steps = {},
      .inputs = request.inputs,
      .parent_correlation_id = requested->correlation_id.value_or(util::Uuid::new_v4())};
  // Lists follow execution-plan order, level by level; a step missing from every level appears in
  // neither list.
  for (const auto& level : execution->levels) {
    for (const auto& id : level) {
      if (frozen.contains(id)) plan.frozen_steps.push_back(id);
      if (rerun.contains(id)) plan.rerun_steps.push_back(id);
    }
  }
  return plan;
}

std::expected<ResumePlan, std::string> plan(runtime::Runtime& runtime,
                                            const std::string& parent_stream_id,
                                            const std::string& fork_at_step) {
  return compute_resume_plan(*runtime.store, *runtime.config, parent_stream_id, fork_at_step);
}

std::expected<ResumeOutcome, std::string> resume_pipeline(runtime::Runtime& runtime,
                                                          const std::string& parent_stream_id,
                                                          const std::string& fork_at_step,
                                                          std::stop_token stop) {
  // The plan is recomputed here instead of being passed in, so it reflects the store and project
  // as they are now.
  auto planned = plan(runtime, parent_stream_id, fork_at_step);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const auto& the_plan = *planned;
  auto& store = *runtime.store;

  // Built again only to count the steps for the resumed run's WorkflowStarted.
  auto execution = config::build_execution_plan(runtime.config->pipelines.at(the_plan.pipeline));
  if (!execution)
    return std::unexpected(
        fmt::format("failed to build execution plan: {}", execution.error().message()));
  // The new run gets its own stream id and a fresh correlation id, different from the parent's.
  const ResumedStream run{.store = store,
                          .stream_id = new_run_stream_id(the_plan.pipeline),
                          .correlation_id = util::Uuid::new_v4()};

  auto parent = reread_parent_run(store, parent_stream_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Every frozen output is known before anything is written, so a run that cannot be resumed
  // leaves no half-opened stream behind.
  auto frozen_outputs = frozen_outputs_of(store, the_plan, *parent);
  if (!frozen_outputs) return std::unexpected(std::move(frozen_outputs.error()));

  // Writing starts here. A failure from this point returns the error, and the events already
  // appended stay in the store.
  if (auto opened = open_resumed_run(run, the_plan, step_count_of(*execution)); !opened)
    return std::unexpected(std::move(opened.error()));
  for (const auto& step : the_plan.frozen_steps) {
    if (auto copied = copy_frozen_step(run, parent_stream_id, *parent, step); !copied)
      return std::unexpected(std::move(copied.error()));
  }

  // frozen_outputs preload the outputs that the rerun steps' tasks and context read. frozen_steps,
  // as a set, tells run_level which steps to skip.
  const RunPipelineRequest request{
      .pipeline = the_plan.pipeline,
      .stream_id = run.stream_id,
      .resume = ResumeContext{.parent_stream_id = parent_stream_id,
                              .fork_at_step = fork_at_step,
                              .frozen_outputs = std::move(*frozen_outputs),
                              .frozen_steps = {the_plan.frozen_steps.begin(),
                                               the_plan.frozen_steps.end()}},
      .inputs = the_plan.inputs,
      .correlation_id = run.correlation_id};
  // The resumed run writes no progress; the stop token is passed through to the step runs.
  auto result = run_pipeline(runtime, request, silent_progress(), std::move(stop));
  if (!result) return std::unexpected(std::move(result.error()));
  return ResumeOutcome{run.stream_id, the_plan.frozen_steps, std::move(*result)};
}

}  // namespace velk::handlers
