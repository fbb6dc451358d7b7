#pragma once
// The one string escaper: a text between quotes with a backslash before the quote and the
// backslash, and escapes for control characters. The options say which quote, which escape forms
// and what becomes of invalid UTF-8; the named sets below are the forms the system writes.

#include <string>
#include <string_view>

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

// Appends `text` quoted and escaped as `options` say. Never fails.
void append_quoted(std::string& out, std::string_view text, const QuoteOptions& options);

}  // namespace velk::util
