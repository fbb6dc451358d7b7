#include "util/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::util {
namespace {

std::string quoted(std::string_view text, const QuoteOptions& options) {
  std::string out;
  append_quoted(out, text, options);
  return out;
}

// Each form on the same bytes, past the first eight so the word-wise scan meets them too.
TEST(Quote, EachFormEscapesWhatItMust) {
  using namespace std::string_literals;
  const std::string text = "abcdefgh\"ij'\\\b\f\x01\x7f\0\xC3\xA9\xFF"s;
  struct Case {
    const char* name;
    QuoteOptions options;
    std::string expect;
  };
  const Case cases[] = {
      {"json", kJsonQuote, "\"abcdefgh\\\"ij'\\\\\\b\\f\\u0001\x7f\\u0000\xC3\xA9\xEF\xBF\xBD\""s},
      {"jsonpath name", kJsonPathNameQuote,
       "'abcdefgh\"ij\\'\\\\\\b\\f\\u0001\x7f\\u0000\xC3\xA9\xFF'"s},
      {"debug", kDebugQuote, "\"abcdefgh\\\"ij'\\\\\\u{8}\\u{c}\\u{1}\\u{7f}\\0\xC3\xA9\xFF\""s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted(text, c.options), c.expect);
  }
  // A lone byte to escape inside a long plain run, found by the word-wise scan alone.
  EXPECT_EQ(quoted("0123456789abcdef\x7fxyz", kDebugQuote), "\"0123456789abcdef\\u{7f}xyz\"");
  EXPECT_EQ(quoted("0123456789abcdef'xyz", kJsonPathNameQuote), "'0123456789abcdef\\'xyz'");
  EXPECT_EQ(quoted("0123456789abcdef\x1fxyz", kJsonQuote), "\"0123456789abcdef\\u001fxyz\"");
}

}  // namespace
}  // namespace velk::util
