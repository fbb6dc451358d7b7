#include "jsonio/json_escape.hpp"

#include <optional>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace velk::jsonio {

namespace {

using Syntax = EscapeSyntax;

bool is_high_surrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDBFF;
}
bool is_low_surrogate(char32_t cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

// The byte a one-letter escape stands for in `syntax`, or none where the letter is no such escape.
std::optional<char> one_letter(char letter, Syntax syntax) {
  const bool json = syntax != Syntax::Template;
  switch (letter) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '\\':
      return '\\';
    case '/':
      if (json) return '/';
      break;
    case '"':
      if (syntax != Syntax::JsonSingleQuoted) return '"';
      break;
    case '\'':
      if (syntax != Syntax::Json) return '\'';
      break;
    case 'v':
      if (!json) return '\v';
      break;
    case 'a':
      if (!json) return '\a';
      break;
    case '0':
      if (!json) return '\0';
      break;
    default:
      break;
  }
  return std::nullopt;
}

// `width` hexadecimal digits from `pos`. A text that ends before them is truncated whatever the
// digits that are there.
std::expected<char32_t, EscapeFault> hex_digits(std::string_view text, std::size_t& pos,
                                                std::size_t width) {
  if (text.size() - pos < width) {
    pos = text.size();
    return std::unexpected(EscapeFault::Truncated);
  }
  char32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const int digit = util::ascii::hex_value(text[pos++]);
    if (digit < 0) return std::unexpected(EscapeFault::NotHex);
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// A JSON \u escape from its first digit, with the low half that must follow a high one.
std::expected<char32_t, EscapeError> json_unicode(std::string_view text, std::size_t& pos) {
  auto high = hex_digits(text, pos, 4);
  if (!high) return std::unexpected(EscapeError{high.error()});
  if (is_low_surrogate(*high)) return std::unexpected(EscapeError{EscapeFault::LoneLowSurrogate});
  if (!is_high_surrogate(*high)) return *high;
  for (const char want : {'\\', 'u'}) {
    if (pos >= text.size()) return std::unexpected(EscapeError{EscapeFault::Truncated, true});
    if (text[pos++] != want) return std::unexpected(EscapeError{EscapeFault::NoLowHalf, true});
  }
  auto low = hex_digits(text, pos, 4);
  if (!low) return std::unexpected(EscapeError{low.error(), true});
  if (!is_low_surrogate(*low)) return std::unexpected(EscapeError{EscapeFault::NotLowHalf, true});
  return 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
}

// A template \x, \u or \U escape from its first digit: one character, never half of a pair.
std::expected<char32_t, EscapeError> template_unicode(std::string_view text, std::size_t& pos,
                                                      std::size_t width) {
  auto cp = hex_digits(text, pos, width);
  if (!cp) return std::unexpected(EscapeError{cp.error()});
  if (*cp > 0x10FFFF || is_high_surrogate(*cp) || is_low_surrogate(*cp))
    return std::unexpected(EscapeError{EscapeFault::NoCharacter});
  return *cp;
}

}  // namespace

std::expected<void, EscapeError> decode_escape(std::string_view text, std::size_t& pos,
                                               std::string* out, EscapeSyntax syntax) {
  const char letter = text[pos++];
  if (const auto byte = one_letter(letter, syntax)) {
    if (out != nullptr) *out += *byte;
    return {};
  }
  std::expected<char32_t, EscapeError> cp = std::unexpected(EscapeError{EscapeFault::Unknown});
  if (syntax != Syntax::Template) {
    if (letter == 'u') cp = json_unicode(text, pos);
  } else if (letter == '\n') {
    return {};
  } else if (letter == 'x' || letter == 'u' || letter == 'U') {
    cp = template_unicode(text, pos, letter == 'x' ? 2 : letter == 'u' ? 4 : 8);
  } else {
    if (out != nullptr) *out += {'\\', letter};
    return {};
  }
  if (!cp) return std::unexpected(cp.error());
  if (out != nullptr) util::append_utf8(*out, *cp);
  return {};
}

}  // namespace velk::jsonio
