/*
 * Measures text in terminal columns and draws it into a grid of styled cells, with the layout and
 * widgets the screen uses. All text passes through for_each_glyph, which decodes UTF-8, turns
 * control characters into a blank and invalid bytes into the replacement character, and sizes each
 * glyph with char_width. Because text_width, set_string and wrap_lines all read that one stream,
 * measuring and drawing agree on widths. Widgets write through draw_line and set_string, which cut
 * at a column budget and at the buffer's right edge. Styles are patches: a cell keeps any colour a
 * style leaves unset, and modifiers only accumulate.
 */
#include "cli/observe/cells.hpp"

#include <algorithm>
#include <cmath>

#include "util/utf8.hpp"

namespace velk::cli::observe {

// Colours set in `over` win, and modifiers are the union of both; e.g. {fg red, bold} patched with
// {bg green, italic} gives fg red, bg green, bold|italic.
Style Style::patched(const Style& over) const {
  Style out = *this;
  if (over.fg) out.fg = over.fg;
  if (over.bg) out.bg = over.bg;
  out.add |= over.add;
  return out;
}

// Modifiers are OR-ed in and never cleared here, so Buffer::reset is the only way to drop one from
// a cell.
void Cell::apply(const Style& style) {
  if (style.fg) fg = *style.fg;
  if (style.bg) bg = *style.bg;
  modifiers |= style.add;
}

// When the rect is smaller than twice the margin, the result is a zero-size rect moved in by at
// most the rect's own size; e.g. width 1, height 5, margin 1 gives (x+1, y+1, 0, 0), while 10x5
// gives (x+1, y+1, 8, 3).
Rect Rect::inner(std::uint16_t margin) const {
  if (width < 2 * margin || height < 2 * margin) {
    return Rect{static_cast<std::uint16_t>(x + std::min<int>(margin, width)),
                static_cast<std::uint16_t>(y + std::min<int>(margin, height)), 0, 0};
  }
  return Rect{static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
              static_cast<std::uint16_t>(width - 2 * margin),
              static_cast<std::uint16_t>(height - 2 * margin)};
}

namespace {

struct Range {
  char32_t first, last;
};

// Combining marks and zero-width format characters.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};
// East Asian wide and full-width characters, and the emoji blocks terminals draw double.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Needs `ranges` sorted by `first` and not overlapping: upper_bound finds the first range that
// starts after cp, so only the range before it can contain cp.
bool in(std::span<const Range> ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  return it != ranges.begin() && cp <= (it - 1)->last;
}

// C0 controls, DEL and the C1 controls 0x80–0x9F.
bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

// One drawable character of a text: its bytes (a blank for a control character) and columns.
struct Glyph {
  std::string_view bytes;
  int width;
};

template <class F>
void for_each_glyph(std::string_view text, F&& f) {
  // decode_utf8 advances pos past the bytes it consumed, and that is what moves the loop forward.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::decode_utf8(text, pos);
    if (is_control(cp)) {
      f(Glyph{" ", 1});
    } else if (cp == 0xFFFD && !util::is_valid_utf8(text.substr(start, pos - start))) {
      f(Glyph{util::kReplacementChar, 1});
    } else {
      f(Glyph{text.substr(start, pos - start), char_width(cp)});
    }
  }
}

}  // namespace

// Below 0x300 every code point is one column, since no zero-width or wide range starts lower; e.g.
// 0x4E2D falls in 0x4E00–0x9FFF and takes 2, while 0x0301 is a combining mark and takes 0.
int char_width(char32_t cp) {
  if (cp < 0x300) return 1;
  if (in(kZeroWidth, cp)) return 0;
  if (in(kWide, cp)) return 2;
  return 1;
}

// Control characters and invalid sequences count one column each, the same as set_string draws
// them.
std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  for_each_glyph(text, [&](const Glyph& g) { width += static_cast<std::size_t>(g.width); });
  return width;
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

