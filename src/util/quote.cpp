/*
 * Writes the escape of one control character, or of DEL in the debug form, for append_quoted: the
 * form's short escape from a table built at compile time when it has one, else the form's long
 * hexadecimal escape.
 */
#include "util/quote.hpp"

#include <array>
#include <cstdint>

namespace velk::util {

namespace {

constexpr char kQuoteHex[] = "0123456789abcdef";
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

}  // namespace

void detail::append_control(std::string& out, unsigned char c, QuoteOptions::Controls controls) {
  const bool json = controls == QuoteOptions::Controls::Json;
  // DEL (0x7F) lies beyond the 0x20-entry tables, so it always takes the long form.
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

}  // namespace velk::util
