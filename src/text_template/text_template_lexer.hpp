#pragma once
// The lexer of text templates, internal to the engine: source text to the tokens the parser
// reads. Text outside tags is one Data token (with the whitespace control of "{%-" and "-%}"
// applied), comments are dropped, a raw block is data, and a tag is its opening and closing
// delimiters with the names, strings (escapes decoded), numbers and operators between them.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::text_template::detail {

enum class Tok { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, End };

struct Token {
  Tok type = Tok::End;
  std::string text;       // Data, Name, String (unescaped), Op
  nlohmann::json number;  // Int, Float
  std::size_t line = 1;
};

// A syntax fault: its message and the source line it is on.
struct Failure {
  std::string message;
  std::size_t line;
};

// The source as the lexer reads it: every line break written "\n" and one final line break
// dropped.
std::string normalize_source(std::string_view source);

// How many line breaks `text` holds.
std::size_t count_lines(std::string_view text);

// The tokens of `text` (a source as normalize_source leaves it), the last one End; or the first
// fault met.
std::expected<std::vector<Token>, Failure> lex(std::string_view text);

}  // namespace velk::text_template::detail
