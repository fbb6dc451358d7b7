#include "cli/runs_data.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "events/kind_tag.hpp"
#include "handlers/run_request.hpp"
#include "util/utf8.hpp"

namespace velk::cli {
namespace {

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    util::utf8_sequence_at(text, pos, length);
    pos += length;
    ++count;
  }
  return count;
}

std::chrono::nanoseconds between(const util::Timestamp& from, const util::Timestamp& to) {
  auto seconds = std::chrono::seconds(to.seconds() - from.seconds());
  auto nanos = std::chrono::nanoseconds(static_cast<std::int64_t>(to.nanos()) -
                                        static_cast<std::int64_t>(from.nanos()));
  return seconds + nanos;
}

// The kinds a summary is made of; nothing else is read.
constexpr std::array<std::string_view, 4> kRunKinds{
    events::kind_tag_of<events::PipelineRequested>, events::kind_tag_of<events::PipelineCompleted>,
    events::kind_tag_of<events::ResumeForked>, events::kind_tag_of<events::WorkflowStarted>};

std::string prompt_of(const events::PipelineRequested& request) {
  std::vector<std::string> pairs;
  for (const auto& [name, value] : request.inputs) pairs.push_back(format_input_pair(name, value));
  std::ranges::sort(pairs);
  std::string prompt;
  for (const std::string& pair : pairs) {
    if (!prompt.empty()) prompt += ' ';
    prompt += pair;
  }
  return prompt;
}

// One run while its stream is being summarised: the summary and what it has been matched with.
struct OpenRun {
  RunSummary summary;
  const events::Event* request = nullptr;
  bool completed = false;
  bool forked = false;
};

void complete(OpenRun& run, const events::Event& event, const events::PipelineCompleted& done) {
  run.completed = true;
  run.summary.status = done.success ? RunStatus::Ok : RunStatus::Failed;
  run.summary.error = done.error;
  run.summary.duration = between(run.request->timestamp, event.timestamp);
}

// A run that has begun and has no completion yet is under way.
void start(OpenRun& run) {
  if (run.summary.status == RunStatus::Waiting) run.summary.status = RunStatus::Running;
}

void fork(OpenRun& run, const events::ResumeForked& forked) {
  run.forked = true;
  start(run);
  run.summary.fork = ForkOrigin{forked.parent_stream_id, forked.fork_at_step};
}

// Whether `run` still takes a completion of `pipeline` (a fork record when null).
bool still_open(const OpenRun& run, const std::string* pipeline) {
  return pipeline ? !run.completed && run.summary.pipeline == *pipeline : !run.forked;
}

// The run that a completion of `pipeline` (a fork record when null) belongs to. On a stream of
// its own, its one run, as long as that run takes it. On a shared stream, the run with the
// event's correlation id, or, for a completion whose id names no run of the stream, the
// earliest open run of its pipeline whose request carried no id.
OpenRun* owner_of(std::vector<OpenRun>& runs, const events::Event& event,
                  const std::string* pipeline) {
  if (runs.size() == 1) return still_open(runs.front(), pipeline) ? &runs.front() : nullptr;
  for (auto& run : runs) {
    if (event.correlation_id && run.summary.correlation_id == event.correlation_id)
      return still_open(run, pipeline) ? &run : nullptr;
  }
  if (pipeline == nullptr) return nullptr;
  for (auto& run : runs) {
    if (!run.summary.correlation_id && still_open(run, pipeline)) return &run;
  }
  return nullptr;
}

// The run a `WorkflowStarted` begins: on a stream of its own, its one run; on a shared stream,
// the run with the event's correlation id, else the earliest run still waiting whose request
// carried none.
OpenRun* starter_of(std::vector<OpenRun>& runs, const events::Event& event) {
  if (runs.size() == 1) return &runs.front();
  for (auto& run : runs)
    if (event.correlation_id && run.summary.correlation_id == event.correlation_id) return &run;
  for (auto& run : runs)
    if (!run.summary.correlation_id && run.summary.status == RunStatus::Waiting) return &run;
  return nullptr;
}

