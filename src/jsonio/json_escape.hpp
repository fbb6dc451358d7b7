#pragma once
// The backslash escapes of a quoted string, decoded in one place for every reader of one: the JSON
// reader, JSONPath's quoted names and the strings of the output template language. Each caller
// words the faults in its own error texts.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velk::jsonio {

// The escapes a string allows.
enum class EscapeSyntax {
  // JSON's: \" \\ \/ \b \f \n \r \t and \uXXXX, a surrogate pair written as two \u escapes
  // joined into one character; any other letter is a fault.
  Json,
  // JSON's with \' in place of \": a single-quoted JSONPath name.
  JsonSingleQuoted,
  // The template language's: \n \t \r \b \f \v \a \0 \\ \' \", a backslash before a line feed
  // standing for nothing, and \xXX, \uXXXX and \UXXXXXXXX each naming one character (a
  // surrogate, or a number past U+10FFFF, names none); any other letter keeps its backslash.
  Template,
};

enum class EscapeFault {
  Unknown,           // a letter that is no escape of the syntax
  Truncated,         // the text ends inside the escape
  NotHex,            // a digit of \x, \u or \U that is no hexadecimal digit
  LoneLowSurrogate,  // \uDC00 to \uDFFF with no high half before it
  NoLowHalf,         // a high surrogate that no "\u" follows
  NotLowHalf,        // a high surrogate whose next \u escape is no low half
  NoCharacter,       // a template escape naming a surrogate or a number past U+10FFFF
};

struct EscapeError {
  EscapeFault fault;
  bool after_high_surrogate = false;  // met past the high half of a pair

  friend bool operator==(const EscapeError&, const EscapeError&) = default;
};

// Decodes the escape whose letter is `text[pos]` (just past its backslash; `pos` < text.size()):
// appends what it stands for to `*out` (none: the escape is only checked) and leaves `pos` just
// past it. On a fault `pos` is where reading stopped: past the byte that made the fault, or at the
// end of the text when it ends inside the escape (JsonEscape.DecodesAndStopsAtEachFault).
std::expected<void, EscapeError> decode_escape(std::string_view text, std::size_t& pos,
                                               std::string* out, EscapeSyntax syntax);

}  // namespace velk::jsonio
