#pragma once
// Unicode case mapping for text the system compares without regard to case. UTF-8 validation,
// decoding, White_Space and boundary cuts live in util/utf8.hpp.

#include <string>
#include <string_view>

namespace velk::util {

// Full Unicode lower case, code point by code point (U+0130 becomes "i" and U+0307, the Kelvin
// sign becomes "k"). Ill-formed sequences become U+FFFD.
std::string to_lower_full(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

}  // namespace velk::util