// The runs of one stream from its run-level events, in request order.
std::vector<OpenRun> summarise_stream(const std::string& stream_id,
                                      const std::vector<events::Event>& stream) {
  std::vector<OpenRun> runs;
  const auto openings = handlers::run_openings(stream);
  for (const events::Event* opening : openings) {
    const auto& request = *opening->kind.get_if<events::PipelineRequested>();
    OpenRun run;
    run.request = opening;
    run.summary.stream_id = stream_id;
    run.summary.pipeline = request.pipeline;
    run.summary.started_at = opening->timestamp;
    run.summary.prompt = prompt_of(request);
    run.summary.correlation_id = opening->correlation_id;
    run.summary.runs_on_stream = openings.size();
    run.summary.status = RunStatus::Waiting;  // until its start or fork record is met
    runs.push_back(std::move(run));
  }
  if (runs.empty()) return runs;

  for (const events::Event& event : stream) {
    if (const auto* done = event.kind.get_if<events::PipelineCompleted>()) {
      if (OpenRun* run = owner_of(runs, event, &done->pipeline)) complete(*run, event, *done);
    } else if (const auto* forked = event.kind.get_if<events::ResumeForked>()) {
      if (OpenRun* run = owner_of(runs, event, nullptr)) fork(*run, *forked);
    } else if (event.kind.is<events::WorkflowStarted>()) {
      if (OpenRun* run = starter_of(runs, event)) start(*run);
    }
  }
  return runs;
}

}  // namespace

std::string_view run_status_text(RunStatus status) {
  switch (status) {
    case RunStatus::Waiting:
      return "waiting";
    case RunStatus::Running:
      return "running";
    case RunStatus::Ok:
      return "ok";
    case RunStatus::Failed:
      return "FAIL";
  }
  return "running";
}

std::string_view run_status_icon(RunStatus status) {
  switch (status) {
    case RunStatus::Waiting:
      return "\u25CB";
    case RunStatus::Running:
      return "\u25F7";
    case RunStatus::Ok:
      return "\u2713";
    case RunStatus::Failed:
      return "\u2717";
  }
  return "\u25F7";
}

std::expected<std::vector<RunSummary>, std::string> build_run_summaries(
    events::EventStore& store, const std::optional<std::string>& pipeline_filter) {
  auto events = store.read_kinds(kRunKinds);
  if (!events) return std::unexpected("failed to read run events: " + events.error().to_string());
  // Ordered by stream name, each stream's events in append order, which is its sequence order.
  std::map<std::string, std::vector<events::Event>> streams;
  for (auto& event : *events) streams[event.stream_id].push_back(std::move(event));
  std::vector<RunSummary> runs;
  for (const auto& [stream_id, stream] : streams) {
    for (auto& run : summarise_stream(stream_id, stream)) {
      if (pipeline_filter && run.summary.pipeline != *pipeline_filter) continue;
      runs.push_back(std::move(run.summary));
    }
  }
  std::ranges::stable_sort(
      runs, [](const RunSummary& a, const RunSummary& b) { return a.started_at > b.started_at; });
  return runs;
}

std::expected<std::map<std::size_t, std::vector<std::string>>, std::string> unfinished_steps(
    events::EventStore& store, std::span<const RunSummary> runs) {
  std::map<std::size_t, std::vector<std::string>> unfinished;
  bool any_failed = std::ranges::any_of(
      runs, [](const RunSummary& run) { return run.status == RunStatus::Failed; });
  if (!any_failed) return unfinished;
  constexpr std::array<std::string_view, 2> kStepKinds{"workflow_node_started",
                                                       "workflow_node_completed"};
  auto events = store.read_kinds(kStepKinds);
  if (!events) return std::unexpected("failed to read step events: " + events.error().to_string());
  std::map<std::string_view, std::vector<const events::Event*>> streams;
  for (const auto& event : *events) streams[event.stream_id].push_back(&event);
  for (std::size_t index = 0; index < runs.size(); ++index) {
    const RunSummary& run = runs[index];
    if (run.status != RunStatus::Failed) continue;
    auto found = streams.find(run.stream_id);
    if (found == streams.end()) continue;
    std::vector<std::string> open;
    for (const events::Event* event : found->second) {
      // On a stream that several runs share, a run's steps carry its correlation id.
      if (run.runs_on_stream > 1 && event->correlation_id != run.correlation_id) continue;
      if (const auto* started = event->kind.get_if<events::WorkflowNodeStarted>()) {
        if (std::ranges::find(open, started->node_id) == open.end())
          open.push_back(started->node_id);
      } else if (const auto* completed = event->kind.get_if<events::WorkflowNodeCompleted>()) {
        std::erase(open, completed->node_id);
      }
    }
    if (!open.empty()) unfinished.emplace(index, std::move(open));
  }
  return unfinished;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  if (duration < std::chrono::nanoseconds::zero()) return "0.000s";
  auto s = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
  if (s >= 60) return fmt::format("{}:{:02}", s / 60, s % 60);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() % 1000;
  return fmt::format("{}.{:03}s", s % 60, millis);
}

std::string format_input_pair(std::string_view name, std::string_view value) {
  if (char_count(value) > 40) {
    return fmt::format("{}={}\u2026", name, util::cut_at_boundary(value, 40));
  }
  return fmt::format("{}={}", name, value);
}

}  // namespace velk::cli
