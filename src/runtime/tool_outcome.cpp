/*
 * Turns a ToolOutcome into the text the model sees, and tells an error result again from its
 * leading bracket alone.
 */
#include "runtime/tool_outcome.hpp"

#include <algorithm>
#include <array>

namespace velk::runtime {

namespace {

// These prefixes are shorter than the full texts outcome_text writes, so "[denied" matches
// "[denied by policy] ...". Every non-Result kind's text begins with one of them.
constexpr std::array<std::string_view, 4> kErrorPrefixes = {"[tool error]", "[denied", "[rejected",
                                                            "[requires approval"};

}  // namespace

std::string outcome_text(const ToolOutcome& outcome) {
  switch (outcome.kind) {
    case ToolOutcome::Kind::Result:
      return outcome.detail;
    case ToolOutcome::Kind::ToolError:
      return "[tool error] " + outcome.detail;
    case ToolOutcome::Kind::Denied:
      return "[denied by policy] " + outcome.detail;
    case ToolOutcome::Kind::Rejected:
      return "[rejected by human]";
    case ToolOutcome::Kind::Unrouted:
      return "[requires approval but no approval handler configured]";
  }
  // Reached only for a kind value outside the enumerators, which falls back to the bare detail.
  return outcome.detail;
}

bool reads_as_error(std::string_view result) {
  return std::any_of(kErrorPrefixes.begin(), kErrorPrefixes.end(),
                     [&](std::string_view prefix) { return result.starts_with(prefix); });
}

}  // namespace velk::runtime
