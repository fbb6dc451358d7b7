#pragma once
// The quoted debug form of a text used in messages: between double quotes, with `"` and `\`
// escaped by a backslash, \n \r \t \0 for those characters, and \u{hex} for the other control
// characters. Other bytes are kept as they are.

#include <string>
#include <string_view>

namespace velk::util {

std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace velk::util
