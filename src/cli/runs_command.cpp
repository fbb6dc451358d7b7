/*
 * Implements `velk runs`: reads run summaries from the project's existing event store, optionally
 * filtered by pipeline, and keeps the first `limit` of them. With `raw`, each run is written as
 * one JSON object per line. Otherwise a table with padded, escaped and middle-truncated columns is
 * written, along with a failed line for each step that was cut short. The helpers here measure
 * text by UTF-8 characters or char boundaries, so multi-byte text is never split inside a
 * character.
 */
#include "cli/runs_command.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "cli/store_location.hpp"
#include "events/store/factory.hpp"
#include "jsonio/json_writer.hpp"
#include "util/utf8.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {
namespace {

// One character on screen but three bytes in UTF-8, which truncate_middle counts as a single unit
// of its budget.
constexpr std::string_view kEllipsis = "\u2026";

// ANSI SGR colour sequences for each status; the empty string after the switch covers a value
// outside the enum.
std::string_view status_colour(RunStatus status) {
  switch (status) {
    case RunStatus::Waiting:
      return "\x1b[2m";
    case RunStatus::Running:
      return "\x1b[33m";
    case RunStatus::Ok:
      return "\x1b[32m";
    case RunStatus::Failed:
      return "\x1b[31m";
  }
  return "";
}

// The start in the local time zone, to the minute.
std::string local_minute(const util::Timestamp& at) {
  std::time_t seconds = static_cast<std::time_t>(at.seconds());
  std::tm local{};
  // A time localtime_r cannot convert is shown as a fixed all-zero minute rather than failing the
  // listing.
  if (::localtime_r(&seconds, &local) == nullptr) return "0000-00-00 00:00";
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, length);
}

// Pads `text` with blanks to `width` characters; longer texts stay whole.
std::string pad(std::string_view text, std::size_t width) {
  // Counts characters, not bytes: pos advances by the sequence length the call reports (starting
  // from 1), so pad("é", 3) sees one character in two bytes and appends two blanks.
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    util::utf8_sequence_at(text, pos, length);
    pos += length;
    ++chars;
  }
  std::string padded(text);
  if (chars < width) padded.append(width - chars, ' ');
  return padded;
}

// What tells apart the runs of a stream that holds several.
std::string shared_stream_mark(const RunSummary& run) {
  // The first eight characters of the correlation id are enough to tell runs of one stream apart
  // on screen; a run without one shows "none".
  const std::string id = run.correlation_id ? run.correlation_id->to_string().substr(0, 8) : "none";
  return fmt::format("  {}[correlation {}, one of {} runs on this stream]{}", kDim, id,
                     run.runs_on_stream, kReset);
}

}  // namespace

std::string truncate_middle(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // One unit of `max` is kept for the ellipsis, and `max` 0 yields the ellipsis alone. Example:
  // "abcdefghij" with max 5 gives budget 4, head "ab" and a tail starting at byte 8, so the result
  // is "ab…ij".
  std::size_t budget = max == 0 ? 0 : max - 1;
  std::size_t head = util::floor_char_boundary(text, budget / 2);
  std::size_t tail_length = budget - budget / 2;
  std::size_t tail = text.size() - std::min(tail_length, text.size());
  while (tail < text.size() && !util::is_char_boundary(text, tail)) ++tail;
  return fmt::format("{}{}{}", text.substr(0, head), kEllipsis, text.substr(tail));
}

// Keys are written in alphabetical order, and an absent value is written as JSON null rather than
// leaving out its key, except for correlation_id.
std::string run_json_line(const RunSummary& run) {
  std::string out;
  jsonio::JsonWriter json(out);
  json.begin_object();
  // Only runs that share their stream carry the id that tells them apart, so the line of a run
  // with a stream of its own stays as it always was.
  if (run.runs_on_stream > 1) {
    json.key("correlation_id");
    if (run.correlation_id) {
      json.string(run.correlation_id->to_string());
    } else {
      json.null();
    }
  }
  json.key("duration_ms");
  if (run.duration) {
    // duration_cast truncates toward zero, so 1.9 ms is written as 1.
    json.i64(std::chrono::duration_cast<std::chrono::milliseconds>(*run.duration).count());
  } else {
    json.null();
  }
  json.key("error");
  if (run.error) {
    json.string(*run.error);
  } else {
    json.null();
  }
  json.key("fork");
  if (run.fork) {
    json.begin_object();
    json.key("fork_at_step");
    json.string(run.fork->fork_at_step);
    json.key("parent_stream_id");
    json.string(run.fork->parent_stream_id);
    json.end_object();
  } else {
    json.null();
  }
  json.key("pipeline");
  json.string(run.pipeline);
  json.key("prompt");
  json.string(run.prompt);
  json.key("started_at");
  json.string(run.started_at.to_rfc3339_offset());
  json.key("status");
  json.string(run_status_text(run.status));
  json.key("stream_id");
  json.string(run.stream_id);
  json.end_object();
  return out;
}

