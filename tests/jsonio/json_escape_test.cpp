/*
 * Tests decode_escape, which reads one escape from the text after a backslash, moves pos to where
 * reading ended and appends the decoded text to out, or else returns an EscapeError. Each row is
 * decoded under one EscapeSyntax. A success is then repeated with a null output to show that
 * checking alone reaches the same end.
 */
#include "jsonio/json_escape.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velk::jsonio {
namespace {

// Each row is the text after a backslash: what it decodes to and where reading ends, or the
// fault and where reading stopped.
TEST(JsonEscape, DecodesAndStopsAtEachFault) {
  using S = EscapeSyntax;
  using F = EscapeFault;
  struct Row {
    S syntax;
    std::string text;
    std::optional<std::string> decoded;  // none: a fault
    std::size_t end;
    EscapeError error = {F::Unknown};
  };
  const std::vector<Row> rows = {
      {S::Json, "n!", "\n", 1},
      {S::Json, "/", "/", 1},
      {S::Json, "\"", "\"", 1},
      {S::Json, "'", std::nullopt, 1, {F::Unknown}},
      {S::JsonSingleQuoted, "'", "'", 1},
      {S::JsonSingleQuoted, "\"", std::nullopt, 1, {F::Unknown}},
      {S::Json, "u00e9x", "\xC3\xA9", 5},
      {S::Json, "ud83d\\ude00", "\xF0\x9F\x98\x80", 11},
      {S::Json, "u12", std::nullopt, 3, {F::Truncated}},
      {S::Json, "u1g34", std::nullopt, 3, {F::NotHex}},
      {S::Json, "udc00", std::nullopt, 5, {F::LoneLowSurrogate}},
      {S::Json, "ud800", std::nullopt, 5, {F::Truncated, true}},
      {S::Json, "ud800\\n", std::nullopt, 7, {F::NoLowHalf, true}},
      {S::Json, "ud800x", std::nullopt, 6, {F::NoLowHalf, true}},
      {S::Json, "ud800\\u00", std::nullopt, 9, {F::Truncated, true}},
      {S::Json, "ud800\\u0041", std::nullopt, 11, {F::NotLowHalf, true}},
      {S::Json, "x41", std::nullopt, 1, {F::Unknown}},
      {S::Template, "x41", "A", 3},
      {S::Template, "U0001F600", "\xF0\x9F\x98\x80", 9},
      {S::Template, "0", std::string(1, '\0'), 1},
      {S::Template, "\n", "", 1},
      {S::Template, "/", "\\/", 1},
      {S::Template, "ud800", std::nullopt, 5, {F::NoCharacter}},
      {S::Template, "U00110000", std::nullopt, 9, {F::NoCharacter}},
      {S::Template, "x4'", std::nullopt, 3, {F::NotHex}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The leading "<" shows that decode_escape appends to out rather than replacing it.
    std::string out = "<";
    std::size_t pos = 0;
    auto done = decode_escape(row.text, pos, &out, row.syntax);
    EXPECT_EQ(pos, row.end);
    if (row.decoded) {
      ASSERT_TRUE(done);
      EXPECT_EQ(out, "<" + *row.decoded);
      // Checking alone reads as far and writes nothing.
      std::size_t checked = 0;
      EXPECT_TRUE(decode_escape(row.text, checked, nullptr, row.syntax));
      EXPECT_EQ(checked, row.end);
    } else {
      // ASSERT leaves the test here, so error() is never read from a success.
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), row.error);
    }
  }
}

}  // namespace
}  // namespace velk::jsonio
