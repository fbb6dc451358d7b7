#pragma once
// The quoted debug form of a text used in messages: between double quotes, with `"` and `\`
// escaped by a backslash, \n \r \t \0 for those characters, and \u{hex} for the other control
// characters and DEL. Other bytes are kept as they are.

#include <string>
#include <string_view>

#include "util/quote.hpp"

namespace velk::util {

inline void append_debug_quoted(std::string& out, std::string_view text) {
  append_quoted<kDebugQuote>(out, text);
}

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace velk::util
