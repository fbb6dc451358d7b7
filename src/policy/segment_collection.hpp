#pragma once
// The walk over a whole command: its segments, their substitutions, nested shells and what
// each segment runs, each distinct segment read once, in the order in which they are judged.
// Segments are views into the command or into texts kept in the result.

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_reading.hpp"

namespace velk::policy {

// The distinct segments of a command, its substitutions, nested shells and what its segments run
// (CommandReading::further), in the order in which they are judged, each with its reading.
struct CollectedSegments {
  std::vector<std::string_view> segments;
  std::vector<CommandReading> readings;  // one for each segment
  // The index of the first text left whole at the nesting limit although it still holds several
  // segments, a substitution or a further command (judging it as one plain command would miss
  // what it runs), or of the text at which taking the command apart stopped because it would
  // take far more work than the command's size asks or because it nests backquotes by escaping;
  // or npos. Nothing is collected after it, nor after a segment whose reading is too_deep: the
  // command is refused there at the latest.
  std::size_t first_beyond_limit = std::string_view::npos;
  // A text taken apart compares names as arithmetic inside [[ ]], wherever the [[ stands.
  bool needs_approval = false;
  // Texts that are not pieces of the command (unquoted scripts, commands given to xargs); some
  // segments and readings point into them. Moving the whole keeps them in place.
  std::deque<std::string> texts;
};
CollectedSegments collect_segments(std::string_view whole_command);

}  // namespace velk::policy