// Coordinates are absolute screen positions and are not checked, so callers must keep them inside
// area_; e.g. with the area at (2,1) and width 10, at(5,3) is cell 2*10+3 = 23.
Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::size_t max_width) {
  // A row outside the area, or a start left of it, draws nothing and returns x unchanged.
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  // Starting at or past the right edge gives a limit of 0, so nothing is written.
  const std::size_t limit =
      std::min<std::size_t>(max_width, x < area_.right() ? area_.right() - x : 0);
  std::size_t used = 0;
  Cell* last = nullptr;
  bool stopped = false;
  for_each_glyph(text, [&](const Glyph& g) {
    if (stopped) return;
    // A zero-width mark is appended to the previous cell so it combines with that character; a
    // mark before any written cell is dropped.
    if (g.width == 0) {
      if (last != nullptr) last->symbol.append(g.bytes);
      return;
    }
    // The first glyph that does not fit ends the write, and `stopped` keeps later narrower glyphs
    // from appearing after a gap; e.g. with a limit of 3, "ab中" writes a and b, stops at 中 (2+2 >
    // 3) and returns x+2.
    if (used + static_cast<std::size_t>(g.width) > limit) {
      stopped = true;
      return;
    }
    Cell& cell = at(static_cast<std::uint16_t>(x + used), y);
    cell.symbol.assign(g.bytes);
    cell.apply(style);
    last = &cell;
    // The right half gets the style but an empty symbol, so a row's text holds the wide character
    // only once.
    for (int extra = 1; extra < g.width; ++extra) {
      Cell& half = at(static_cast<std::uint16_t>(x + used + extra), y);
      half.symbol.clear();
      half.apply(style);
    }
    used += static_cast<std::size_t>(g.width);
  });
  return static_cast<std::uint16_t>(x + used);
}

namespace {
// The intersection of the two rects, computed in int; disjoint rects give an empty Rect at the
// origin.
Rect clip(Rect r, const Rect& to) {
  const int x0 = std::max<int>(r.x, to.x), y0 = std::max<int>(r.y, to.y);
  const int x1 = std::min<int>(r.right(), to.right()), y1 = std::min<int>(r.bottom(), to.bottom());
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0),
              static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)};
}
}  // namespace

void Buffer::set_style(Rect rect, const Style& style) {
  rect = clip(rect, area_);
  for (std::uint16_t y = rect.y; y < rect.bottom(); ++y) {
    for (std::uint16_t x = rect.x; x < rect.right(); ++x) at(x, y).apply(style);
  }
}

// Cell{} is a blank with default colours and no modifiers.
void Buffer::reset(Rect rect) {
  rect = clip(rect, area_);
  for (std::uint16_t y = rect.y; y < rect.bottom(); ++y) {
    for (std::uint16_t x = rect.x; x < rect.right(); ++x) at(x, y) = Cell{};
  }
}

// Requires y inside the area; a wide character's empty right half adds nothing to the text.
std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol;
  return out;
}

std::string Buffer::to_text() const {
  std::string out;
  for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
    std::string row = row_text(y);
    // For an all-blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the row is
    // erased entirely.
    row.erase(row.find_last_not_of(' ') + 1);
    if (y != area_.y) out += '\n';
    out += row;
  }
  return out;
}

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const auto& span : spans) w += text_width(span.text);
  return w;
}

std::string Line::text() const {
  std::string out;
  for (const auto& span : spans) out += span.text;
  return out;
}

// Each span gets the budget that is left, and its own style is patched over `base`; the loop ends
// once the columns used reach max_width.
std::uint16_t draw_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line,
                        std::size_t max_width, const Style& base) {
  std::uint16_t at = x;
  for (const auto& span : line.spans) {
    const std::size_t used = at - x;
    if (used >= max_width) break;
    at = buf.set_string(at, y, span.text, base.patched(span.style), max_width - used);
  }
  return at;
}

