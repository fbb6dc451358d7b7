/*
 * Escapes outside text for a terminal. Each well-formed control character or invisible format
 * character becomes a visible escape, and each byte of an ill-formed sequence becomes \xNN. The
 * two public functions differ only in whether line feeds and tabs pass through.
 */
#include "util/terminal_text.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace velk::util {

namespace {

// Characters that change how the rest of a line looks without showing themselves.
bool is_invisible_format(char32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string escaped(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    // An ill-formed sequence is escaped byte by byte over its maximal subpart, so a stray 0xC3
    // before 'A' gives \xc3 and 'A' is read next.
    if (!utf8_sequence_at(text, pos, length)) {
      for (std::size_t i = 0; i < length; ++i)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
      pos += length;
      continue;
    }
    std::size_t next = pos;
    const char32_t cp = decode_utf8(text, next);
    // Even with keep_lines a carriage return stays escaped, so it cannot send the cursor back over
    // the line.
    if ((cp == '\n' || cp == '\t') && keep_lines) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || is_invisible_format(cp)) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(pos, next - pos));
    }
    pos = next;
  }
  return out;
}

}  // namespace

std::string terminal_line(std::string_view text) {
  return escaped(text, false);
}

std::string terminal_text(std::string_view text) {
  return escaped(text, true);
}

}  // namespace velk::util
