// Quoting a text for a POSIX shell.

#pragma once

#include <string>
#include <string_view>

namespace velk::util {

// `text` as one single-quoted shell word: every byte stands for itself, a quote is written '\''.
inline std::string shell_single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace velk::util
