#pragma once
// Runs as people see them: one summary per pipeline request, rebuilt from the store alone (no
// other bookkeeping exists), and the shared text form of a run's duration. Runs are keyed by
// their stream and their correlation id: connectors and webhook callers may put many requests
// on one stream, and each of them is a run of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/store/event_store.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velk::cli {

// Waiting: requested and never started (a service took the request and no run of it has
// begun); Running: started and not completed.
enum class RunStatus : std::uint8_t { Waiting, Running, Ok, Failed };

// "waiting", "running", "ok" or "FAIL".
std::string_view run_status_text(RunStatus status);
// "○", "◷", "✓" or "✗".
std::string_view run_status_icon(RunStatus status);

// Where a resumed run was forked from: its stream's first ResumeForked event.
struct ForkOrigin {
  std::string parent_stream_id;
  std::string fork_at_step;
  bool operator==(const ForkOrigin&) const = default;
};

struct RunSummary {
  std::string stream_id;
  std::string pipeline;        // of the run's PipelineRequested
  util::Timestamp started_at;  // that request's timestamp
  // Request to its PipelineCompleted (below), exact and signed; absent while the run has none.
  // A process that died mid-run leaves its run Running for ever.
  std::optional<std::chrono::nanoseconds> duration;
  RunStatus status = RunStatus::Running;
  std::string prompt;  // "name=value" pairs, sorted as whole texts, joined by one blank
  std::optional<std::string> error;
  std::optional<ForkOrigin> fork;
  std::optional<util::Uuid> correlation_id;  // the request's; absent when it carried none
  std::size_t runs_on_stream = 1;            // the number of runs the stream holds, this one too
  bool operator==(const RunSummary&) const = default;
};

// The runs of the store, newest first; runs that started at the same instant keep ascending
// stream-name order, and on one stream the order of their requests. Reads only the run-level
// events (requests, completions, fork records) through the store's kind index, so the cost
// follows the number of runs, not the size of the store. With a filter, only runs whose
// requested pipeline equals it byte for byte. Error: "failed to read run events: {}"; no partial
// list is returned.
//
// A stream holding one request is one run, as it always was: its first completion of the
// requested pipeline and its first fork record belong to it. On a stream holding several
// requests, a completion or fork record belongs to the run with its correlation id; a
// completion whose id names no run there goes to the earliest unfinished run of its pipeline
// whose request carried none (the router gives such a run an id of its own); a run start
// (`WorkflowStarted`) is matched the same way, and a run without one or a fork record is Waiting
// (Runs.ARequestNoRunStartedIsWaiting). A request repeating
// a correlation id already seen on its stream is the same run (Runs.RunsOfASharedStream).
// Malformed streams do not fail the listing: a second completion, or a completion of another
// pipeline, is ignored (RunsTest.SummariesOfEveryStreamShape, Runs.RunsOfASharedStream).
std::expected<std::vector<RunSummary>, std::string> build_run_summaries(
    events::EventStore& store, const std::optional<std::string>& pipeline_filter);

// For each failed run of `runs` (by index), the steps it started and never completed, in the
// order they started: a step cut short by a failed model call records no completion of its own.
// Reads the step events through the store's kind index; a run that did not fail gets no entry.
// Error: "failed to read step events: {}".
std::expected<std::map<std::size_t, std::vector<std::string>>, std::string> unfinished_steps(
    events::EventStore& store, std::span<const RunSummary> runs);

// "H:MM:SS" from an hour on, "M:SS" from a minute on, else "S.mmms"; a negative duration shows
// as 0.000s (clocks that disagree are no reason to print nonsense).
std::string format_duration(std::chrono::nanoseconds duration);

// "{}={}": a value longer than 40 characters keeps its first 40 bytes (cut back to a character
// boundary) and gains "…".
std::string format_input_pair(std::string_view name, std::string_view value);

}  // namespace velk::cli
