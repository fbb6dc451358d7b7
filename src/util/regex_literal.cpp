/*
 * Escapes one character so that an RE2 pattern matches it literally.
 */
#include "util/regex_literal.hpp"

#include <cctype>

#include <fmt/format.h>

namespace velk::util {

void append_regex_literal(std::string& pattern, std::string_view ch) {
  if (ch.empty()) return;
  const auto b = static_cast<unsigned char>(ch[0]);
  // Only single bytes are escaped; a tab (0x09) becomes \x09, and a multi-byte character is
  // appended whole.
  if (ch.size() == 1 && b < 0x20) {
    pattern += fmt::format("\\x{:02x}", b);
  } else if (ch.size() == 1 && b < 0x80 && !std::isalnum(b) && b != ' ') {
    pattern += '\\';
    pattern += ch;
  } else {
    pattern += ch;
  }
}

}  // namespace velk::util
