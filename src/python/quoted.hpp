// The quoted form of a text that the Python reprs and one error text use: the text in double
// quotes with a backslash before a double quote and a backslash, \t \r \n \0 for tab, carriage
// return, line feed and NUL, and \u{hex} (lower case, no leading zeros) for every character
// that would not show as itself: the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (the
// plain space excepted) and the combining marks that extend the character before them. A
// single quote stays as it is.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace velk::python {

// `text` must be UTF-8 (ill-formed bytes are written as U+FFFD). Needs the interpreter lock:
// the character classes come from the interpreter's own Unicode database. Throws PyErrorSet
// when that database cannot be reached.
std::string quoted_text(std::string_view text);

// "[" quoted names joined by ", " "]".
template <class Names>
std::string quoted_list(const Names& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += quoted_text(name);
  }
  out += "]";
  return out;
}

}  // namespace velk::python
