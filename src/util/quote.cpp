#include "util/quote.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/utf8.hpp"

namespace velk::util {

namespace {

constexpr char kQuoteHex[] = "0123456789abcdef";
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of `w` that equals `byte` (and possibly of some others, which only
// sends those bytes through the byte-wise path).
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char byte) {
  const std::uint64_t x = w ^ (kOnes * byte);
  return (x - kOnes) & ~x;
}

// The short escapes of the control characters in each form; none: the form's long escape.
constexpr std::array<const char*, 0x20> short_escapes(QuoteOptions::Controls controls) {
  std::array<const char*, 0x20> t{};
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\r'] = "\\r";
  if (controls == QuoteOptions::Controls::Json) {
    t['\b'] = "\\b";
    t['\f'] = "\\f";
  } else {
    t['\0'] = "\\0";
  }
  return t;
}
constexpr auto kJsonShortEscapes = short_escapes(QuoteOptions::Controls::Json);
constexpr auto kDebugShortEscapes = short_escapes(QuoteOptions::Controls::Debug);

// A control character, or DEL in the debug form.
void append_control(std::string& out, unsigned char c, QuoteOptions::Controls controls) {
  const bool json = controls == QuoteOptions::Controls::Json;
  const char* short_form = c < 0x20 ? (json ? kJsonShortEscapes : kDebugShortEscapes)[c] : nullptr;
  if (short_form != nullptr) {
    out.append(short_form);
  } else if (json) {
    const char esc[6] = {'\\', 'u', '0', '0', kQuoteHex[c >> 4], kQuoteHex[c & 0xF]};
    out.append(esc, sizeof esc);
  } else {
    out.append("\\u{");
    if (c >= 0x10) out.push_back(kQuoteHex[c >> 4]);
    out.push_back(kQuoteHex[c & 0xF]);
    out.push_back('}');
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, const QuoteOptions& options) {
  const auto quote = static_cast<unsigned char>(options.quote);
  const bool debug = options.controls == QuoteOptions::Controls::Debug;
  // Bytes that stop the eight-byte scan: the quote, the backslash, controls, DEL in the debug
  // form, and anything else at 0x80 or above (the byte-wise path keeps those that need nothing).
  const std::uint64_t delete_mask = debug ? kHighs : 0;
  out.push_back(options.quote);
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < size) {
    while (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      const std::uint64_t stop = bytes_equal(w, quote) | bytes_equal(w, '\\') | (w - kOnes * 0x20) |
                                 w | (bytes_equal(w, 0x7F) & delete_mask);
      if (stop & kHighs) break;
      i += 8;
    }
    if (i >= size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      std::size_t length = 1;
      if (!options.replace_invalid_utf8 || utf8_sequence_at(text, i, length)) {
        i += length;
        continue;
      }
      out.append(data + run, i - run);
      out.append(kReplacementChar);
      i += length;
      run = i;
      continue;
    }
    const bool escaped = c == quote || c == '\\' || c < 0x20 || (debug && c == 0x7F);
    if (!escaped) {
      ++i;
      continue;
    }
    out.append(data + run, i - run);
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      append_control(out, c, options.controls);
    }
    ++i;
    run = i;
  }
  out.append(data + run, size - run);
  out.push_back(options.quote);
}

}  // namespace velk::util
