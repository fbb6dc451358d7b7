// The texts of the reader's errors and of what it found: positions, strings, numbers and the
// invalid-type, missing-field and unknown-variant messages of typed records.

#include <charconv>
#include <cmath>

#include "jsonio/json_reader.hpp"
#include "jsonio/json_reader_internal.hpp"
#include "util/utf8.hpp"

namespace velk::jsonio {

// A uint64 has at most 20 digits, so the 24-byte buffer always holds it. Unlike the helpers in the
// anonymous namespace below, this function is visible to other files.
std::string u64_text(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

// Even the most negative int64 needs only 20 characters with its sign, well within the buffer.
std::string i64_text(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A float as a human reads it: shortest round-trip digits, never an exponent, and always a
// decimal point for a finite value (2.0, 1.5, -0.0).
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form gives the shortest round-trip digits plus a separate exponent; the lines below
  // rebuild them as plain decimal.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  std::string s;
  if (*p == '-') {
    s += '-';
    ++p;
  }
  std::string digits;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits += *p;
    ++p;
  }
  int exp10 = 0;
  // The exponent starts after the 'e'. A '+' is stepped over, since from_chars does not accept a
  // leading plus sign.
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  const int n = static_cast<int>(digits.size());
  // Three cases by exponent. "1e+02" has digits "1" and exponent 2, so zeros pad it to "100.0".
  // "1.5e+00" splits its digits into "1.5". "1.5e-03" becomes "0." then two zeros then "15",
  // giving "0.0015". "-0e+00" becomes "-0.0".
  if (exp10 >= n - 1) {
    s += digits;
    s.append(static_cast<std::size_t>(exp10 - n + 1), '0');
    s += ".0";
  } else if (exp10 >= 0) {
    s.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
    s += '.';
    s.append(digits, static_cast<std::size_t>(exp10 + 1));
  } else {
    s += "0.";
    s.append(static_cast<std::size_t>(-exp10 - 1), '0');
    s += digits;
  }
  return s;
}

}  // namespace

// Pluralises the noun unless n is exactly 1. For example, 3 gives "3 elements in map" and 1 gives
// "1 element in sequence".
std::string elements_text(std::size_t n, std::string_view noun, std::string_view container) {
  std::string s = u64_text(n);
  s += ' ';
  s += noun;
  if (n != 1) s += 's';
  s += " in ";
  s += container;
  return s;
}

// ---------------------------------------------------------------------------------------
// Messages

std::string JsonError::text() const {
  if (!has_position()) return message;
  std::string s = message;
  s += " at line ";
  s += u64_text(line);
  s += " column ";
  s += u64_text(column);
  return s;
}

std::string describe_json_string(std::string_view text) {
  std::string s = "string \"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // decode_utf8 advances pos past one character; start keeps where it began, so an ordinary
    // character is copied with its original bytes.
    char32_t cp = util::decode_utf8(text, pos);
    switch (cp) {
      case 0:
        s += "\\0";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '"':
        s += "\\\"";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
          s += "\\u{";
          s.append(buf, r.ptr);
          s += '}';
        } else if (cp == 0xFFFD) {
          // A decoded U+FFFD is written as the replacement character rather than the source bytes.
          // Whatever bytes decoded to it never reach the message raw.
          s += util::kReplacementChar;
        } else {
          s.append(text.substr(start, pos - start));
        }
    }
  }
  s += '"';
  return s;
}

// The wording depends on the number's class. An unsigned 5 reads "integer `5`", and the float 2
// reads "floating point `2.0`" through float_text.
std::string describe_json_number(const JsonNumber& number) {
  switch (number.cls) {
    case JsonNumber::Class::u64:
      return "integer `" + u64_text(number.u) + "`";
    case JsonNumber::Class::i64:
      return "integer `" + i64_text(number.i) + "`";
    case JsonNumber::Class::f64:
      break;
  }
  return "floating point `" + float_text(number.f) + "`";
}

std::string describe_json_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

namespace {

// "{what}{found}, expected {expected}": the frame of every invalid-something message.
std::string found_expected(std::string_view what, std::string_view found,
                           std::string_view expected) {
  std::string s(what);
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

// "{what} `{name}`".
std::string named(std::string_view what, std::string_view name) {
  std::string s(what);
  s += " `";
  s += name;
  s += '`';
  return s;
}

}  // namespace

std::string json_invalid_type(std::string_view found, std::string_view expected) {
  return found_expected("invalid type: ", found, expected);
}

std::string json_invalid_value(std::string_view found, std::string_view expected) {
  return found_expected("invalid value: ", found, expected);
}

std::string json_invalid_length(std::size_t length, std::string_view expected) {
  return found_expected("invalid length ", u64_text(length), expected);
}

std::string json_missing_field(std::string_view name) {
  return named("missing field", name);
}

std::string json_duplicate_field(std::string_view name) {
  return named("duplicate field", name);
}

// The wording follows the count. None gives "there are no variants", one gives "expected `a`", two
// give "expected `a` or `b`", and three or more give "expected one of `a`, `b`, `c`".
std::string json_unknown_variant(std::string_view name,
                                 std::span<const std::string_view> variants) {
  std::string s = named("unknown variant", name);
  if (variants.empty()) {
    s += ", there are no variants";
    return s;
  }
  s += ", expected ";
  if (variants.size() == 2) {
    s += '`';
    s += variants[0];
    s += "` or `";
    s += variants[1];
    s += '`';
    return s;
  }
  if (variants.size() > 2) s += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) s += ", ";
    s += '`';
    s += variants[i];
    s += '`';
  }
  return s;
}

}  // namespace velk::jsonio
