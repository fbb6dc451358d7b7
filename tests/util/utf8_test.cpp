/*
 * Checks the UTF-8 helpers: validation, lossy decoding with replacement sequences, cutting at a
 * character boundary and trimming by the Unicode White_Space property. Each table row pairs an
 * input with its expected results, and the loops check every row, printing escaped input on
 * failure.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace velk::util {
namespace {

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string_view text;
    bool valid;
    std::string_view lossy;
  } cases[] = {
      {"", true, ""},
      {"ascii only text", true, "ascii only text"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"\x80", false, "\xEF\xBF\xBD"},
      {"a\xC3", false, "a\xEF\xBF\xBD"},
      {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xE0\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82"
       "x",
       false,
       "\xEF\xBF\xBD"
       "x"},  // truncated: one replacement
      {"\xF0\x9F\x98"
       "\xF0\x9F\x98\x80",
       false, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\xFE\xFF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // The rows fix how many replacements a fault costs: an overlong, surrogate or too-large sequence
  // gets one per byte, a sequence cut short gets one in all, and a whole character following it,
  // as in the second four-byte row, survives.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
    EXPECT_EQ(to_utf8_lossy(c.text), c.lossy) << ::testing::PrintToString(c.text);
  }
  // Long ASCII runs take the fast path and still find a fault after them.
  std::string longer(100, 'a');
  EXPECT_TRUE(is_valid_utf8(longer));
  longer += '\xFF';
  // valid_utf8_prefix gives the length of the valid start, here the 100 ASCII bytes before the bad
  // byte.
  EXPECT_EQ(valid_utf8_prefix(longer), 100u);
}

TEST(Utf8, CutsMoveBackToACharacterBoundary) {
  const std::string_view text = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!";  // h é € 😀 !
  struct Case {
    std::size_t max;
    std::string_view cut;
  } cases[] = {
      {0, ""},
      {1, "h"},
      {2, "h"},
      {3, "h\xC3\xA9"},
      {4, "h\xC3\xA9"},
      {5, "h\xC3\xA9"},
      {6, "h\xC3\xA9\xE2\x82\xAC"},
      {9, "h\xC3\xA9\xE2\x82\xAC"},
      {10, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {11, text},
      {100, text},
  };
  // A cut never splits a character: with max 5, € takes bytes 3 to 5 and would end at 6, so the
  // cut falls back to 3, keeping h and é.
  for (const auto& c : cases) EXPECT_EQ(cut_at_boundary(text, c.max), c.cut) << c.max;
  EXPECT_TRUE(is_char_boundary(text, 0));
  // Offset 2 lies inside é, which takes bytes 1 and 2.
  EXPECT_FALSE(is_char_boundary(text, 2));
  EXPECT_TRUE(is_char_boundary(text, text.size()));
}

TEST(Utf8, WhiteSpaceTrimUsesTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Keeps the table at 25 entries, the same count the scan below expects.
  static_assert(sizeof white / sizeof white[0] == 25);
  int count = 0;
  // Scans every code point below 0x110000, so is_white_space must accept exactly the 25 listed and
  // nothing more.
  for (char32_t cp = 0; cp < 0x110000; ++cp) count += is_white_space(cp) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t cp : white) {
    EXPECT_TRUE(is_white_space(cp)) << static_cast<unsigned>(cp);
    std::string padded;
    // Each white-space code point pads both ends, while the space inside "x y" must stay.
    append_utf8(padded, cp);
    padded += "x y";
    append_utf8(padded, cp);
    EXPECT_EQ(trim_white_space(padded), "x y");
  }
  // Zero-width space, the Mongolian vowel separator and the byte-order mark are not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"
                             "\xE1\xA0\x8E"),
            "\xE2\x80\x8B"
            "a"
            "\xE1\xA0\x8E");
  EXPECT_EQ(trim_white_space("\xEF\xBB\xBF "), "\xEF\xBB\xBF");
  EXPECT_EQ(trim_white_space_start(" \xE3\x80\x80 a "), "a ");
  EXPECT_EQ(trim_white_space_end(" a\xC2\xA0\n"), " a");
  EXPECT_EQ(trim_white_space(" \t\n"), "");
  // An invalid byte is not white space and stays; only the trailing space is removed.
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

}  // namespace
}  // namespace velk::util
