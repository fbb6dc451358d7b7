#pragma once
// The one string escaper: a text between quotes with a backslash before the quote and the
// backslash, and escapes for control characters. The options say which quote, which escape forms
// and what becomes of invalid UTF-8; the named sets below are the forms the system writes.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace velk::util {

struct QuoteOptions {
  // How control characters are written.
  //   Json:  \b \t \n \f \r, the others as \u00XX (lower-case hexadecimal); DEL as it is.
  //   Debug: \t \n \r \0, the others and DEL as \u{X} (lower-case hexadecimal, no leading zeros).
  enum class Controls { Json, Debug };

  char quote = '"';
  Controls controls = Controls::Json;
  // Each invalid UTF-8 sequence written as U+FFFD; otherwise every other byte is kept as it is.
  bool replace_invalid_utf8 = false;
};

// A JSON string: what the JSON writer writes.
inline constexpr QuoteOptions kJsonQuote{'"', QuoteOptions::Controls::Json, true};
// A member name in a normalized JSONPath ('name').
inline constexpr QuoteOptions kJsonPathNameQuote{'\'', QuoteOptions::Controls::Json, false};
// The quoted debug form of a text in messages.
inline constexpr QuoteOptions kDebugQuote{'"', QuoteOptions::Controls::Debug, false};

// Appends `text` quoted and escaped as `Options` say. Never fails.
template <QuoteOptions Options>
void append_quoted(std::string& out, std::string_view text);

// The definition is here, not in quote.cpp, so that the JSON writer's hot loop is compiled into
// it for its own set of options.
namespace detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of `w` that equals `byte` (and possibly of some others, which only
// sends those bytes through the byte-wise path).
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char byte) {
  const std::uint64_t x = w ^ (kOnes * byte);
  return (x - kOnes) & ~x;
}

// What the byte-wise path does with each byte: 0 keeps it, 1 escapes it, 2 checks the UTF-8
// sequence it starts.
constexpr std::array<std::uint8_t, 256> byte_classes(QuoteOptions options) {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t[static_cast<unsigned char>(options.quote)] = 1;
  t['\\'] = 1;
  if (options.controls == QuoteOptions::Controls::Debug) t[0x7F] = 1;
  if (options.replace_invalid_utf8) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  }
  return t;
}

// A control character, or DEL in the debug form (rare: out of line).
void append_control(std::string& out, unsigned char c, QuoteOptions::Controls controls);

}  // namespace detail

template <QuoteOptions Options>
inline void append_quoted(std::string& out, std::string_view text) {
  static constexpr auto kClasses = detail::byte_classes(Options);
  constexpr auto quote = static_cast<unsigned char>(Options.quote);
  out.push_back(Options.quote);
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < size) {
    // Eight bytes at a time while none may need a look.
    while (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      std::uint64_t stop = detail::bytes_equal(w, quote) | detail::bytes_equal(w, '\\');
      if constexpr (Options.replace_invalid_utf8) {
        stop |= (w - detail::kOnes * 0x20) | w;  // controls and every byte from 0x80
      } else {
        stop |= (w - detail::kOnes * 0x20) & ~w;  // controls
      }
      if constexpr (Options.controls == QuoteOptions::Controls::Debug)
        stop |= detail::bytes_equal(w, 0x7F);
      if (stop & detail::kHighs) break;
      i += 8;
    }
    if (i >= size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    const std::uint8_t cls = kClasses[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t length = 1;
      if (utf8_sequence_at(text, i, length)) {
        i += length;
        continue;
      }
      out.append(data + run, i - run);
      out.append(kReplacementChar);
      i += length;
      run = i;
      continue;
    }
    out.append(data + run, i - run);
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      detail::append_control(out, c, Options.controls);
    }
    ++i;
    run = i;
  }
  out.append(data + run, size - run);
  out.push_back(Options.quote);
}

}  // namespace velk::util
