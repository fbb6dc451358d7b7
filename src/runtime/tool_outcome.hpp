#pragma once
// What became of one tool call that gives the model a result: the kind a caller decides on, and
// the one place the text the model sees is made from it.

#include <string>
#include <string_view>

namespace velk::runtime {

struct ToolOutcome {
  enum class Kind {
    Result,     // the tool ran and succeeded; `detail` is its output, as the model sees it
    ToolError,  // the tool failed, the call was refused before it was judged, or a stop came
                // before a granted call could start; `detail` says why
    Denied,     // the policy denied the call; `detail` is the verdict's reason
    Rejected,   // a human rejected the call, or the wait for a decision ended without one
    Unrouted,   // the call needed approval and no channel takes requests
  };

  Kind kind = Kind::Result;
  std::string detail;

  friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

// The call's result text for the model: a result's output unchanged, "[tool error] <detail>",
// "[denied by policy] <detail>", "[rejected by human]" or
// "[requires approval but no approval handler configured]" (ToolOutcome.TextAndFlagOfEachKind).
std::string outcome_text(const ToolOutcome& outcome);

// True exactly when the text begins with "[tool error]", "[denied", "[rejected" or
// "[requires approval": the error flag of a result known by its text alone, as a stored one is.
// A tool whose own output begins so is flagged too (ToolOutcome.ErrorFlagFollowsThePrefixOnly).
bool reads_as_error(std::string_view result);

}  // namespace velk::runtime
