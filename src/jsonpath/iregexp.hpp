#pragma once
// Interoperable regular expressions (the portable subset JSONPath's match and search use):
// literal characters, ".", character classes with ranges and Unicode general categories
// (\p{L}, \P{Nd}), the escapes of the metacharacters and \n \r \t, groups, alternation and
// the quantifiers * + ? {n} {n,} {n,m}. There are no anchors: ^ and $ are plain characters,
// and there are no back-references, lazy quantifiers or shorthand classes like \d.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace velk::jsonpath {

// The same pattern in RE2's syntax, or nothing when `pattern` is not a valid expression of
// this subset (or not well-formed UTF-8). The translation is unanchored; "." becomes a class
// that excludes only line feed and carriage return.
std::optional<std::string> iregexp_to_re2(std::string_view pattern);

// The translated pattern compiled in UTF-8 mode without logging, or null when the pattern is
// invalid or RE2 refuses it (for example a repetition count above its limit).
std::unique_ptr<const re2::RE2> compile_iregexp(std::string_view pattern);

}  // namespace velk::jsonpath
