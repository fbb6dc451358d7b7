/*
 * Tests the terminal cell layer by rendering into in-memory Buffers and comparing their text, so
 * no terminal is needed. split divides a Rect by length, min and percentage constraints.
 * set_string writes text cell by cell, with control characters blanked and wide characters taking
 * two cells. Block draws a titled frame, ListView scrolls to keep the selected item whole, and
 * Paragraph wraps text at blanks.
 */
#include "cli/observe/cells.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::cli::observe {
namespace {

std::vector<std::uint16_t> widths(const std::vector<Rect>& rects) {
  std::vector<std::uint16_t> out;
  for (const auto& r : rects) out.push_back(r.width);
  return out;
}

TEST(Cells, SplitServesLengthsFirstAndRoundsPercentagesWithoutGaps) {
  const Constraint panels[] = {Constraint::percentage(28), Constraint::percentage(32),
                               Constraint::percentage(40)};
  // 160 columns give 28% = 44.8, rounded to 45, 32% = 51.2, rounded to 51, and 40% = 64, which
  // adds up to exactly 160.
  EXPECT_EQ(widths(split(Rect{0, 0, 160, 1}, Direction::Horizontal, panels)),
            (std::vector<std::uint16_t>{45, 51, 64}));
  const auto narrow = split(Rect{0, 0, 61, 1}, Direction::Horizontal, panels);
  // At 61 columns the last part still ends at the right edge, so rounding leaves no gap.
  EXPECT_EQ(narrow.back().right(), 61);

  const Constraint rows[] = {Constraint::min(1), Constraint::length(1)};
  // The length(1) row is served first and min(1) takes the remaining 23 rows. With a height of
  // only 1, the two rows share that single row.
  const auto screen = split(Rect{0, 0, 80, 24}, Direction::Vertical, rows);
  EXPECT_EQ(screen[0], (Rect{0, 0, 80, 23}));
  EXPECT_EQ(screen[1], (Rect{0, 23, 80, 1}));
  const auto tiny = split(Rect{0, 0, 80, 1}, Direction::Vertical, rows);
  EXPECT_EQ(tiny[0].height + tiny[1].height, 1);

  // Percentages adding up to less than 100 leave the rest after the last part.
  const Constraint popup[] = {Constraint::percentage(17), Constraint::percentage(65),
                              Constraint::percentage(17)};
  const auto middle = split(Rect{0, 0, 100, 100}, Direction::Vertical, popup)[1];
  EXPECT_EQ(middle.y, 17);
  EXPECT_EQ(middle.height, 65);
}

TEST(Cells, ControlCharactersNeverReachTheTerminalAndWideCharactersTakeTwoCells) {
  Buffer buf(Rect{0, 0, 8, 1});
  // ESC and tab each become a single space, which keeps the row at 8 columns.
  buf.set_string(0, 0, "a\x1b[2Jb\tc", Style{}, 8);
  EXPECT_EQ(buf.row_text(0), "a [2Jb c");

  Buffer wide(Rect{0, 0, 5, 1});
  const auto end = wide.set_string(0, 0, "日本語", Style{}, 5);
  EXPECT_EQ(end, 4);  // the third character would need columns 4 and 5
  EXPECT_EQ(wide.row_text(0), "日本 ");
  // e with a combining accent takes 1 cell, the check mark 1 and the wide character 2, for 4 in
  // all.
  EXPECT_EQ(text_width("e\u0301✓日"), 4u);
}

TEST(Cells, BlockDrawsFrameAndTitleInTheBorderStyle) {
  Buffer buf(Rect{0, 0, 12, 3});
  const Style border = fg(colors::cyan).with(kBold);
  // The title sits in the top border and the inner area shrinks by one cell on each side: a 12x3
  // buffer leaves {1, 1, 10, 1}.
  const Rect inner = Block{Line::plain("Runs (2)"), border}.render(buf, buf.area());
  EXPECT_EQ(inner, (Rect{1, 1, 10, 1}));
  EXPECT_EQ(buf.to_text(), "┌Runs (2)──┐\n│          │\n└──────────┘");
  EXPECT_EQ(buf.at(3, 0).fg, colors::cyan);
  EXPECT_EQ(buf.at(3, 0).modifiers, kBold);
}

TEST(Cells, ListScrollsJustEnoughToShowTheSelectedItemWhole) {
  std::vector<Text> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back({Line::plain("item " + std::to_string(i)), Line::plain("  more")});
  }
  const auto draw = [&](std::optional<std::size_t> selected) {
    Buffer buf(Rect{0, 0, 10, 5});
    ListView list;
    list.count = items.size();
    list.item = [&](std::size_t i) { return items[i]; };
    list.selected = selected;
    list.highlight_style = Style{}.with(kBold);
    list.render(buf, buf.area());
    return buf;
  };
  EXPECT_EQ(draw(std::nullopt).to_text(), "item 0\n  more\nitem 1\n  more\nitem 2");
  // With a selection, every line gets a two-column prefix, "» " on the selected item's first line
  // and blanks on the others.
  EXPECT_EQ(draw(1).to_text(), "  item 0\n    more\n» item 1\n    more\n  item 2");
  // Item 3 ends on row 8: the view starts at item 2, the last one that still shows it whole.
  const auto scrolled = draw(3);
  EXPECT_EQ(scrolled.to_text(), "  item 2\n    more\n» item 3\n    more\n  item 4");
  // The highlight covers every line of the selected item, up to the last column. Row 3 is item 3's
  // second line, and row 4, which belongs to item 4, is not bold.
  EXPECT_EQ(scrolled.at(9, 3).modifiers, kBold);
  EXPECT_EQ(scrolled.at(9, 4).modifiers, 0);
  // An index past the end selects the last item.
  EXPECT_EQ(draw(99).row_text(2), "» item 5  ");
}

TEST(Cells, ParagraphWrapsAtBlanksKeepsLeadingBlanksAndBreaksLongWords) {
  const Text lines = {Line::plain("alpha beta gamma"), Line::plain("  indented"), Line{},
                      Line::plain("abcdefghijkl")};
  std::vector<std::string> rows;
  for (const auto& row : wrap_lines(lines, 10)) rows.push_back(row.text());
  // The blank where a line breaks is dropped, leading blanks are kept, an empty line stays a row,
  // and a word longer than the width is cut at 10 columns.
  EXPECT_EQ(rows, (std::vector<std::string>{"alpha beta", "gamma", "  indented", "", "abcdefghij",
                                            "kl"}));
  Buffer buf(Rect{0, 0, 10, 2});
  // A 2-row area shows only the first two wrapped rows.
  Paragraph{lines}.render(buf, buf.area());
  EXPECT_EQ(buf.to_text(), "alpha beta\ngamma");
}

}  // namespace
}  // namespace velk::cli::observe
