/*
 * Checks how outside text is escaped for a terminal: terminal_line and terminal_text show control
 * bytes, invalid UTF-8 bytes and invisible or direction-changing code points as escapes, and
 * TerminalText accepts only escaped text, OwnText or numbers. Compile-time checks prove unescaped
 * strings cannot become a TerminalText, and runtime checks compare exact output.
 */
#include "util/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace velk::util {
namespace {

TEST(TerminalText, ShowsControlAndInvisibleCharactersEscaped) {
  // text, as one line, as lines
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"plain text, ünïcödé and emoji 🚀", "plain text, ünïcödé and emoji 🚀",
       "plain text, ünïcödé and emoji 🚀"},
      {"a\nb\r\n", "a\\nb\\r\\n", "a\nb\\r\n"},
      {"col\tumn", "col\\tumn", "col\tumn"},
      {"p\x1b]0;PWNED\x07", "p\\x1b]0;PWNED\\x07", "p\\x1b]0;PWNED\\x07"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte", "nul\\x00byte"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {"c1 \xC2\x9B"
       "2J",
       "c1 \\u{009b}2J", "c1 \\u{009b}2J"},
      {"zero\xE2\x80\x8Bwidth", "zero\\u{200b}width", "zero\\u{200b}width"},
      {"rlo \xE2\x80\xAEtxt.exe", "rlo \\u{202e}txt.exe", "rlo \\u{202e}txt.exe"},
      {"isolate \xE2\x81\xA6x\xE2\x81\xA9", "isolate \\u{2066}x\\u{2069}",
       "isolate \\u{2066}x\\u{2069}"},
      {"bom \xEF\xBB\xBF", "bom \\u{feff}", "bom \\u{feff}"},
      {"bad \xC3 byte \xFF", "bad \\xc3 byte \\xff", "bad \\xc3 byte \\xff"},
      {"back\\slash", "back\\slash", "back\\slash"},
  };
  // terminal_line escapes every line feed and tab, while terminal_text keeps real line feeds and
  // tabs but still escapes a carriage return, so "a\nb\r\n" keeps both breaks and shows only the
  // \r as an escape.
  for (const auto& [text, line, lines] : cases) {
    EXPECT_EQ(terminal_line(text), line) << text;
    EXPECT_EQ(terminal_text(text), lines) << text;
  }
}

// Outside text has one way in: the escape. A string, a pointer or a format piece that is text
// of unknown origin does not compile into a TerminalText; literals, escaped texts and numbers do.
template <class Piece>
constexpr bool formats = requires(const Piece& piece) { TerminalText::format("{}", piece); };

TEST(TerminalText, OnlyEscapedOrOwnTextIsPrinted) {
  // These assertions fail the build, not a test run, if any plain string type becomes
  // constructible into, convertible to or formattable as TerminalText.
  static_assert(!std::is_constructible_v<TerminalText, std::string>);
  static_assert(!std::is_constructible_v<TerminalText, std::string_view>);
  static_assert(!std::is_constructible_v<TerminalText, const char*>);
  static_assert(!std::is_convertible_v<std::string, TerminalText>);
  static_assert(!formats<std::string> && !formats<std::string_view> && !formats<const char*>);
  static_assert(!formats<char>);
  static_assert(formats<TerminalText> && formats<OwnText> && formats<int> && formats<double>);

  // OwnText passes escape sequences through raw, so styling the program writes itself is not
  // escaped.
  const TerminalText own = OwnText("plain \x1b[1mown\x1b[0m text\n");
  EXPECT_EQ(own.str(), "plain \x1b[1mown\x1b[0m text\n");
  const TerminalText line =
      TerminalText::format("{}: {} ({}){}", TerminalText::line("a\x1b]0;t\x07\n"),
                           TerminalText::lines("b\nc\u202e"), 42, OwnText("."));
  // Each piece keeps its own escaping inside format: line shows the newline as \n, lines keeps the
  // real newline between b and c, 42 prints as a number and OwnText adds the dot unchanged.
  EXPECT_EQ(line.str(), "a\\x1b]0;t\\x07\\n: b\nc\\u{202e} (42).");
  // Adding a literal with + inserts it as is between the two escaped pieces.
  EXPECT_EQ((TerminalText::line("\r") + "|" + TerminalText::line("x")).str(), "\\r|x");
}

}  // namespace
}  // namespace velk::util
