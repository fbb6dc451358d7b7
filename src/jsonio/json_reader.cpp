#include "jsonio/json_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace velk::jsonio {

namespace {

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

inline bool is_ws(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
using util::ascii::hex_value;
using util::ascii::is_digit;

// The character a one-letter escape stands for, or 0 where the letter is no such escape.
constexpr char simple_escape(char e) noexcept {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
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
    default:
      return 0;
  }
}

// Reads the rest of a \u escape with `p` at its first hex digit, joining a surrogate pair
// into one code point. Returns an empty message on success, else the fault's message with
// `p` left where reading stopped.
std::string_view read_u_escape(const char* data, std::size_t size, std::size_t& p,
                               std::uint32_t& cp) {
  auto hex4 = [&](std::uint32_t& out) -> std::string_view {
    if (p + 4 > size) {
      p = size;
      return kEofString;
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      int h = util::ascii::hex_value(data[p++]);
      if (h < 0) return kInvalidEscape;
      n = (n << 4) | static_cast<std::uint32_t>(h);
    }
    out = n;
    return {};
  };
  std::uint32_t n1 = 0;
  if (auto bad = hex4(n1); !bad.empty()) return bad;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return kLoneSurrogate;
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    cp = n1;
    return {};
  }
  for (char want : {'\\', 'u'}) {
    if (p >= size) return kEofString;
    if (data[p++] != want) return kEndOfHexEscape;
  }
  std::uint32_t n2 = 0;
  if (auto bad = hex4(n2); !bad.empty()) return bad;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return kLoneSurrogate;
  cp = 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00);
  return {};
}

void locate(std::string_view text, std::size_t index, std::uint32_t& line, std::uint32_t& column) {
  std::size_t line_start = 0;
  std::uint32_t lines = 1;
  const char* base = text.data();
  const char* p = base;
  const char* end = base + index;
  while (p < end) {
    auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) break;
    ++lines;
    line_start = static_cast<std::size_t>(nl - base) + 1;
    p = nl + 1;
  }
  line = lines;
  column = static_cast<std::uint32_t>(index - line_start);
}

std::string u64_text(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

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
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  const int n = static_cast<int>(digits.size());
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

std::string elements_text(std::size_t n, std::string_view noun, std::string_view container) {
  std::string s = u64_text(n);
  s += ' ';
  s += noun;
  if (n != 1) s += 's';
  s += " in ";
  s += container;
  return s;
}

}  // namespace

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
          s += util::kReplacementChar;
        } else {
          s.append(text.substr(start, pos - start));
        }
    }
  }
  s += '"';
  return s;
}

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

// ---------------------------------------------------------------------------------------
// Construction and positions

JsonReader::JsonReader(std::string_view text, JsonReaderOptions options) noexcept
    : text_(text), options_(options) {}

JsonReader::JsonReader(const JsonTree& tree) noexcept : tree_(&tree) {}

JsonError JsonReader::error_here(std::string message) const {
  JsonError e{std::move(message)};
  if (!tree_) locate(text_, pos_, e.line, e.column);
  return e;
}

JsonError JsonReader::error_peek(std::string message) const {
  JsonError e{std::move(message)};
  if (!tree_) locate(text_, std::min(text_.size(), pos_ + 1), e.line, e.column);
  return e;
}

JsonError JsonReader::error(std::string message) const {
  return error_here(std::move(message));
}

void JsonReader::fix_position(JsonError& err) const {
  if (!err.has_position() && !tree_) locate(text_, pos_, err.line, err.column);
}

bool JsonReader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size();
}

JsonResult<void> JsonReader::start_value() {
  if (tree_) {
    value_pending_ = false;
    return {};
  }
  skip_ws();
  if (value_pending_) {
    value_pending_ = false;
    if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofObject)));
    if (text_[pos_] != ':') return std::unexpected(error_peek(std::string(kExpectedColon)));
    ++pos_;
    skip_ws();
  }
  return {};
}

