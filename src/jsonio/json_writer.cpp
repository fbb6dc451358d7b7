#include "jsonio/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "util/quote.hpp"

namespace velk::jsonio {

namespace {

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
  util::append_quoted<util::kJsonQuote>(out, text);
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
