#pragma once
// Unicode helpers for text the system judges or cuts: UTF-8 decoding, the White_Space property,
// full lower-casing and character-boundary cuts. Every function takes arbitrary bytes; an
// invalid UTF-8 sequence reads as one U+FFFD per maximal invalid subpart.

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedChar {
  char32_t code_point;  // kReplacementChar for an invalid sequence
  std::size_t length;   // bytes consumed, at least 1 while pos < text.size()
  bool valid;
};

DecodedChar decode_utf8_multibyte(std::string_view text, std::size_t pos);

// Decodes the character that begins at text[pos]; pos must be below text.size().
inline DecodedChar decode_utf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  return decode_utf8_multibyte(text, pos);
}

// Appends the UTF-8 form of a code point (a surrogate or a value past U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view text);

// The text with every maximal invalid subpart replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// The Unicode White_Space property (25 code points).
inline bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// White space (the White_Space property) removed at both ends, at the start, at the end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Full Unicode lower case, code point by code point (U+0130 becomes "i" and U+0307, the Kelvin
// sign becomes "k"). Invalid sequences become U+FFFD.
std::string to_lower_full(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// The largest length at or below `limit` that does not end inside a UTF-8 character.
std::size_t floor_char_boundary(std::string_view text, std::size_t limit);

}  // namespace velk::util
