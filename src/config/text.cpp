/*
 * Trims Unicode white space from UTF-8 text by decoding at most one character at a time at either
 * end; bytes that do not decode stop the trim. The end is found by stepping back over continuation
 * bytes to a possible lead byte. nearest_name ranks candidates by a byte-level optimal string
 * alignment distance, within a length-scaled limit.
 */
#include "config/text.hpp"

#include <algorithm>
#include <cstdint>

namespace velk::config {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the white-space character that starts at `pos`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(pos);
  // 0x85 and 0xA0 are reached only as decoded two-byte sequences, never as single bytes.
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  // A continuation byte or a four-byte lead gives 0.
  std::size_t len = (b0 & 0xE0) == 0xC0   ? 2
                    : (b0 & 0xF0) == 0xE0 ? 3
                                          : 0;  // no White_Space needs 4
  if (len == 0 || pos + len > s.size()) return 0;
  // For U+00A0 (C2 A0): 0xC2 & 0x1F = 0x02, and (0x02 << 6) | 0x20 = 0xA0.
  char32_t c = len == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  return is_white_space(c) ? len : 0;
}

// Start of the white-space character that ends just before `end`, or `end` when there is none.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // A character of length len must start exactly len bytes back; for "a" E3 80 80 (U+3000),
  // lengths 1 and 2 land on continuation bytes, and length 3 finds 3 bytes at position 1.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t pos = end - len;
    if (white_space_at(s, pos) == len) return pos;
    // No longer character could span a lead or ASCII byte, so the search ends there.
    if ((static_cast<std::uint8_t>(s[pos]) & 0xC0) != 0x80)
      break;  // a lead byte: no longer character
  }
  return end;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = white_space_at(text, pos);
    if (len == 0) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = white_space_before(text, end);
    if (start == end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::optional<std::string_view> nearest_name(std::string_view given,
                                             const std::vector<std::string_view>& known) {
  // Optimal string alignment distance over bytes, three rows at a time.
  auto distance = [](std::string_view a, std::string_view b) {
    // `before` holds row i - 2, which the transposition step needs.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      current[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          current[j] = std::min(current[j], before[j - 2] + 1);
      }
      std::swap(before, previous);
      std::swap(previous, current);
    }
    // After the final swap, `previous` is the last row computed.
    return previous[b.size()];
  };
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view name : known) {
    std::size_t d = distance(given, name);
    // For "depnds_on" against "depends_on", 10 / 3 = 3 edits are allowed and the distance is 1;
    // two-letter names still allow one edit.
    std::size_t allowed = std::max<std::size_t>(1, std::max(given.size(), name.size()) / 3);
    // An exact match is not a slip, so it is never suggested.
    if (d == 0 || d > allowed) continue;
    if (!best || d < best_distance) best = name, best_distance = d;
  }
  return best;
}

}  // namespace velk::config
