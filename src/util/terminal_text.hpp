#pragma once
// Text from the log, a model or a caller, made safe to print on a terminal. Such text may hold
// control sequences that retitle the window, move the cursor or recolour what follows, and
// characters that reorder or hide the text around them. Every console printer passes the text
// it did not write itself through one of these, and adds its own colours around the result.
//
// Shown escaped: C0 controls and DEL (\n, \r, \t, \x1b, \x00), C1 controls and the invisible
// characters that reorder or hide text (bidirectional marks, embeddings, overrides and isolates,
// zero-width characters, the byte order mark) as \u{XXXX}, and bytes that are not UTF-8 as \xNN.
// Everything else, backslashes included, is unchanged.

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace velk::util {

// `text` as one line: line feeds and tabs are escaped too.
std::string terminal_line(std::string_view text);

// `text` as lines: line feeds and tabs stay as they are, everything else as terminal_line.
std::string terminal_text(std::string_view text);

// The program's own text, fixed when it is compiled: only a string literal makes one (the
// constructor runs at compile time), so it cannot hold what a model, a file or a caller said.
// Colour sequences are such texts.
class OwnText {
 public:
  template <std::size_t N>
  consteval OwnText(const char (&literal)[N]) : text_(literal, N - 1) {}  // NOLINT: implicit
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

class TerminalText;

// What TerminalText::format puts into its text: escaped or own texts, and numbers (a char is
// not one: it could be any byte).
template <class T>
concept TerminalPiece = std::same_as<T, TerminalText> || std::same_as<T, OwnText> ||
                        (std::is_arithmetic_v<T> && !std::same_as<T, char>);

// Text fit to print on a terminal, the text the command line's printers take for people. It is
// made only by the escapes (line, lines), from the program's own literals, by formatting such
// texts and numbers into an own format text, by joining such texts, and by a call site that
// vouches for what it composed: a string of unknown origin does not compile into one
// (TerminalText.OnlyEscapedOrOwnTextIsPrinted), so a printer cannot forget the escape.
class TerminalText {
 public:
  TerminalText() = default;
  TerminalText(OwnText own) : text_(own.view()) {}  // NOLINT: own text converts implicitly

  // Outside text escaped as terminal_line or terminal_text does.
  static TerminalText line(std::string_view outside) { return {Made{}, terminal_line(outside)}; }
  static TerminalText lines(std::string_view outside) { return {Made{}, terminal_text(outside)}; }

  // Text its caller composed from escaped pieces and its own text only, by other means than
  // these (a listing built as a string). The caller vouches for it: each use says why at its
  // call site, so that it can be checked for the one thing it promises.
  static TerminalText vouched(std::string composed) { return {Made{}, std::move(composed)}; }

  // `format` (checked when compiled, so a literal) with `pieces` put in.
  template <TerminalPiece... Pieces>
  static TerminalText format(fmt::format_string<const Pieces&...> format, const Pieces&... pieces) {
    return {Made{}, fmt::format(format, pieces...)};
  }

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  TerminalText& operator+=(const TerminalText& more) {
    text_ += more.text_;
    return *this;
  }
  TerminalText& operator+=(OwnText more) {
    text_ += more.view();
    return *this;
  }
  friend TerminalText operator+(TerminalText first, const TerminalText& second) {
    first += second;
    return first;
  }
  friend TerminalText operator+(TerminalText first, OwnText second) {
    first += second;
    return first;
  }
  bool operator==(const TerminalText&) const = default;

 private:
  struct Made {};  // the constructor below is for the makers above alone
  TerminalText(Made, std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace velk::util

template <>
struct fmt::formatter<velk::util::OwnText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const velk::util::OwnText& own, Context& context) const {
    return fmt::formatter<std::string_view>::format(own.view(), context);
  }
};

template <>
struct fmt::formatter<velk::util::TerminalText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const velk::util::TerminalText& text, Context& context) const {
    return fmt::formatter<std::string_view>::format(text.str(), context);
  }
};
