#pragma once
// The observer's drawing layer: a grid of styled cells and the few widgets the screen is made
// of (constraint layout, bordered block, list with a selection, wrapped paragraph, clear). A
// frame is drawn into a Buffer with no terminal involved, so a screen can be checked cell by
// cell; the terminal backend copies a finished buffer out and draws nothing itself.
//
// Text is measured in terminal columns: one per character, two for East Asian wide characters,
// none for combining marks. Control characters do not reach a cell (they would drive the
// terminal instead of showing): each is drawn as one blank
// (Cells.ControlCharactersNeverReachTheTerminalAndWideCharactersTakeTwoCells).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli::observe {

struct Color {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t index = 0;  // palette entry 0..15 for Indexed
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color reset() { return {}; }
  static constexpr Color indexed(std::uint8_t i) { return {.kind = Kind::Indexed, .index = i}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {.kind = Kind::Rgb, .r = r, .g = g, .b = b};
  }
  bool operator==(const Color&) const = default;
};

namespace colors {
inline constexpr Color red = Color::indexed(1);
inline constexpr Color green = Color::indexed(2);
inline constexpr Color yellow = Color::indexed(3);
inline constexpr Color magenta = Color::indexed(5);
inline constexpr Color cyan = Color::indexed(6);
inline constexpr Color dark_gray = Color::indexed(8);
}  // namespace colors

enum Modifier : std::uint8_t { kBold = 1, kItalic = 2, kReversed = 4 };

// A style patch: unset colours keep what lies beneath; modifiers are added.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::uint8_t add = 0;

  Style with_fg(Color c) const { return {c, bg, add}; }
  Style with_bg(Color c) const { return {fg, c, add}; }
  Style with(std::uint8_t modifiers) const {
    return {fg, bg, static_cast<std::uint8_t>(add | modifiers)};
  }
  // `over` applied on top of this one.
  Style patched(const Style& over) const;
  bool operator==(const Style&) const = default;
};

inline Style fg(Color c) {
  return Style{c, std::nullopt, 0};
}

// One screen cell: the character it shows and its resolved look. The right half of a wide
// character holds an empty symbol.
struct Cell {
  std::string symbol = " ";
  Color fg;
  Color bg;
  std::uint8_t modifiers = 0;

  void apply(const Style& style);
  bool operator==(const Cell&) const = default;
};

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  std::uint32_t area() const { return std::uint32_t{width} * height; }
  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  // Shrunk by `margin` on each side (down to empty, not below).
  Rect inner(std::uint16_t margin) const;
  bool operator==(const Rect&) const = default;
};

// Columns a character takes on a terminal (0, 1 or 2); control characters count as 1 (they are
// drawn as a blank).
int char_width(char32_t cp);
// Columns of a whole text.
std::size_t text_width(std::string_view text);

class Buffer {
 public:
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;

  // Writes `text` from (x, y) with `style` patched over each cell, at most `max_width` columns
  // (a wide character that does not fit whole is left out) and not past the buffer's right
  // edge. Returns the column after the last one written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           const Style& style, std::size_t max_width);
  // Patches `style` over every cell of `rect` (clipped to the buffer).
  void set_style(Rect rect, const Style& style);
  // Every cell of `rect` back to a blank with the terminal's default look.
  void reset(Rect rect);

  // The symbols of one row, as a text (for tests and captures).
  std::string row_text(std::uint16_t y) const;
  // Every row, trailing blanks dropped, joined with line feeds.
  std::string to_text() const;

 private:
  Rect area_;
  std::vector<Cell> cells_;
};

struct Span {
  std::string text;
  Style style;
};

struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}  // NOLINT: a line reads as its spans
  static Line plain(std::string text, Style style = {}) { return Line({{std::move(text), style}}); }
  std::size_t width() const;
  std::string text() const;
};

using Text = std::vector<Line>;

// Writes one line from (x, y), cut at `max_width` columns; returns the column after it.
std::uint16_t draw_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line,
                        std::size_t max_width, const Style& base = {});

// Layout by constraints along one direction.
struct Constraint {
  enum class Kind : std::uint8_t { Min, Length, Percentage };
  Kind kind;
  std::uint16_t value;
  static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  static Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

// Splits `area` into one rectangle per constraint, in order, without gaps. Exact lengths are
// served first and minimums get what is left; when all constraints are percentages the
// boundaries are the rounded cumulative percentages, so a split whose percentages add up to
// less than 100 leaves the remainder after the last part. When space is short the last parts
// shrink first.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints);

// A box with all four single-line borders and a title over the top border, drawn in
// `border_style` (the title's own spans are patched over it).
struct Block {
  Line title;
  Style border_style;

  // Draws the frame; returns the inner rectangle.
  Rect render(Buffer& buf, Rect area) const;
};

// A vertical list of items of one or more lines, drawn without wrapping. While an item is
// selected every line is shifted right by the width of `highlight_symbol`, the selected item's
// first line starts with it, and `highlight_style` is patched over the selected item's whole
// rows. The view starts at the top and scrolls as far as needed to show the selected item whole,
// and no further (Cells.ListScrollsJustEnoughToShowTheSelectedItemWhole). Items are produced on
// demand: the ones drawn, and, to measure the rows above the selection, those `height` (when
// set) cannot size.
struct ListView {
  std::size_t count = 0;
  std::function<Text(std::size_t)> item;
  // Rows of item i; by default the line count of item(i).
  std::function<std::size_t(std::size_t)> height;
  std::optional<std::size_t> selected;  // past the end selects the last item
  std::string highlight_symbol = "» ";
  Style highlight_style;

  void render(Buffer& buf, Rect area) const;
};

// Lines wrapped at the area's width, at blanks where possible, keeping leading blanks; rows
// below the area are not shown.
struct Paragraph {
  Text lines;
  void render(Buffer& buf, Rect area) const;
};

// The rows `lines` take wrapped at `width` columns (what Paragraph draws).
std::vector<Line> wrap_lines(const Text& lines, std::size_t width);

}  // namespace velk::cli::observe
