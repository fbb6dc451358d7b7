// The lexer of text templates (text_template_lexer.hpp): tags found in the text, whitespace
// control, comments and raw blocks, then the tokens inside each tag.

#include "text_template/text_template_lexer.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "jsonio/json_escape.hpp"
#include "text_template/text_template_value.hpp"
#include "util/utf8.hpp"

namespace velk::text_template::detail {

// Turns "\r\n" and a lone "\r" into "\n", then drops one trailing newline. For example, "a\r\nb\n"
// becomes "a\nb".
std::string normalize_source(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

namespace {

using nlohmann::json;

// Decodes UTF-8, so multibyte characters for which is_python_space holds are stripped as well.
std::string_view strip_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t p = pos;
    if (!is_python_space(util::decode_utf8(s, p))) break;
    pos = p;
  }
  return s.substr(pos);
}

std::string_view strip_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_python_space(util::decode_utf8(s, p)) || p != end) break;
    end = start;
  }
  return s.substr(0, end);
}

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}
// '\r' is absent here because normalize_source removes it. tag skips it separately.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\v';
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::expected<std::vector<Token>, Failure> run() {
    bool strip_next = false;
    // Alternates between literal text and one tag. A '-' closing the previous tag strips the start
    // of the following text. A '-' right after the next tag's opening brace strips the end of the
    // text before it. The End token is pushed only when the loop ends without failure.
    while (pos_ <= s_.size()) {
      std::size_t open = find_tag(pos_);
      std::string_view data = s_.substr(pos_, (open == npos ? s_.size() : open) - pos_);
      std::size_t data_line = line_;
      line_ += count_lines(data);
      if (strip_next) data = strip_start(data);
      strip_next = false;
      if (open != npos && open + 2 < s_.size() && s_[open + 2] == '-') data = strip_end(data);
      if (!data.empty()) push(Tok::Data, std::string(data), data_line);
      if (open == npos) break;
      pos_ = open;
      char kind = s_[open + 1];
      if (kind == '#') {
        if (!comment(strip_next)) return std::unexpected(*failure_);
      } else if (kind == '%' && raw_block(strip_next)) {
        if (failure_) return std::unexpected(*failure_);
      } else {
        if (!tag(kind == '{', strip_next)) return std::unexpected(*failure_);
      }
    }
    push(Tok::End, {}, line_);
    return std::move(tokens_);
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  // Only "{{", "{%" and "{#" open a tag. Any other '{' stays in the text.
  std::size_t find_tag(std::size_t from) const {
    for (std::size_t i = s_.find('{', from); i != npos; i = s_.find('{', i + 1)) {
      if (i + 1 < s_.size() && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) {
        return i;
      }
    }
    return npos;
  }

  void push(Tok type, std::string text, std::size_t line) {
    Token t;
    t.type = type;
    t.text = std::move(text);
    t.line = line;
    tokens_.push_back(std::move(t));
  }

  // Keeps only the first failure, with the line current at that point, and returns false so
  // callers can return its result directly.
  bool fail(std::string message) {
    if (!failure_) failure_ = Failure{std::move(message), line_};
    return false;
  }

  bool comment(bool& strip_next) {
    // The search starts past the opening "{#", so the '#' of "{#}" cannot close the comment. The
    // end > pos_ + 2 test keeps a "-#}" marker from being read out of the opening itself.
    std::size_t end = s_.find("#}", pos_ + 2);
    if (end == npos) return fail("unterminated comment");
    line_ += count_lines(s_.substr(pos_, end - pos_));
    strip_next = end > pos_ + 2 && s_[end - 1] == '-';
    pos_ = end + 2;
    return true;
  }

  // At "{%": a "{% raw %}" tag, whose content up to "{% endraw %}" is text as it stands.
  // Returns false when this is no raw tag.
  bool raw_block(bool& strip_next) {
    // Returns the offset just past "%}" when a tag holding exactly word sits at at, or npos
    // otherwise. Optional '-' or '+' markers and spaces are allowed around word. A following
    // character such as "rawx" fails the "%}" test.
    auto raw_tag = [&](std::size_t at, std::string_view word, bool& strip_before,
                       bool& strip_after) -> std::size_t {
      std::size_t p = at + 2;
      strip_before = p < s_.size() && s_[p] == '-';
      if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) ++p;
      while (p < s_.size() && is_space(s_[p])) ++p;
      if (s_.substr(p, word.size()) != word) return npos;
      p += word.size();
      while (p < s_.size() && is_space(s_[p])) ++p;
      strip_after = p < s_.size() && s_[p] == '-';
      if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) ++p;
      if (s_.substr(p, 2) != "%}") return npos;
      return p + 2;
    };
    bool before = false, after = false;
    std::size_t content = raw_tag(pos_, "raw", before, after);
    if (content == npos) return false;
    // Every "{%" after the raw tag is tried as an endraw. Other tags inside stay part of the raw
    // text.
    for (std::size_t i = s_.find("{%", content); i != npos; i = s_.find("{%", i + 1)) {
      bool end_before = false, end_after = false;
      std::size_t end = raw_tag(i, "endraw", end_before, end_after);
      if (end == npos) continue;
      std::size_t raw_line = line_;
      line_ += count_lines(s_.substr(pos_, end - pos_));
      std::string_view text = s_.substr(content, i - content);
      if (after) text = strip_start(text);
      if (end_before) text = strip_end(text);
      if (!text.empty()) push(Tok::Data, std::string(text), raw_line);
      strip_next = end_after;
      pos_ = end;
      return true;
    }
    fail("unterminated raw block: missing {% endraw %}");
    // Returns true even on failure, so run does not relex the tag and instead sees failure_ set.
    return true;
  }

  // From "{{" or "{%" to the matching "}}" or "%}", reading the expression tokens between.
  bool tag(bool variable, bool& strip_next) {
    push(variable ? Tok::VarBegin : Tok::BlockBegin, {}, line_);
    pos_ += 2;
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
    const char close = variable ? '}' : '%';
    std::vector<char> brackets;
    while (true) {
      while (pos_ < s_.size() && (is_space(s_[pos_]) || s_[pos_] == '\r')) {
        if (s_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= s_.size()) {
        return fail(variable ? "unexpected end of template: missing '}}'"
                             : "unexpected end of template: missing '%}'");
      }
      if (brackets.empty()) {
        std::size_t p = pos_;
        // '-' before the close is accepted in both tag kinds. '+' is accepted only before "%}".
        // Only '-' sets strip_next.
        bool strip = s_[p] == '-' || (!variable && s_[p] == '+');
        if (strip) ++p;
        if (p + 1 < s_.size() && s_[p] == close && s_[p + 1] == '}') {
          push(variable ? Tok::VarEnd : Tok::BlockEnd, {}, line_);
          strip_next = s_[pos_] == '-';
          pos_ = p + 2;
          return true;
        }
      }
      if (!token(brackets)) return false;
    }
  }

  bool token(std::vector<char>& brackets) {
    char c = s_[pos_];
    std::size_t start = pos_;
    if (is_name_start(c)) {
      while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
      push(Tok::Name, std::string(s_.substr(start, pos_ - start)), line_);
      return true;
    }
    if (c >= '0' && c <= '9') return number();
    if (c == '\'' || c == '"') return string();
    // Two-character operators are tried before single ones, so "**" is one token and not two '*'
    // tokens.
    static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", "<=", ">="};
    for (auto op : kTwo) {
      if (s_.substr(pos_, 2) == op) {
        pos_ += 2;
        push(Tok::Op, std::string(op), line_);
        return true;
      }
    }
    static constexpr std::string_view kOne = "+-*/%~<>=.,:|()[]{}";
    if (kOne.find(c) == npos) {
      std::size_t len = 1;
      // Reports the whole UTF-8 sequence at pos_, so a multibyte character appears intact in the
      // message.
      util::utf8_sequence_at(s_, pos_, len);
      return fail(fmt::format("unexpected character '{}'", s_.substr(pos_, len)));
    }
    if (c == '(' || c == '[' || c == '{') brackets.push_back(c);
    if (c == ')' || c == ']' || c == '}') {
      char want = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (brackets.empty() || brackets.back() != want) {
        return fail(fmt::format("unexpected '{}'", c));
      }
      brackets.pop_back();
    }
    ++pos_;
    push(Tok::Op, std::string(1, c), line_);
    return true;
  }

  // Digits with optional "_" separators, a fraction and an exponent; a number right after a
  // "." is an index (a.0.1), never a fraction.
  bool number() {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t b = pos_;
      while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') ||
                                  (s_[pos_] == '_' && pos_ > b && pos_ + 1 < s_.size() &&
                                   s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9'))) {
        ++pos_;
      }
      return pos_ > b;
    };
    digits();
    // With after_dot set, "a.0.1" lexes as 0, '.', 1 rather than the float 0.1.
    bool after_dot = start > 0 && s_[start - 1] == '.';
    bool is_float = false;
    if (!after_dot && pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' &&
        s_[pos_ + 1] <= '9') {
      ++pos_;
      digits();
      is_float = true;
    }
    // The exponent is taken only when digits follow. Otherwise pos_ is restored, so in "1e" the
    // 'e' is left for the next token.
    if (!after_dot && pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t save = pos_;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits()) {
        is_float = true;
      } else {
        pos_ = save;
      }
    }
    std::string text;
    for (char ch : s_.substr(start, pos_ - start)) {
      if (ch != '_') text += ch;
    }
    Token t;
    t.line = line_;
    if (is_float) {
      double d = 0;
      std::from_chars(text.data(), text.data() + text.size(), d);
      t.type = Tok::Float;
      t.number = d;
    } else {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc()) return fail(fmt::format("integer {} is too large", text));
      t.type = Tok::Int;
      // Integers above INT64_MAX are kept as uint64. Anything beyond uint64 fails in from_chars
      // and is reported as too large.
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
        t.number = static_cast<std::int64_t>(v);
      } else {
        t.number = v;
      }
    }
    tokens_.push_back(std::move(t));
    return true;
  }

  // A quoted string with the usual backslash escapes; an unknown escape keeps its backslash.
  bool string() {
    char quote = s_[pos_];
    std::size_t start_line = line_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) {
        // The line is reset to where the string opened, so the failure points at that line rather
        // than the end of the input.
        line_ = start_line;
        return fail("unterminated string");
      }
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c == '\n') ++line_;
      // A backslash that is the last character of the input is kept as a literal character.
      if (c != '\\' || pos_ + 1 >= s_.size()) {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (s_[pos_] == '\n') ++line_;
      // decode_escape reads the escape at pos_, appends its text to out and advances pos_.
      if (auto bad = jsonio::decode_escape(s_, pos_, &out, jsonio::EscapeSyntax::Template); !bad)
        return fail(bad.error().fault == jsonio::EscapeFault::NoCharacter
                        ? "escape names no character"
                        : "truncated \\x, \\u or \\U escape in a string");
    }
    push(Tok::String, std::move(out), line_);
    return true;
  }

  // A view only: the source text must outlive the Lexer. Lines count from 1.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::vector<Token> tokens_;
  std::optional<Failure> failure_;
};

}  // namespace

std::expected<std::vector<Token>, Failure> lex(std::string_view text) {
  return Lexer(text).run();
}

}  // namespace velk::text_template::detail
