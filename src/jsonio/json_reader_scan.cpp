// The reader's text scanning: strings (decoded or only checked), numbers with their exact
// class, the literals, and skipping a member's key or a whole value without decoding it.

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "jsonio/json_escape.hpp"
#include "jsonio/json_reader.hpp"
#include "jsonio/json_reader_internal.hpp"
#include "util/utf8.hpp"

namespace velk::jsonio {

namespace {

// Bytes that end the plain run of a string: the quotation mark, the backslash, control
// characters and the first byte of every non-ASCII character.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Index of the first byte at or after `p` that ends a plain run of a string (see
// kStringStop), or `size`. Eight bytes at a time while none of them is such a byte.
inline std::size_t scan_plain(const char* data, std::size_t p, std::size_t size) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (p + 8 <= size) {
    std::uint64_t w;
    std::memcpy(&w, data + p, 8);
    std::uint64_t quote = w ^ (kOnes * '"');
    std::uint64_t slash = w ^ (kOnes * '\\');
    std::uint64_t stop =
        ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
    if (stop & kHigh) break;
    p += 8;
  }
  while (p < size && !kStringStop[static_cast<unsigned char>(data[p])]) ++p;
  return p;
}

// The reader's text of an escape's fault.
std::string_view escape_fault_text(EscapeFault fault) {
  switch (fault) {
    case EscapeFault::Truncated:
      return kEofString;
    case EscapeFault::LoneLowSurrogate:
    case EscapeFault::NotLowHalf:
      return kLoneSurrogate;
    case EscapeFault::NoLowHalf:
      return kEndOfHexEscape;
    case EscapeFault::Unknown:
    case EscapeFault::NotHex:
    case EscapeFault::NoCharacter:
      break;
  }
  return kInvalidEscape;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Text scanning

// What ends a plain run of a string at `p` (where scan_plain stopped), for every reading of a
// string alike: the closing quotation mark (pos_ is then just past it), an escape, a character
// or an ill-formed sequence read as U+FFFD (either `len` bytes long), or one of the string's
// faults (string_fault reports it): the end of the text, a control character, or ill-formed
// UTF-8 when the reader is not lossy.
inline JsonReader::StringStop JsonReader::string_stop(std::size_t p, std::size_t& len) noexcept {
  if (p >= text_.size()) return StringStop::end_of_text;
  const auto c = static_cast<unsigned char>(text_[p]);
  if (c == '"') {
    pos_ = p + 1;
    return StringStop::closed;
  }
  if (c == '\\') return StringStop::escape;
  if (c < 0x20) return StringStop::control;
  if (util::utf8_sequence_at(text_, p, len)) return StringStop::character;
  return options_.lossy_utf8 ? StringStop::replaced : StringStop::ill_formed;
}

// The error of a fault string_stop found at `p`, with pos_ where it is reported.
JsonError JsonReader::string_fault(StringStop fault, std::size_t p) {
  if (fault == StringStop::end_of_text) {
    pos_ = text_.size();
    return error_here(std::string(kEofString));
  }
  pos_ = p + 1;
  return error_here(std::string(fault == StringStop::control ? kControlChar : kInvalidCodePoint));
}

JsonResult<std::string_view> JsonReader::parse_string() {
  // pos_ is just past the opening quotation mark. Up to the first escape or replaced byte the
  // string is a view of the text; from there it is decoded onto the scratch buffer.
  const std::size_t start = pos_;
  const char* data = text_.data();
  std::size_t p = start;
  for (;;) {
    p = scan_plain(data, p, text_.size());
    std::size_t len = 0;
    const StringStop stop = string_stop(p, len);
    if (stop >= StringStop::end_of_text) return std::unexpected(string_fault(stop, p));
    if (stop == StringStop::closed) return std::string_view(data + start, p - start);
    if (stop != StringStop::character) break;
    p += len;
  }

  // Slow path: decode into the scratch buffer.
  scratch_.assign(data + start, p - start);
  if (auto rest = scan_string_rest<true>(p); !rest) return std::unexpected(std::move(rest.error()));
  return std::string_view(scratch_);
}

JsonResult<void> JsonReader::skip_string() {
  return scan_string_rest<false>(pos_);
}

// Reads a string from p (inside it) to its closing quotation mark, escapes and all. With Build
// the text is decoded onto scratch_; without, it is only checked, so skipping a value costs no
// copy yet rejects exactly what reading it would.
template <bool Build>
JsonResult<void> JsonReader::scan_string_rest(std::size_t p) {
  const std::size_t size = text_.size();
  const char* data = text_.data();
  for (;;) {
    std::size_t run = scan_plain(data, p, size);
    if constexpr (Build) scratch_.append(data + p, run - p);
    p = run;
    std::size_t len = 0;
    const StringStop stop = string_stop(p, len);
    if (stop >= StringStop::end_of_text) return std::unexpected(string_fault(stop, p));
    if (stop == StringStop::closed) return {};
    if (stop == StringStop::escape) {
      ++p;
      if (p >= size) {
        pos_ = size;
        return std::unexpected(error_here(std::string(kEofString)));
      }
      if (auto bad = decode_escape(text_, p, Build ? &scratch_ : nullptr, EscapeSyntax::Json);
          !bad) {
        pos_ = p;
        return std::unexpected(error_here(std::string(escape_fault_text(bad.error().fault))));
      }
      continue;
    }
    if constexpr (Build) {
      if (stop == StringStop::character) {
        scratch_.append(data + p, len);
      } else {
        scratch_ += util::kReplacementChar;
      }
    }
    p += len;
  }
}

JsonResult<JsonNumber> JsonReader::parse_number() {
  // pos_ is at '-' or a digit.
  const std::size_t size = text_.size();
  const char* data = text_.data();
  const std::size_t start = pos_;
  bool negative = false;
  if (data[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size) return std::unexpected(error_here(std::string(kEofValue)));
  char c = data[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (c == '0') {
    if (pos_ < size && util::ascii::is_digit(data[pos_]))
      return std::unexpected(error_peek(std::string(kInvalidNumber)));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (pos_ < size && util::ascii::is_digit(data[pos_])) {
      auto digit = static_cast<std::uint64_t>(data[pos_] - '0');
      if (significand > (UINT64_MAX - digit) / 10) {
        // Beyond 64 bits: read as a floating-point number.
        is_float = true;
        while (pos_ < size && is_digit(data[pos_])) ++pos_;
        break;
      }
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error_here(std::string(kInvalidNumber)));
  }
  if (pos_ < size && data[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits = pos_;
    while (pos_ < size && util::ascii::is_digit(data[pos_])) ++pos_;
    if (pos_ == digits) {
      return std::unexpected(error_peek(std::string(pos_ < size ? kInvalidNumber : kEofValue)));
    }
  }
  if (pos_ < size && (data[pos_] == 'e' || data[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (data[pos_] == '+' || data[pos_] == '-')) ++pos_;
    if (pos_ >= size) return std::unexpected(error_here(std::string(kEofValue)));
    if (!util::ascii::is_digit(data[pos_++]))
      return std::unexpected(error_here(std::string(kInvalidNumber)));
    while (pos_ < size && util::ascii::is_digit(data[pos_])) ++pos_;
  }
  if (!is_float) {
    if (!negative) return JsonNumber::of_u64(significand);
    if (significand == 0) return JsonNumber::of_f64(-0.0);
    if (significand <= (std::uint64_t{1} << 63)) {
      return JsonNumber::of_i64(static_cast<std::int64_t>(0 - significand));
    }
    return JsonNumber::of_f64(-static_cast<double>(significand));
  }
  double value = 0;
  auto r = std::from_chars(data + start, data + pos_, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell the two apart by the decimal magnitude.
    std::size_t p = start + (negative ? 1 : 0);
    long magnitude = 0;
    while (p < pos_ && data[p] == '0') ++p;
    std::size_t int_digits = 0;
    while (p < pos_ && util::ascii::is_digit(data[p])) ++p, ++int_digits;
    long frac_zeros = 0;
    if (p < pos_ && data[p] == '.') {
      ++p;
      if (int_digits == 0) {
        while (p < pos_ && data[p] == '0') ++p, ++frac_zeros;
      }
      while (p < pos_ && util::ascii::is_digit(data[p])) ++p;
    }
    long exponent = 0;
    if (p < pos_ && (data[p] == 'e' || data[p] == 'E')) {
      ++p;
      bool neg_exp = false;
      if (data[p] == '+' || data[p] == '-') neg_exp = data[p++] == '-';
      while (p < pos_) {
        if (exponent < 100000) exponent = exponent * 10 + (data[p] - '0');
        ++p;
      }
      if (neg_exp) exponent = -exponent;
    }
    magnitude = int_digits > 0 ? static_cast<long>(int_digits) + exponent : exponent - frac_zeros;
    if (magnitude > 0) return std::unexpected(error_here(std::string(kNumberOutOfRange)));
    value = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc{} || std::isinf(value)) {
    return std::unexpected(error_here(std::string(kNumberOutOfRange)));
  }
  return JsonNumber::of_f64(value);
}

JsonResult<void> JsonReader::parse_literal() {
  // pos_ is at the literal's first letter, which names it.
  const char first = text_[pos_++];
  const char* rest = first == 't' ? "rue" : first == 'f' ? "alse" : "ull";
  for (const char* q = rest; *q; ++q) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    if (text_[pos_++] != *q) return std::unexpected(error_here(std::string(kExpectedIdent)));
  }
  return {};
}

// Skips a member's key and the colon after it, up to its value; pos_ is inside the text, where
// the key must start.
JsonResult<void> JsonReader::skip_key() {
  const std::size_t size = text_.size();
  if (text_[pos_] != '"') return std::unexpected(error_peek(std::string(kKeyMustBeString)));
  ++pos_;
  if (auto s = skip_string(); !s) return s;
  skip_ws();
  if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofObject)));
  if (text_[pos_] != ':') return std::unexpected(error_peek(std::string(kExpectedColon)));
  ++pos_;
  skip_ws();
  return {};
}

// Skips one value from the text without decoding it, keeping the nesting limit. The
// kind of each open container (object or array) is one bit of `objects`.
JsonResult<void> JsonReader::skip_text_value() {
  std::uint64_t objects[2] = {0, 0};
  const int base = depth_;
  const std::size_t size = text_.size();
  const char* data = text_.data();
  auto level_is_object = [&](int level) { return (objects[level >> 6] >> (level & 63)) & 1; };
  for (;;) {
    // A value starts here (whitespace skipped).
    if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofValue)));
    char c = data[pos_];
    bool closed_container = false;
    switch (c) {
      case '{':
      case '[': {
        if (depth_ + 1 >= kJsonMaxDepth)
          return std::unexpected(error_peek(std::string(kRecursionLimit)));
        ++pos_;
        int level = depth_ - base;
        ++depth_;
        std::uint64_t bit = std::uint64_t{1} << (level & 63);
        if (c == '{') {
          objects[level >> 6] |= bit;
        } else {
          objects[level >> 6] &= ~bit;
        }
        skip_ws();
        if (pos_ < size && data[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          --depth_;
          closed_container = true;
          break;
        }
        if (c == '[') continue;
        // First key of an object.
        if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofObject)));
        if (auto s = skip_key(); !s) return s;
        continue;
      }
      case '"': {
        ++pos_;
        if (auto s = skip_string(); !s) return s;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        if (auto r = parse_literal(); !r) return r;
        break;
      }
      default:
        if (c == '-' || util::ascii::is_digit(c)) {
          auto n = parse_number();
          if (!n) return std::unexpected(std::move(n.error()));
          break;
        }
        return std::unexpected(error_peek(std::string(kExpectedValue)));
    }
    (void)closed_container;
    // After a value: close containers or move to the next element or member.
    for (;;) {
      if (depth_ == base) {
        first_ = false;
        return {};
      }
      skip_ws();
      bool object = level_is_object(depth_ - base - 1);
      if (pos_ >= size)
        return std::unexpected(error_peek(std::string(object ? kEofObject : kEofList)));
      char d = data[pos_];
      if (d == (object ? '}' : ']')) {
        ++pos_;
        --depth_;
        continue;
      }
      if (d != ',') {
        return std::unexpected(
            error_peek(std::string(object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd)));
      }
      ++pos_;
      skip_ws();
      if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofValue)));
      if (data[pos_] == (object ? '}' : ']'))
        return std::unexpected(error_peek(std::string(kTrailingComma)));
      if (object) {
        if (auto s = skip_key(); !s) return s;
      }
      break;
    }
  }
}

}  // namespace velk::jsonio
