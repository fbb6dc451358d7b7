#include "util/unicode.hpp"

#include <gtest/gtest.h>

namespace velk::util {
namespace {

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space, byte-order mark and the information separators are not white space.
  for (char32_t c : {U'\u200B', U'\uFEFF', U'\x1C', U'\x1F', U'a', U'\0'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u3000\u00A0 ls -la \u2029\n"), "ls -la");
  EXPECT_EQ(trim_white_space("\u200Bls\u200B"), "\u200Bls\u200B");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_white_space("\u2003"), "");
  EXPECT_EQ(trim_white_space_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_white_space_end("  a b  "), "  a b");
}

TEST(Unicode, FullLowerCase) {
  EXPECT_EQ(to_lower_full("MKFS.EXT4"), "mkfs.ext4");
  EXPECT_EQ(to_lower_full("DOC\u212AER"), "docker");           // Kelvin sign
  EXPECT_EQ(to_lower_full("\u0130X"), "i\u0307x");             // dotted capital I: two code points
  EXPECT_EQ(to_lower_full("\u00C9T\u00C9 \u03A3"), "\u00E9t\u00E9 \u03C3");
  EXPECT_EQ(to_lower_full("a\xffZ"), "a\uFFFDz");
  EXPECT_EQ(to_lower_ascii("\u00C9Ab"), "\u00C9ab");
}

TEST(Unicode, InvalidSequencesAreReplacedByMaximalSubpart) {
  EXPECT_TRUE(is_valid_utf8("h\u00E9\u20AC\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_EQ(replace_invalid_utf8("a\xE2\x82z"), "a\uFFFDz");
  EXPECT_EQ(replace_invalid_utf8("\xC0\x80"), "\uFFFD\uFFFD");
  EXPECT_EQ(replace_invalid_utf8("\xF0\x9F\x98"), "\uFFFD");
}

TEST(Unicode, CharBoundaryCut) {
  const std::string text = std::string(99, 'a') + "\u00E9b";  // the two-byte character spans 99..100
  EXPECT_EQ(floor_char_boundary(text, 100), 99u);
  EXPECT_EQ(floor_char_boundary(text, 101), 101u);
  EXPECT_EQ(floor_char_boundary(text, 500), text.size());
  EXPECT_EQ(floor_char_boundary("\U0001F600", 3), 0u);
}

}  // namespace
}  // namespace velk::util
