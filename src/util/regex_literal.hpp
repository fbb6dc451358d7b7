#pragma once
// How a literal character is written into an RE2 pattern: the one escaper the pattern builders
// (JSONPath's I-Regexp translation, the policy's globs) share.

#include <string>
#include <string_view>

namespace velk::util {

// Appends `ch` (one character as UTF-8, or one byte) to `pattern` so that it matches only
// itself: ASCII punctuation gets a backslash, control characters are written as \xNN, and
// letters, digits, the space and non-ASCII bytes stand as they are.
void append_regex_literal(std::string& pattern, std::string_view ch);

}  // namespace velk::util
