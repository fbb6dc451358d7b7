#include "util/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/unicode_tables.hpp"
#include "util/utf8.hpp"

namespace velk::util {

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const detail::LowerCaseEntry* begin = detail::kLowerCaseTable;
  const detail::LowerCaseEntry* end = begin + detail::kLowerCaseTableSize;
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead));
      ++pos;
      continue;
    }
    const char32_t cp = decode_utf8(text, pos);
    const auto* hit = std::lower_bound(
        begin, end, cp, [](const detail::LowerCaseEntry& e, char32_t c) { return e.from < c; });
    if (hit != end && hit->from == cp) {
      append_utf8(out, hit->to[0]);
      if (hit->to[1] != 0) append_utf8(out, hit->to[1]);
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // Eight bytes at a time (the policy lower-cases long command texts many times): in each byte
  // below 0x80, adding 0x3f sets the high bit from 'A' on and adding 0x25 from past 'Z' on; where
  // exactly one is set the byte is a capital, and its 0x20 bit is set.
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, out.data() + i, 8);
    const std::uint64_t low = chunk & kLow7;
    const std::uint64_t from_a = low + 0x3f3f3f3f3f3f3f3fULL;
    const std::uint64_t past_z = low + 0x2525252525252525ULL;
    const std::uint64_t capital = ~chunk & (from_a ^ past_z) & kHigh;
    chunk |= capital >> 2;
    std::memcpy(out.data() + i, &chunk, 8);
  }
  for (; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
  }
  return out;
}

}  // namespace velk::util