// With only percentages, each boundary is the rounded cumulative share capped at the total; e.g.
// total 10 with 33/33/34 gives edges 3, 7 and 10, so sizes 3, 4 and 3.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
  const bool vertical = direction == Direction::Vertical;
  const int total = vertical ? area.height : area.width;
  std::vector<int> sizes(constraints.size(), 0);
  const bool all_percent = std::all_of(constraints.begin(), constraints.end(), [](auto& c) {
    return c.kind == Constraint::Kind::Percentage;
  });
  if (all_percent) {
    int cumulative = 0, previous = 0;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      cumulative += constraints[i].value;
      const int edge = std::min(
          total, static_cast<int>(std::lround(static_cast<double>(total) * cumulative / 100.0)));
      sizes[i] = std::max(0, edge - previous);
      previous = std::max(previous, edge);
    }
  } else {
    int used = 0;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      const auto& c = constraints[i];
      if (c.kind == Constraint::Kind::Length) {
        sizes[i] = c.value;
      } else if (c.kind == Constraint::Kind::Percentage) {
        // Percentages mixed with other kinds are rounded down.
        sizes[i] = total * c.value / 100;
      } else {
        sizes[i] = c.value;
      }
      used += sizes[i];
    }
    if (used < total) {
      // What is left goes to the first minimum, else to the last part.
      std::size_t target = constraints.size() - 1;
      for (std::size_t i = 0; i < constraints.size(); ++i) {
        if (constraints[i].kind == Constraint::Kind::Min) {
          target = i;
          break;
        }
      }
      if (!constraints.empty()) sizes[target] += total - used;
    }
    // Overflow is taken from the last part backwards, each part going no lower than 0; e.g. total
    // 8 with lengths 5 and 5 gives 5 and 3, and total 20 with length 3, min 5, length 2 gives 3,
    // 15 and 2 in the branch above.
    for (std::size_t i = constraints.size(); i-- > 0 && used > total;) {
      const int cut = std::min(sizes[i], used - total);
      sizes[i] -= cut;
      used -= cut;
    }
  }
  std::vector<Rect> out;
  // Parts are laid end to end from the area's start; the other dimension stays the area's.
  int offset = vertical ? area.y : area.x;
  for (int size : sizes) {
    Rect r = area;
    if (vertical) {
      r.y = static_cast<std::uint16_t>(offset);
      r.height = static_cast<std::uint16_t>(size);
    } else {
      r.x = static_cast<std::uint16_t>(offset);
      r.width = static_cast<std::uint16_t>(size);
    }
    offset += size;
    out.push_back(r);
  }
  return out;
}

// The edges are drawn first, then the corners overwrite their ends, then the title starts one
// column in and is cut two columns short so it never covers a corner.
Rect Block::render(Buffer& buf, Rect area) const {
  if (area.width == 0 || area.height == 0) return Rect{area.x, area.y, 0, 0};
  const std::uint16_t right = area.right() - 1, bottom = area.bottom() - 1;
  for (std::uint16_t x = area.x; x <= right; ++x) {
    buf.set_string(x, area.y, "─", border_style, 1);
    buf.set_string(x, bottom, "─", border_style, 1);
  }
  for (std::uint16_t y = area.y; y <= bottom; ++y) {
    buf.set_string(area.x, y, "│", border_style, 1);
    buf.set_string(right, y, "│", border_style, 1);
  }
  buf.set_string(area.x, area.y, "┌", border_style, 1);
  buf.set_string(right, area.y, "┐", border_style, 1);
  buf.set_string(area.x, bottom, "└", border_style, 1);
  buf.set_string(right, bottom, "┘", border_style, 1);
  if (area.width > 2) {
    draw_line(buf, area.x + 1, area.y, title, area.width - 2, border_style);
  }
  return area.inner(1);
}

// Without `height`, each item is built just to count its rows.
void ListView::render(Buffer& buf, Rect area) const {
  if (area.width == 0 || area.height == 0 || count == 0) return;
  const auto rows_of = [&](std::size_t i) -> std::size_t {
    return height ? height(i) : item(i).size();
  };
  std::optional<std::size_t> chosen;
  // A selection past the end is clamped to the last item.
  if (selected) chosen = std::min(*selected, count - 1);

  // The first item shown: as far back from the selection as still shows it whole.
  std::size_t first = 0;
  // The walk back adds earlier items while their rows still fit; e.g. a height of 5 with two-row
  // items and item 4 selected takes item 3 (4 rows) but not item 2 (6 rows), so drawing starts at
  // item 3. An item taller than the area starts the view at itself and shows its top rows.
  if (chosen) {
    std::size_t rows = rows_of(*chosen);
    first = *chosen;
    while (first > 0) {
      const std::size_t more = rows_of(first - 1);
      if (rows + more > area.height) break;
      rows += more;
      --first;
    }
  }
  // With a selection, every row is shifted; unselected rows get blanks of the symbol's width so
  // all columns stay aligned.
  const std::size_t shift = chosen ? text_width(highlight_symbol) : 0;
  const std::string blank(shift, ' ');
  std::uint16_t y = area.y;
  for (std::size_t i = first; i < count && y < area.bottom(); ++i) {
    const Text lines = item(i);
    const bool is_selected = chosen && *chosen == i;
    for (std::size_t l = 0; l < lines.size() && y < area.bottom(); ++l, ++y) {
      std::uint16_t x = area.x;
      if (shift > 0) {
        x = buf.set_string(x, y, is_selected && l == 0 ? highlight_symbol : blank, Style{},
                           area.width);
      }
      if (x < area.right()) draw_line(buf, x, y, lines[l], area.right() - x);
      // Patched after the text is drawn, so it lies over the span styles and the symbol across the
      // whole row width.
      if (is_selected) buf.set_style(Rect{area.x, y, area.width, 1}, highlight_style);
    }
  }
}

