#include "cli/runs_data.hpp"

#include <algorithm>

#include <fmt/format.h>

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

// The summary of one stream, or nothing when the stream holds no request (step sub-streams,
// the system stream).
std::optional<RunSummary> summarise(const std::string& stream_id,
                                    const std::vector<events::Event>& stream,
                                    const std::optional<std::string>& filter) {
  const events::Event* request_event = nullptr;
  const events::PipelineRequested* request = nullptr;
  for (const events::Event& event : stream) {
    if ((request = event.kind.get_if<events::PipelineRequested>())) {
      request_event = &event;
      break;
    }
  }
  if (request == nullptr) return std::nullopt;
  if (filter && request->pipeline != *filter) return std::nullopt;

  RunSummary run;
  run.stream_id = stream_id;
  run.pipeline = request->pipeline;
  run.started_at = request_event->timestamp;
  for (const events::Event& event : stream) {
    const auto* completed = event.kind.get_if<events::PipelineCompleted>();
    if (completed == nullptr || completed->pipeline != request->pipeline) continue;
    run.status = completed->success ? RunStatus::Ok : RunStatus::Failed;
    run.error = completed->error;
    run.duration = between(request_event->timestamp, event.timestamp);
    break;
  }
  for (const events::Event& event : stream) {
    if (const auto* fork = event.kind.get_if<events::ResumeForked>()) {
      run.fork = ForkOrigin{fork->parent_stream_id, fork->fork_at_step};
      break;
    }
  }
  std::vector<std::string> pairs;
  for (const auto& [name, value] : request->inputs) pairs.push_back(format_input_pair(name, value));
  std::ranges::sort(pairs);
  for (const std::string& pair : pairs) {
    if (!run.prompt.empty()) run.prompt += ' ';
    run.prompt += pair;
  }
  return run;
}

}  // namespace

std::string_view run_status_text(RunStatus status) {
  switch (status) {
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
  auto streams = store.list_streams();
  if (!streams) return std::unexpected("failed to list streams: " + streams.error().to_string());
  std::vector<RunSummary> runs;
  for (const auto& [stream_id, count] : *streams) {
    auto events = store.read_stream(stream_id, 1);
    if (!events) {
      return std::unexpected(
          fmt::format("failed to read stream {}: {}", stream_id, events.error().to_string()));
    }
    if (auto run = summarise(stream_id, *events, pipeline_filter)) runs.push_back(std::move(*run));
  }
  std::ranges::stable_sort(
      runs, [](const RunSummary& a, const RunSummary& b) { return a.started_at > b.started_at; });
  return runs;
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