std::string runs_table(const std::vector<RunSummary>& shown, std::size_t total,
                       const std::optional<std::string>& pipeline,
                       const std::map<std::size_t, std::vector<std::string>>& unfinished) {
  std::string filter =
      pipeline ? fmt::format(" {}(pipeline={}){}", kDim, util::terminal_line(*pipeline), kReset)
               : std::string();
  std::string text = fmt::format("{}Runs{}: {} total, showing {}{}\n\n", kBold, kReset, total,
                                 shown.size(), filter);
  // Stored texts are shown escaped, and the columns are as wide as what is shown.
  struct Shown {
    std::string stream_id, pipeline, prompt, parent;
  };
  std::vector<Shown> texts;
  // The starting widths are the lengths of the "stream" and "pipeline" headings, so a heading
  // always fits its column.
  std::size_t stream_width = 6;
  std::size_t pipeline_width = 8;
  for (const RunSummary& run : shown) {
    texts.push_back(
        {.stream_id = util::terminal_line(run.stream_id),
         .pipeline = util::terminal_line(run.pipeline),
         .prompt = util::terminal_line(util::cut_at_boundary(run.prompt, 60)),
         .parent = run.fork ? util::terminal_line(run.fork->parent_stream_id) : std::string()});
    stream_width = std::max(stream_width, texts.back().stream_id.size());
    pipeline_width = std::max(pipeline_width, texts.back().pipeline.size());
  }
  // Stream ids wider than 40 are cut in the middle when printed below, keeping both ends visible.
  stream_width = std::min<std::size_t>(stream_width, 40);
  text += fmt::format("  {}{}  {}  {}  {}  {}  prompt{}\n", kDim, pad("stream", stream_width),
                      pad("pipeline", pipeline_width), pad("started", 19), pad("duration", 8),
                      pad("status", 7), kReset);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const RunSummary& run = shown[i];
    const Shown& text_of = texts[i];
    std::string duration = run.duration ? format_duration(*run.duration) : "\u2014";
    std::string fork;
    if (run.fork) {
      // The parent stream id is cut in the middle to 24 so that the fork note stays short.
      fork = fmt::format("  {}\u21A9 from {}:{}{}", kDim, truncate_middle(text_of.parent, 24),
                         util::terminal_line(run.fork->fork_at_step), kReset);
    }
    if (run.runs_on_stream > 1) fork += shared_stream_mark(run);
    text += fmt::format("  {}  {}  {}  {}  {}{} {}{}  {}{}{}{}\n",
                        pad(truncate_middle(text_of.stream_id, stream_width), stream_width),
                        pad(text_of.pipeline, pipeline_width), local_minute(run.started_at),
                        pad(duration, 8), status_colour(run.status), run_status_icon(run.status),
                        run_status_text(run.status), kReset, kDim, text_of.prompt, kReset, fork);
    // A step the run's end cut short shows as failed, with the run's error.
    if (auto steps = unfinished.find(i); steps != unfinished.end()) {
      // Unfinished steps are keyed by the run's index in `shown`. The run's error is cut to 200
      // and escaped, and a run without an error gets a fixed explanation.
      const std::string error = run.error
                                    ? util::terminal_line(util::cut_at_boundary(*run.error, 200))
                                    : std::string("the run ended before it completed");
      for (const std::string& step : steps->second)
        text += fmt::format("    {}\u2717 step {}{}{}: {}{}\n", status_colour(RunStatus::Failed),
                            util::terminal_line(step), kReset, kDim, error, kReset);
    }
  }
  return text;
}

CommandOutcome cmd_runs(const std::optional<std::string>& pipeline, std::uint64_t limit, bool raw,
                        const std::filesystem::path& project_dir, Console console) {
  auto store = open_existing_store(project_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  auto runs = build_run_summaries(**store, pipeline);
  if (!runs) return std::unexpected(runs.error());
  std::size_t total = runs->size();
  // The min keeps the copy inside the summaries when `limit` exceeds their count; a limit of 0
  // leaves nothing to show.
  std::vector<RunSummary> shown(
      runs->begin(),
      runs->begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, total)));
  // With nothing to show, only the table mode prints a notice; raw mode prints nothing and
  // succeeds.
  if (shown.empty()) {
    if (!raw && !put(console.out, util::OwnText("No runs recorded yet.\n")))
      return write_failure_outcome(errno);
    return {};
  }
  if (raw) {
    for (const RunSummary& run : shown) {
      if (!put_json(console.out, run_json_line(run) + "\n")) return write_failure_outcome(errno);
    }
    return {};
  }
  // Unfinished steps are looked up only for the table; raw lines do not include them.
  auto unfinished = unfinished_steps(**store, shown);
  if (!unfinished) return std::unexpected(unfinished.error());
  // The table escapes each stored text as it lays out its columns.
  if (!put(console.out,
           util::TerminalText::vouched(runs_table(shown, total, pipeline, *unfinished))))
    return write_failure_outcome(errno);
  return {};
}

}  // namespace velk::cli
