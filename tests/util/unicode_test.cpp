#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::util {
namespace {

TEST(Unicode, FullLowerCase) {
  EXPECT_EQ(to_lower_full("MKFS.EXT4"), "mkfs.ext4");
  EXPECT_EQ(to_lower_full("DOC\u212AER"), "docker");  // Kelvin sign
  EXPECT_EQ(to_lower_full("\u0130X"), "i\u0307x");    // dotted capital I: two code points
  EXPECT_EQ(to_lower_full("\u00C9T\u00C9 \u03A3 \u0410\U00010400"),
            "\u00E9t\u00E9 \u03C3 \u0430\U00010428");
  EXPECT_EQ(to_lower_full("a\xffZ\xE2\x82"), "a\uFFFDz\uFFFD");
  EXPECT_EQ(to_lower_full(""), "");
}

TEST(Unicode, AsciiLowerCaseLeavesOtherBytes) {
  EXPECT_EQ(to_lower_ascii("\u00C9Ab\u212A\xff"), "\u00C9ab\u212A\xff");
  // Every byte, at every place in a run of eight and in the bytes after the last whole run.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    std::string text(shift, 'Q');
    for (int byte = 0; byte < 256; ++byte) text += static_cast<char>(byte);
    std::string expected = text;
    for (char& c : expected) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    EXPECT_EQ(to_lower_ascii(text), expected) << shift;
  }
}

}  // namespace
}  // namespace velk::util