namespace {

struct StyledGlyph {
  std::string bytes;
  int width;
  Style style;
  bool blank;
};

// Neighbouring glyphs with equal styles share one span; a new span starts at each change of style.
Line join(std::span<const StyledGlyph> glyphs) {
  Line line;
  for (const auto& g : glyphs) {
    if (line.spans.empty() || !(line.spans.back().style == g.style)) {
      line.spans.push_back(Span{"", g.style});
    }
    line.spans.back().text += g.bytes;
  }
  return line;
}

}  // namespace

// A width of 0 yields no rows at all; otherwise every input line yields at least one row, an empty
// line exactly one empty row.
std::vector<Line> wrap_lines(const Text& lines, std::size_t width) {
  std::vector<Line> rows;
  if (width == 0) return rows;
  for (const auto& line : lines) {
    std::vector<StyledGlyph> glyphs;
    for (const auto& span : line.spans) {
      for_each_glyph(span.text, [&](const Glyph& g) {
        // Marks stay attached to the glyph before them, so wrapping never separates them.
        if (g.width == 0 && !glyphs.empty()) {
          glyphs.back().bytes.append(g.bytes);
        } else {
          glyphs.push_back(StyledGlyph{.bytes = std::string(g.bytes),
                                       .width = g.width,
                                       .style = span.style,
                                       .blank = g.bytes == " "});
        }
      });
    }
    if (glyphs.empty()) {
      rows.emplace_back();
      continue;
    }
    // Greedy: a row ends before the word that does not fit; the blank at which it ends is not
    // carried over; a word wider than the row is broken where the row is full.
    std::vector<StyledGlyph> row;
    std::size_t row_width = 0;
    std::size_t word_start = 0;  // index in `row` where the current word starts
    for (auto& g : glyphs) {
      // A blank that does not fit ends the row and is dropped; a word that began after a blank in
      // this row moves whole to the next row, and the row it leaves loses its trailing blanks.
      // E.g. at width 5, "ab cdef" reaches "ab cd", then e does not fit, so "ab" is one row and
      // "cdef" the next.
      if (row_width + static_cast<std::size_t>(g.width) > width) {
        if (g.blank) {
          rows.push_back(join(row));
          row.clear();
          row_width = 0;
          word_start = 0;
          continue;
        }
        if (word_start > 0) {
          std::vector<StyledGlyph> carry(row.begin() + static_cast<std::ptrdiff_t>(word_start),
                                         row.end());
          row.resize(word_start);
          while (!row.empty() && row.back().blank) row.pop_back();
          rows.push_back(join(row));
          row = std::move(carry);
        } else {
          // The word began at the row's start, so it is broken where the row is full.
          rows.push_back(join(row));
          row.clear();
        }
        row_width = 0;
        // The new row starts with the carried word, so its width is counted again.
        for (const auto& c : row) row_width += static_cast<std::size_t>(c.width);
        word_start = 0;
      }
      row.push_back(g);
      row_width += static_cast<std::size_t>(g.width);
      // word_start only moves past a blank, so leading blanks belong to no word and stay on their
      // row, which keeps indentation.
      if (g.blank) word_start = row.size();
    }
    rows.push_back(join(row));
  }
  return rows;
}

// Rows beyond the area's bottom are not drawn, and cells the text does not reach keep what they
// held.
void Paragraph::render(Buffer& buf, Rect area) const {
  if (area.width == 0 || area.height == 0) return;
  const auto rows = wrap_lines(lines, area.width);
  std::uint16_t y = area.y;
  for (const auto& row : rows) {
    if (y >= area.bottom()) break;
    draw_line(buf, area.x, y, row, area.width);
    ++y;
  }
}

}  // namespace velk::cli::observe