JsonResult<void> JsonReader::enter() {
  if (depth_ + 1 >= kJsonMaxDepth) return std::unexpected(error_peek(std::string(kRecursionLimit)));
  ++depth_;
  first_ = true;
  return {};
}

// ---------------------------------------------------------------------------------------
// Text scanning

JsonResult<std::string_view> JsonReader::parse_string() {
  // pos_ is just past the opening quotation mark.
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  const char* data = text_.data();
  std::size_t p = start;
  for (;;) {
    p = scan_plain(data, p, size);
    if (p >= size) {
      pos_ = size;
      return std::unexpected(error_here(std::string(kEofString)));
    }
    unsigned char c = static_cast<unsigned char>(data[p]);
    if (c == '"') {
      pos_ = p + 1;
      return std::string_view(data + start, p - start);
    }
    if (c == '\\') break;
    if (c < 0x20) {
      pos_ = p + 1;
      return std::unexpected(error_here(std::string(kControlChar)));
    }
    std::size_t len;
    if (util::utf8_sequence_at(text_, p, len)) {
      p += len;
      continue;
    }
    if (!options_.lossy_utf8) {
      pos_ = p + 1;
      return std::unexpected(error_here(std::string(kInvalidCodePoint)));
    }
    break;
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
    if (p >= size) {
      pos_ = size;
      return std::unexpected(error_here(std::string(kEofString)));
    }
    unsigned char c = static_cast<unsigned char>(data[p]);
    if (c == '"') {
      pos_ = p + 1;
      return {};
    }
    if (c == '\\') {
      ++p;
      if (p >= size) {
        pos_ = size;
        return std::unexpected(error_here(std::string(kEofString)));
      }
      char e = data[p++];
      if (e == 'u') {
        std::uint32_t cp = 0;
        if (auto bad = read_u_escape(data, size, p, cp); !bad.empty()) {
          pos_ = p;
          return std::unexpected(error_here(std::string(bad)));
        }
        if constexpr (Build) util::append_utf8(scratch_, static_cast<char32_t>(cp));
      } else if (char decoded = simple_escape(e)) {
        if constexpr (Build) scratch_ += decoded;
      } else {
        pos_ = p;
        return std::unexpected(error_here(std::string(kInvalidEscape)));
      }
      continue;
    }
    if (c < 0x20) {
      pos_ = p + 1;
      return std::unexpected(error_here(std::string(kControlChar)));
    }
    std::size_t len;
    if (util::utf8_sequence_at(text_, p, len)) {
      if constexpr (Build) scratch_.append(data + p, len);
    } else if (options_.lossy_utf8) {
      if constexpr (Build) scratch_ += util::kReplacementChar;
    } else {
      pos_ = p + 1;
      return std::unexpected(error_here(std::string(kInvalidCodePoint)));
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

JsonResult<void> JsonReader::parse_ident(const char* rest) {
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
        ++pos_;
        auto r = parse_ident(c == 't' ? "rue" : c == 'f' ? "alse" : "ull");
        if (!r) return r;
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

// ---------------------------------------------------------------------------------------
// Tree helpers

std::size_t JsonReader::tree_skip(std::size_t index) const noexcept {
  const auto& n = tree_->nodes_[index];
  if (n.type == JsonTree::Type::array || n.type == JsonTree::Type::object)
    return static_cast<std::size_t>(n.b) + 1;
  return index + 1;
}

JsonError JsonReader::tree_invalid_type(std::string_view expected) {
  const auto& nodes = tree_->nodes_;
  if (node_ >= nodes.size()) return error_here(std::string(kEofValue));
  const auto& n = nodes[node_];
  std::string found;
  switch (n.type) {
    case JsonTree::Type::null:
      found = kDescribeJsonNull;
      break;
    case JsonTree::Type::false_:
      found = describe_json_bool(false);
      break;
    case JsonTree::Type::true_:
      found = describe_json_bool(true);
      break;
    case JsonTree::Type::u64:
      found = describe_json_number(JsonNumber::of_u64(n.b));
      break;
    case JsonTree::Type::i64:
      found = describe_json_number(JsonNumber::of_i64(static_cast<std::int64_t>(n.b)));
      break;
    case JsonTree::Type::f64: {
      double f;
      std::memcpy(&f, &n.b, sizeof f);
      found = describe_json_number(JsonNumber::of_f64(f));
      break;
    }
    case JsonTree::Type::string:
      found = describe_json_string(std::string_view(tree_->strings_).substr(n.b, n.a));
      break;
    case JsonTree::Type::array:
      found = kDescribeJsonArray;
      break;
    case JsonTree::Type::object:
      found = kDescribeJsonObject;
      break;
    case JsonTree::Type::key:
    case JsonTree::Type::end:
      return error_here(std::string(kExpectedValue));
  }
  node_ = tree_skip(node_);
  return error_here(json_invalid_type(found, expected));
}

// ---------------------------------------------------------------------------------------
// The public reading interface

JsonResult<JsonKind> JsonReader::peek() {
  if (tree_) {
    value_pending_ = false;
    const auto& nodes = tree_->nodes_;
    if (node_ >= nodes.size()) return std::unexpected(error_here(std::string(kEofValue)));
    switch (nodes[node_].type) {
      case JsonTree::Type::null:
        return JsonKind::null;
      case JsonTree::Type::false_:
      case JsonTree::Type::true_:
        return JsonKind::boolean;
      case JsonTree::Type::u64:
      case JsonTree::Type::i64:
      case JsonTree::Type::f64:
        return JsonKind::number;
      case JsonTree::Type::string:
        return JsonKind::string;
      case JsonTree::Type::array:
        return JsonKind::array;
      case JsonTree::Type::object:
        return JsonKind::object;
      case JsonTree::Type::key:
      case JsonTree::Type::end:
        break;
    }
    return std::unexpected(error_here(std::string(kExpectedValue)));
  }
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  switch (text_[pos_]) {
    case 'n':
      return JsonKind::null;
    case 't':
    case 'f':
      return JsonKind::boolean;
    case '"':
      return JsonKind::string;
    case '[':
      return JsonKind::array;
    case '{':
      return JsonKind::object;
    default:
      if (text_[pos_] == '-' || util::ascii::is_digit(text_[pos_])) return JsonKind::number;
      return std::unexpected(error_peek(std::string(kExpectedValue)));
  }
}

JsonError JsonReader::invalid_type(std::string_view expected) {
  if (tree_) return tree_invalid_type(expected);
  if (auto s = start_value(); !s) return std::move(s.error());
  if (pos_ >= text_.size()) return error_peek(std::string(kEofValue));
  std::string found;
  char c = text_[pos_];
  switch (c) {
    case '"': {
      ++pos_;
      auto s = parse_string();
      if (!s) return std::move(s.error());
      found = describe_json_string(*s);
      break;
    }
    case 't':
    case 'f':
    case 'n': {
      ++pos_;
      auto r = parse_ident(c == 't' ? "rue" : c == 'f' ? "alse" : "ull");
      if (!r) return std::move(r.error());
      found = c == 'n' ? std::string(kDescribeJsonNull) : describe_json_bool(c == 't');
      break;
    }
    case '[':
      found = kDescribeJsonArray;
      break;
    case '{':
      found = kDescribeJsonObject;
      break;
    default:
      if (c == '-' || util::ascii::is_digit(c)) {
        auto n = parse_number();
        if (!n) return std::move(n.error());
        found = describe_json_number(*n);
        break;
      }
      return error_peek(std::string(kExpectedValue));
  }
  return error_here(json_invalid_type(found, expected));
}

// A tree was captured from text that passed the depth check, so entering one of its containers
// needs no check of its own.
JsonResult<void> JsonReader::begin_container(bool object, std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    const JsonTree::Type type = object ? JsonTree::Type::object : JsonTree::Type::array;
    if (node_ < tree_->nodes_.size() && tree_->nodes_[node_].type == type) {
      ++node_;
      ++depth_;
      return {};
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return s;
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[pos_] != (object ? '{' : '[')) return std::unexpected(invalid_type(expected));
  if (auto e = enter(); !e) return e;
  ++pos_;
  return {};
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  return begin_container(true, expected);
}

JsonResult<std::optional<std::string_view>> JsonReader::next_member() {
  if (value_pending_) {
    if (auto s = skip_value(); !s) return std::unexpected(std::move(s.error()));
  }
  if (tree_) {
    const auto& nodes = tree_->nodes_;
    if (node_ >= nodes.size()) return std::unexpected(error_here(std::string(kEofObject)));
    const auto& n = nodes[node_];
    if (n.type == JsonTree::Type::end) {
      ++node_;
      --depth_;
      return std::optional<std::string_view>{};
    }
    if (n.type != JsonTree::Type::key)
      return std::unexpected(error_here(std::string(kKeyMustBeString)));
    ++node_;
    value_pending_ = true;
    return std::optional<std::string_view>{std::string_view(tree_->strings_).substr(n.b, n.a)};
  }
  skip_ws();
  const std::size_t size = text_.size();
  if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofObject)));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return std::optional<std::string_view>{};
  }
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofValue)));
    c = text_[pos_];
    if (c == '}') return std::unexpected(error_peek(std::string(kTrailingComma)));
  } else {
    return std::unexpected(error_peek(std::string(kExpectedObjectCommaOrEnd)));
  }
  if (c != '"') return std::unexpected(error_peek(std::string(kKeyMustBeString)));
  ++pos_;
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key.error()));
  value_pending_ = true;
  return std::optional<std::string_view>{*key};
}

