#include "util/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::util {
namespace {

template <QuoteOptions Options>
std::string quoted(std::string_view text) {
  std::string out;
  append_quoted<Options>(out, text);
  return out;
}

// Each form on the same bytes, past the first eight so the word-wise scan meets them too.
TEST(Quote, EachFormEscapesWhatItMust) {
  using namespace std::string_literals;
  const std::string text = "abcdefgh\"ij'\\\b\f\x01\x7f\0\xC3\xA9\xFF"s;
  struct Case {
    const char* name;
    std::string (*quote)(std::string_view);
    std::string expect;
  };
  const Case cases[] = {
      {"json", quoted<kJsonQuote>,
       "\"abcdefgh\\\"ij'\\\\\\b\\f\\u0001\x7f\\u0000\xC3\xA9\xEF\xBF\xBD\""s},
      {"jsonpath name", quoted<kJsonPathNameQuote>,
       "'abcdefgh\"ij\\'\\\\\\b\\f\\u0001\x7f\\u0000\xC3\xA9\xFF'"s},
      {"debug", quoted<kDebugQuote>,
       "\"abcdefgh\\\"ij'\\\\\\u{8}\\u{c}\\u{1}\\u{7f}\\0\xC3\xA9\xFF\""s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.quote(text), c.expect);
  }
  // A lone byte to escape inside a long plain run, found by the word-wise scan alone.
  EXPECT_EQ(quoted<kDebugQuote>("0123456789abcdef\x7fxyz"), "\"0123456789abcdef\\u{7f}xyz\"");
  EXPECT_EQ(quoted<kJsonPathNameQuote>("0123456789abcdef'xyz"), "'0123456789abcdef\\'xyz'");
  EXPECT_EQ(quoted<kJsonQuote>("0123456789abcdef\x1fxyz"), "\"0123456789abcdef\\u001fxyz\"");
}

}  // namespace
}  // namespace velk::util
