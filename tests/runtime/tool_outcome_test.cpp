/*
 * Checks that outcome_text renders each ToolOutcome kind with a fixed bracketed prefix, and that
 * reads_as_error decides an error only from how the rendered text begins.
 */
#include "runtime/tool_outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::runtime {
namespace {

// Each kind's text, and that the text of every kind but a result reads as an error, so a stored
// result and the outcome it was made from agree on the flag.
TEST(ToolOutcome, TextAndFlagOfEachKind) {
  using Kind = ToolOutcome::Kind;
  struct Case {
    ToolOutcome outcome;
    std::string text;
  };
  // Rejected drops its detail, and Unrouted has none, so both texts are the bare prefix; an empty
  // Result stays empty and still reads as no error.
  const std::vector<Case> cases = {
      {{.kind = Kind::Result, .detail = "made"}, "made"},
      {{.kind = Kind::Result, .detail = ""}, ""},
      {{.kind = Kind::ToolError, .detail = "no such file"}, "[tool error] no such file"},
      {{.kind = Kind::Denied, .detail = "rm is not allowed"},
       "[denied by policy] rm is not allowed"},
      {{.kind = Kind::Rejected, .detail = "ignored"}, "[rejected by human]"},
      {{.kind = Kind::Unrouted, .detail = {}},
       "[requires approval but no approval handler configured]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(c.outcome), c.text);
    // The flag is taken from the rendered text, not from the kind, so changing a prefix in either
    // function without the other fails here.
    EXPECT_EQ(reads_as_error(outcome_text(c.outcome)), c.outcome.kind != Kind::Result) << c.text;
  }
}

TEST(ToolOutcome, ErrorFlagFollowsThePrefixOnly) {
  // The match is case-sensitive and must start at position zero: a leading blank or "[Denied" does
  // not count, and "[tool" alone is too short, while "[denied" is enough.
  const std::vector<std::pair<std::string, bool>> cases = {{"[tool error] boom", true},
                                                           {"[denied", true},
                                                           {"[rejected", true},
                                                           {"[requires approval", true},
                                                           {"fine", false},
                                                           {" [tool error]", false},
                                                           {"[tool", false},
                                                           {"[Denied", false},
                                                           {"", false}};
  for (const auto& [text, error] : cases) EXPECT_EQ(reads_as_error(text), error) << text;
}

}  // namespace
}  // namespace velk::runtime
