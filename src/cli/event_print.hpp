#pragma once
// The console forms of one event for the event listing: a coloured header line with the
// summary or detail lines under it, or one line of event JSON.

#include <cstdio>
#include <string>

#include "events/event.hpp"
#include "events/store/store_error.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {

// The header (indent by depth, "#" and the sequence padded to 4, the UTC time of day with
// milliseconds, the kind tag coloured by style, "source=" and the source), then each non-empty
// line of the summary, or of the detail when `verbose`. Colour sequences are always written.
// `tool`: the tool the event is about (ToolCallNames), named in its lines.
util::TerminalText event_line_text(const events::Event& event, bool verbose,
                                   std::string_view tool = {});
// Writes event_line_text to `out`; false when the stream refused it.
bool print_event_line(const events::Event& event, bool verbose, std::FILE* out = stdout,
                      std::string_view tool = {});

// Writes the event's compact JSON and a line feed; false when the stream refused it. The JSON
// writer has no failure for an event (invalid UTF-8 is written as U+FFFD).
bool print_event_json(const events::Event& event, std::FILE* out = stdout);

// "failed to list streams: {}" with the error's text.
std::string format_list_streams_error(events::StoreError error);

}  // namespace velk::cli
