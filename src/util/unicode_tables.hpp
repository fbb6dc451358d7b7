#pragma once
// Generated Unicode data used by util/unicode.cpp; include util/unicode.hpp instead.

#include <cstddef>

namespace velk::util::detail {

// One code point and its full lower case (one or two code points; the second is 0 when absent).
// The table is sorted by `from`.
struct LowerCaseEntry {
  char32_t from;
  char32_t to[2];
};

extern const LowerCaseEntry kLowerCaseTable[];
extern const std::size_t kLowerCaseTableSize;

}  // namespace velk::util::detail
