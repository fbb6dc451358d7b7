#include "util/unicode.hpp"

#include <algorithm>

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
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

}  // namespace velk::util