// Closes the innermost container of a tree, or, where members of it were left unread, says how
// many the container held and how many were read.
JsonResult<void> JsonReader::tree_end_container(bool object) {
  const auto& nodes = tree_->nodes_;
  std::size_t i = node_;
  std::size_t remaining = 0;
  // An object member is a key node and the value after it.
  while (i < nodes.size() &&
         (object ? nodes[i].type == JsonTree::Type::key : nodes[i].type != JsonTree::Type::end)) {
    i = tree_skip(object ? i + 1 : i);
    ++remaining;
  }
  if (remaining == 0) {
    ++node_;
    --depth_;
    return {};
  }
  std::size_t total = i < nodes.size() ? nodes[i].a : remaining;
  return std::unexpected(error_here(json_invalid_length(
      total, elements_text(total - remaining, "element", object ? "map" : "sequence"))));
}

JsonResult<void> JsonReader::end_object() {
  if (value_pending_) {
    if (auto s = skip_value(); !s) return s;
  }
  if (tree_) return tree_end_container(true);
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofObject)));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return {};
  }
  return std::unexpected(error_peek(std::string(c == ',' ? kTrailingComma : kTrailingCharacters)));
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  return begin_container(false, expected);
}

JsonResult<bool> JsonReader::next_element() {
  if (tree_) {
    const auto& nodes = tree_->nodes_;
    if (node_ >= nodes.size()) return std::unexpected(error_here(std::string(kEofList)));
    if (nodes[node_].type == JsonTree::Type::end) {
      ++node_;
      --depth_;
      return false;
    }
    return true;
  }
  skip_ws();
  const std::size_t size = text_.size();
  if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofList)));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return std::unexpected(error_peek(std::string(kExpectedListCommaOrEnd)));
  ++pos_;
  skip_ws();
  if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[pos_] == ']') return std::unexpected(error_peek(std::string(kTrailingComma)));
  return true;
}

