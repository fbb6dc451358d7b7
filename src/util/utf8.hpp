#pragma once

// UTF-8 helpers: validation, lossy decoding, cuts on character boundaries and the
// Unicode White_Space trim. Every function is pure and may run on any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::util {

// The replacement character U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Length of the longest prefix of `text` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view text) noexcept;

// Appends `text` to `out`, replacing every ill-formed sequence by U+FFFD. One U+FFFD
// stands for each maximal subpart of an ill-formed sequence (the longest prefix of a
// well-formed sequence, or one byte when no such prefix exists), which is the
// replacement practice the Unicode standard recommends.
void append_utf8_lossy(std::string& out, std::string_view text);

// `text` decoded lossily as above.
std::string to_utf8_lossy(std::string_view text);

// True when byte `index` of `text` starts a character (or is the end of the text).
bool is_char_boundary(std::string_view text, std::size_t index) noexcept;

// The largest character boundary at or below `index` (clamped to the text's size).
std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character
// boundary: a length limit on text counts bytes and moves back to the nearest boundary.
// The view points into `text`.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) noexcept;

// True when `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// `text` without leading and trailing White_Space characters. Views into `text`.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;

// Decodes one character of well-formed UTF-8 starting at `text[pos]`: returns its code
// point and advances `pos`. An ill-formed sequence yields U+FFFD and advances `pos` past
// its maximal subpart. `pos` must be below `text.size()`.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// At `text[pos]` (pos < text.size()): true with `length` set to the character's length
// (1 to 4) when a well-formed character starts there; false with `length` set to the
// length of the maximal subpart of the ill-formed sequence (at least 1) otherwise.
bool utf8_sequence_at(std::string_view text, std::size_t pos, std::size_t& length) noexcept;

// Appends the UTF-8 form of `cp` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace velk::util
