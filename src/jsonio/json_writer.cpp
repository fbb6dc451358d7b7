#include "jsonio/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/utf8.hpp"

namespace velk::jsonio {

namespace {

// 0: written as it is; 1: needs an escape (control characters, '"', '\\'); 2: starts a
// non-ASCII character that must be checked.
constexpr auto kEscapeClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Formats the shortest round-trip digits of `value` (scientific form from std::to_chars
// on the value's own type) as plain or scientific text. `plain_limit` is the largest
// number of digits before the decimal point written in plain form.
template <class F>
void append_float(std::string& out, F value, int plain_limit) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Digits of the mantissa without the point, then the exponent.
  char digits[32];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp10 = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  // value = digits * 10^k, with kk digits before the decimal point.
  const int k = exp10 - n + 1;
  const int kk = exp10 + 1;
  if (0 <= k && kk <= plain_limit) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (0 < kk && kk <= plain_limit) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (-6 < kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    char eb[16];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < size) {
    // Eight bytes at a time while none needs a look ('"', '\\', control, non-ASCII).
    while (i + 8 <= size) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      std::uint64_t quote = w ^ (kOnes * '"');
      std::uint64_t slash = w ^ (kOnes * '\\');
      std::uint64_t stop =
          ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
      if (stop & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= size) break;
    auto c = static_cast<unsigned char>(data[i]);
    std::uint8_t cls = kEscapeClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t len;
      if (util::utf8_sequence_at(text, i, len)) {
        i += len;
        continue;
      }
      out.append(data + run, i - run);
      out.append(util::kReplacementChar);
      i += len;
      run = i;
      continue;
    }
    out.append(data + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    run = i;
  }
  out.append(data + run, size - run);
  out.push_back('"');
}

void append_json_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_i64(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_f32(std::string& out, float value) {
  append_float(out, value, 13);
}

void append_json_f64(std::string& out, double value) {
  append_float(out, value, 16);
}

void JsonWriter::key(std::string_view name) {
  if (!first_) out_->push_back(',');
  first_ = false;
  append_json_string(*out_, name);
  out_->push_back(':');
  after_key_ = true;
}

}  // namespace velk::jsonio