JsonResult<void> JsonReader::end_array() {
  if (tree_) return tree_end_container(false);
  skip_ws();
  const std::size_t size = text_.size();
  if (pos_ >= size) return std::unexpected(error_peek(std::string(kEofList)));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < size && text_[pos_] == ']')
      return std::unexpected(error_peek(std::string(kTrailingComma)));
  }
  return std::unexpected(error_peek(std::string(kTrailingCharacters)));
}

JsonResult<std::string_view> JsonReader::read_string(std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    if (node_ < tree_->nodes_.size() && tree_->nodes_[node_].type == JsonTree::Type::string) {
      const auto& n = tree_->nodes_[node_++];
      return std::string_view(tree_->strings_).substr(n.b, n.a);
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[pos_] != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string();
}

JsonResult<std::string> JsonReader::read_string_owned(std::string_view expected) {
  auto s = read_string(expected);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    if (node_ < tree_->nodes_.size()) {
      const auto& n = tree_->nodes_[node_];
      switch (n.type) {
        case JsonTree::Type::u64:
          ++node_;
          return JsonNumber::of_u64(n.b);
        case JsonTree::Type::i64:
          ++node_;
          return JsonNumber::of_i64(static_cast<std::int64_t>(n.b));
        case JsonTree::Type::f64: {
          ++node_;
          double f;
          std::memcpy(&f, &n.b, sizeof f);
          return JsonNumber::of_f64(f);
        }
        default:
          break;
      }
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  char c = text_[pos_];
  if (c != '-' && !util::ascii::is_digit(c)) return std::unexpected(invalid_type(expected));
  return parse_number();
}

JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->cls) {
    case JsonNumber::Class::u64:
      if (n->u <= max) return n->u;
      return std::unexpected(error_here(json_invalid_value(describe_json_number(*n), expected)));
    case JsonNumber::Class::i64:
      return std::unexpected(error_here(json_invalid_value(describe_json_number(*n), expected)));
    case JsonNumber::Class::f64:
      break;
  }
  return std::unexpected(error_here(json_invalid_type(describe_json_number(*n), expected)));
}

