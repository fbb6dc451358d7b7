/*
 * Formats one event for the console, either as a header line with indented body lines built from
 * render_event or as its serialized JSON on one line. event_line_text takes the style, depth and
 * texts from render_event and adds the sequence, the UTC time and the source. It passes the kind
 * tag, the source and the body lines through TerminalText::line or lines. The print functions only
 * hand the finished text to put or put_json.
 */
#include "cli/event_print.hpp"

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/event_render.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {
namespace {

// Each style has its own escape sequence, written before the kind tag; Plain gets none, and the
// final return covers a value outside the enum.
util::OwnText style_colour(EventStyle style) {
  switch (style) {
    case EventStyle::Plain:
      return "";
    case EventStyle::Success:
      return "\x1b[32m";
    case EventStyle::Failure:
      return "\x1b[31m";
    case EventStyle::Attention:
      return "\x1b[33m";
    case EventStyle::Info:
      return "\x1b[36m";
    case EventStyle::Action:
      return "\x1b[35m";
    case EventStyle::Muted:
      return "\x1b[2m";
  }
  return "";
}

// "%H:%M:%S" and the milliseconds, truncated, of the UTC time of day.
util::TerminalText time_of_day(const util::Timestamp& timestamp) {
  std::int64_t seconds = timestamp.seconds();
  // The double modulo keeps the time of day within 0..86399 for times before the epoch: -1 second
  // gives 86399, printed as 23:59:59.
  std::int64_t day_seconds = ((seconds % 86400) + 86400) % 86400;
  std::uint32_t nanos = timestamp.nanos();
  std::int64_t second = day_seconds % 60;
  // A leap second is printed as second 60; the code takes the nanos to run past a billion there
  // and removes the billion, so the milliseconds count within that second.
  if (timestamp.is_leap_second()) {
    second = 60;
    nanos -= 1'000'000'000;
  }
  // Milliseconds are truncated, not rounded: 12345678 nanos print as .012.
  return util::TerminalText::format("{:02}:{:02}:{:02}.{:03}", day_seconds / 3600,
                                    day_seconds / 60 % 60, second, nanos / 1'000'000);
}

}  // namespace

util::TerminalText event_line_text(const events::Event& event, bool verbose,
                                   std::string_view tool) {
  EventRender render = render_event(event, tool);
  util::TerminalText indent;
  // Two spaces per depth level, applied to the header and to every body line.
  for (std::uint8_t level = 0; level < render.depth; ++level) indent += "  ";
  util::TerminalText text = util::TerminalText::format(
      "{}{}#{:<4} {}{} {}{}{}{} {}source={}{}\n", indent, kDim, event.sequence,
      time_of_day(event.timestamp), kReset, style_colour(render.style), kBold,
      util::TerminalText::line(event.kind_tag()), kReset, kDim,
      util::TerminalText::line(event.source), kReset);
  std::string_view body = verbose ? render.detail : render.summary;
  // Body lines of a Plain event keep normal intensity; every other style dims them.
  const util::OwnText line_dim = render.style == EventStyle::Plain ? util::OwnText("") : kDim;
  while (!body.empty()) {
    std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    bool ended = end != std::string_view::npos;
    body.remove_prefix(ended ? end + 1 : body.size());
    // A carriage return is dropped only before a line feed, so CRLF text prints without stray
    // returns, while a last line with no line feed keeps its CR.
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    // Empty lines are skipped, including those emptied by that drop, so a body of "a\n\nb" prints
    // two lines.
    if (line.empty()) continue;
    text += util::TerminalText::format("{}  {}{}{}\n", indent, line_dim,
                                       util::TerminalText::lines(line), kReset);
  }
  return text;
}

bool print_event_line(const events::Event& event, bool verbose, std::FILE* out,
                      std::string_view tool) {
  return put(out, event_line_text(event, verbose, tool));
}

bool print_event_json(const events::Event& event, std::FILE* out) {
  std::string text;
  // The line feed goes into the same buffer, so one put_json call writes the whole line.
  event.serialize(text);
  text += '\n';
  return put_json(out, text);
}

std::string format_list_streams_error(events::StoreError error) {
  return "failed to list streams: " + error.to_string();
}

}  // namespace velk::cli
