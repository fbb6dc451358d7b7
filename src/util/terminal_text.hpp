#pragma once
// Text from the log, a model or a caller, made safe to print on a terminal. Such text may hold
// control sequences that retitle the window, move the cursor or recolour what follows, and
// characters that reorder or hide the text around them. Every console printer passes the text
// it did not write itself through one of these, and adds its own colours around the result.
//
// Shown escaped: C0 controls and DEL (\n, \r, \t, \x1b, \x00), C1 controls and the invisible
// characters that reorder or hide text (bidirectional marks, embeddings, overrides and isolates,
// zero-width characters, the byte order mark) as \u{XXXX}, and bytes that are not UTF-8 as \xNN.
// Everything else, backslashes included, is unchanged.

#include <string>
#include <string_view>

namespace velk::util {

// `text` as one line: line feeds and tabs are escaped too.
std::string terminal_line(std::string_view text);

// `text` as lines: line feeds and tabs stay as they are, everything else as terminal_line.
std::string terminal_text(std::string_view text);

}  // namespace velk::util
