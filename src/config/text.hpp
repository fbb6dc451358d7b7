#pragma once

#include <string_view>

namespace velk::config {

// Small text helpers of the loader. Trimming by the Unicode White_Space property (tab, line feed,
// carriage return, no-break space, the ideographic space, ...), on UTF-8 text. Bytes that do not
// decode are not white space.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace velk::config
