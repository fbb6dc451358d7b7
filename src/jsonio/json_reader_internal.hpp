#pragma once
// What the pieces of the JSON reader share: the fixed texts of its errors, the white space it
// skips, and the helpers that place an error and say how many elements a container held. Only
// the reader's own sources include it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonio/json_reader.hpp"
#include "util/ascii.hpp"

namespace velk::jsonio {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

inline bool is_ws(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
using util::ascii::hex_value;
using util::ascii::is_digit;

// The line (from 1) and column (from 0) of byte `index` of `text`.
void locate(std::string_view text, std::size_t index, std::uint32_t& line, std::uint32_t& column);
// Decimal text of `v`.
std::string u64_text(std::uint64_t v);
// "{n} {noun}[s] in {container}".
std::string elements_text(std::size_t n, std::string_view noun, std::string_view container);

// Inline: every scanner and every read of the interface skips white space.
inline bool JsonReader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size();
}

}  // namespace velk::jsonio
