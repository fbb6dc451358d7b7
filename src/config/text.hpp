#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace velk::config {

// Small text helpers of the loader. Trimming by the Unicode White_Space property (tab, line feed,
// carriage return, no-break space, the ideographic space, ...), on UTF-8 text. Bytes that do not
// decode are not white space.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// The name of `known` closest to `given` by edit distance (insertions, deletions, substitutions and
// swaps of neighbours count one each), when it is close enough to be a slip: at most a third of
// the longer name's length, and at least one edit allowed. Ties go to the earlier name.
std::optional<std::string_view> nearest_name(std::string_view given,
                                             const std::vector<std::string_view>& known);

}  // namespace velk::config
