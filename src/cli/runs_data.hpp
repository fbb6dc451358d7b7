#pragma once
// Runs as people see them: one summary per stream that holds a pipeline request, rebuilt from
// the store alone (no other bookkeeping exists), and the shared text form of a run's duration.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/store/event_store.hpp"
#include "util/time.hpp"

namespace velk::cli {

enum class RunStatus : std::uint8_t { Running, Ok, Failed };

// "running", "ok" or "FAIL".
std::string_view run_status_text(RunStatus status);
// "◷", "✓" or "✗".
std::string_view run_status_icon(RunStatus status);

// Where a resumed run was forked from: its stream's first ResumeForked event.
struct ForkOrigin {
  std::string parent_stream_id;
  std::string fork_at_step;
  bool operator==(const ForkOrigin&) const = default;
};

struct RunSummary {
  std::string stream_id;
  std::string pipeline;        // of the stream's first PipelineRequested
  util::Timestamp started_at;  // that request's timestamp
  // Request to the first PipelineCompleted of the same pipeline, exact and signed; absent while
  // the run has none. A process that died mid-run leaves its run Running for ever.
  std::optional<std::chrono::nanoseconds> duration;
  RunStatus status = RunStatus::Running;
  std::string prompt;  // "name=value" pairs, sorted as whole texts, joined by one blank
  std::optional<std::string> error;
  std::optional<ForkOrigin> fork;
  bool operator==(const RunSummary&) const = default;
};

// Reads every stream of the store (one at a time, from sequence 1) and returns the runs, newest
// first; runs that started at the same instant keep ascending stream-name order. With a filter,
// only runs whose requested pipeline equals it byte for byte. Only reads. Errors: "failed to
// list streams: {}" and "failed to read stream {}: {}"; no partial list is returned. Malformed
// streams never fail: a second request or completion, or a completion of another pipeline, is
// ignored.
std::expected<std::vector<RunSummary>, std::string> build_run_summaries(
    events::EventStore& store, const std::optional<std::string>& pipeline_filter);

// "H:MM:SS" from an hour on, "M:SS" from a minute on, else "S.mmms"; a negative duration shows
// as 0.000s (clocks that disagree are no reason to print nonsense).
std::string format_duration(std::chrono::nanoseconds duration);

// "{}={}": a value longer than 40 characters keeps its first 40 bytes (cut back to a character
// boundary) and gains "…".
std::string format_input_pair(std::string_view name, std::string_view value);

}  // namespace velk::cli