JsonResult<std::uint32_t> JsonReader::read_u32(std::string_view expected) {
  auto n = read_unsigned(UINT32_MAX, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

JsonResult<std::uint16_t> JsonReader::read_u16(std::string_view expected) {
  auto n = read_unsigned(UINT16_MAX, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint16_t>(*n);
}

JsonResult<std::int64_t> JsonReader::read_i64(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->cls) {
    case JsonNumber::Class::u64:
      if (n->u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n->u);
      return std::unexpected(error_here(json_invalid_value(describe_json_number(*n), expected)));
    case JsonNumber::Class::i64:
      return n->i;
    case JsonNumber::Class::f64:
      break;
  }
  return std::unexpected(error_here(json_invalid_type(describe_json_number(*n), expected)));
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    if (node_ < tree_->nodes_.size()) {
      auto t = tree_->nodes_[node_].type;
      if (t == JsonTree::Type::true_ || t == JsonTree::Type::false_) {
        ++node_;
        return t == JsonTree::Type::true_;
      }
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  char c = text_[pos_];
  if (c != 't' && c != 'f') return std::unexpected(invalid_type(expected));
  ++pos_;
  if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r)
    return std::unexpected(std::move(r.error()));
  return c == 't';
}

JsonResult<void> JsonReader::read_null(std::string_view expected) {
  if (tree_) {
    value_pending_ = false;
    if (node_ < tree_->nodes_.size() && tree_->nodes_[node_].type == JsonTree::Type::null) {
      ++node_;
      return {};
    }
    return std::unexpected(tree_invalid_type(expected));
  }
  if (auto s = start_value(); !s) return s;
  if (pos_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[pos_] != 'n') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_ident("ull");
}

JsonResult<bool> JsonReader::skip_null() {
  if (tree_) {
    value_pending_ = false;
    if (node_ < tree_->nodes_.size() && tree_->nodes_[node_].type == JsonTree::Type::null) {
      ++node_;
      return true;
    }
    return false;
  }
  if (auto s = start_value(); !s) return std::unexpected(std::move(s.error()));
  if (pos_ >= text_.size() || text_[pos_] != 'n') return false;
  ++pos_;
  if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
  return true;
}

JsonResult<void> JsonReader::skip_value() {
  if (tree_) {
    value_pending_ = false;
    if (node_ >= tree_->nodes_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    node_ = tree_skip(node_);
    return {};
  }
  if (auto s = start_value(); !s) return s;
  return skip_text_value();
}

JsonResult<void> JsonReader::capture_into(JsonTree& t) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  using Type = JsonTree::Type;
  switch (*kind) {
    case JsonKind::null: {
      if (auto r = read_null(); !r) return r;
      t.nodes_.push_back({Type::null, 0, 0});
      return {};
    }
    case JsonKind::boolean: {
      auto b = read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      t.nodes_.push_back({*b ? Type::true_ : Type::false_, 0, 0});
      return {};
    }
    case JsonKind::number: {
      auto n = read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      Type type = n->cls == JsonNumber::Class::u64   ? Type::u64
                  : n->cls == JsonNumber::Class::i64 ? Type::i64
                                                     : Type::f64;
      std::uint64_t bits;
      std::memcpy(&bits, &n->u, sizeof bits);
      t.nodes_.push_back({type, 0, bits});
      return {};
    }
    case JsonKind::string: {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      t.nodes_.push_back({Type::string, static_cast<std::uint32_t>(s->size()), t.strings_.size()});
      t.strings_.append(*s);
      return {};
    }
    case JsonKind::array:
    case JsonKind::object: {
      const bool object = *kind == JsonKind::object;
      if (auto r = begin_container(object, ""); !r) return r;
      std::size_t open = t.nodes_.size();
      t.nodes_.push_back({object ? Type::object : Type::array, 0, 0});
      std::uint32_t count = 0;
      for (;;) {
        if (object) {
          auto key = next_member();
          if (!key) return std::unexpected(std::move(key.error()));
          if (!*key) break;
          t.nodes_.push_back(
              {Type::key, static_cast<std::uint32_t>((*key)->size()), t.strings_.size()});
          t.strings_.append(**key);
        } else {
          auto more = next_element();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
        }
        if (auto r = capture_into(t); !r) return r;
        ++count;
      }
      t.nodes_[open].a = count;
      t.nodes_[open].b = t.nodes_.size();
      t.nodes_.push_back({Type::end, count, 0});
      return {};
    }
  }
  return {};
}

JsonResult<JsonTree> JsonReader::capture_value() {
  JsonTree tree;
  tree.nodes_.reserve(32);
  if (auto r = capture_into(tree); !r) return std::unexpected(std::move(r.error()));
  return tree;
}

JsonResult<void> JsonReader::finish() {
  if (tree_) return {};
  if (skip_ws()) return std::unexpected(error_peek(std::string(kTrailingCharacters)));
  return {};
}

// ---------------------------------------------------------------------------------------
// Table-driven members

int find_json_field(std::span<const JsonFieldSpec> fields, std::string_view name) noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

JsonResult<std::uint64_t> read_json_members(JsonReader& reader,
                                            std::span<const JsonFieldSpec> fields,
                                            JsonFieldHandler handler, void* context) {
  std::uint64_t seen = 0;
  for (;;) {
    auto key = reader.next_member();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    int index = find_json_field(fields, **key);
    if (index < 0) {
      if (auto s = reader.skip_value(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit)
      return std::unexpected(
          reader.error(json_duplicate_field(fields[static_cast<std::size_t>(index)].name)));
    seen |= bit;
    if (auto r = handler(context, static_cast<std::size_t>(index), reader); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (std::uint64_t{1} << i))) {
      return std::unexpected(reader.error(json_missing_field(fields[i].name)));
    }
  }
  return seen;
}

}  // namespace velk::jsonio
