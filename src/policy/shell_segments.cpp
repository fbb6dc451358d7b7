#include "policy/shell_segments.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "policy/byte_set.hpp"
#include "policy/shell_walk.hpp"
#include "policy/line_words.hpp"
#include "policy/command_reading.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace velk::policy {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The bytes that may end a segment; that end a word where [[ and ]] are looked for.
constexpr ByteSet kSeparators{";&|"};
constexpr ByteSet kWordEdges{" \t\n;&|()"};

void push_segment(std::vector<std::string_view>& segments, std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (!trimmed.empty()) segments.push_back(trimmed);
}

// The pattern that recognises a nested shell: a shell name at a word boundary, white space,
// -c, white space, and the rest of the line (the nested command). The boundary and the white
// space are the Unicode ones, spelled out because the engine's own \b and \s are ASCII-only;
// the boundary consumes the character before the name, which changes neither which occurrence
// matches first nor where the rest of the line begins.
#define VELK_WORD_CHARS                                                                         \
  "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}" \
  "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}"
#define VELK_WHITE_SPACE                                                              \
  "[\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}" \
  "\\x{202F}\\x{205F}\\x{3000}]"
#define VELK_SHELL_HEAD "(?i:bash|sh|zsh|dash)" VELK_WHITE_SPACE "+(?i:-c)"
constexpr const char* kShellWrapperPattern =
    "(?:^|[^" VELK_WORD_CHARS "])" VELK_SHELL_HEAD VELK_WHITE_SPACE "+(.+)";
constexpr const char* kShellHeadPattern = VELK_SHELL_HEAD;
// The same match, to the first character of the rest of the line only: the engine then stops
// there, and the rest of the line is found without it.
constexpr const char* kShellWrapperStartPattern =
    "(?:^|[^" VELK_WORD_CHARS "])" VELK_SHELL_HEAD VELK_WHITE_SPACE "+.";
#undef VELK_SHELL_HEAD
#undef VELK_WORD_CHARS
#undef VELK_WHITE_SPACE

re2::RE2::Options quiet_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Compiled once per process on first use; the initialisation is thread-safe.
const re2::RE2& shell_wrapper_regex() {
  static const re2::RE2 pattern(kShellWrapperPattern, quiet_options());
  return pattern;
}

const re2::RE2& shell_wrapper_start_regex() {
  static const re2::RE2 pattern(kShellWrapperStartPattern, quiet_options());
  return pattern;
}

const re2::RE2& shell_head_regex() {
  static const re2::RE2 pattern(kShellHeadPattern, quiet_options());
  return pattern;
}

std::size_t char_length_before(std::string_view text, std::size_t end) {
  return end - util::floor_char_boundary(text, end - 1);
}

// Whether the character at text[pos] is white space; `next` is set past it.
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& next) {
  next = pos;
  return util::is_white_space(util::decode_utf8(text, next));
}

// Whether the "&" at text[i] belongs to a redirection operator (&>, >&, <&) rather than ending a
// command.
bool in_redirection(std::string_view text, std::size_t i) {
  return (i + 1 < text.size() && text[i + 1] == '>') ||
         (i > 0 && (text[i - 1] == '>' || text[i - 1] == '<'));
}

// Follows the reserved words of the text's top level (outside quotes, substitutions and groups)
// that open and close compound commands: if ... fi, case ... esac, while, until, for and select
// ... done, { ... }. A reserved word counts only where the shell reads one: as a whole unquoted
// word in command position, or esac as a pattern. Fed the bytes walk_shell_text visits, in order.
class CompoundCommands {
 public:
  explicit CompoundCommands(std::string_view text) : text_(text) {}

  void visit(std::size_t i, bool top) {
    const char c = text_[i];
    const std::size_t previous_next = next_;
    const bool gap = i != next_;  // quoted, escaped or grouped bytes lie between
    next_ = i + 1;
    if (in_comment_) {
      if (top && c == '\n') {
        in_comment_ = false;
        separator(c, i);
      }
      return;
    }
    if (gap) {
      // The skipped bytes belong to the word they stand in (or begin one).
      if (word_begin_ == kNone) {
        start_word(previous_next, false);
      } else {
        word_plain_ = false;
      }
    }
    if (top && is_delimiter(c)) {
      end_word(i);
      separator(c, i);
      return;
    }
    if (word_begin_ == kNone) {
      if (top && c == '#') {
        in_comment_ = true;
        return;
      }
      start_word(i, top);
    } else if (!top) {
      word_plain_ = false;
    }
  }

  // Whether every compound command opened is closed; a here-document's body is not followed, so
  // a text that opens one beside a compound command is not taken as closed.
  bool closed() {
    if (!in_comment_) {
      if (next_ != text_.size()) {
        if (word_begin_ == kNone) {
          start_word(next_, false);
        } else {
          word_plain_ = false;
        }
      }
      end_word(text_.size());
    }
    return expected_.empty() && !(opened_ && here_document_);
  }

 private:
  enum class Expect : unsigned char { command, argument, case_word, case_in, pattern };

  static bool is_delimiter(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
           c == '>' || c == ')';
  }

  void start_word(std::size_t i, bool plain) {
    word_begin_ = i;
    word_plain_ = plain;
  }

  void separator(char c, std::size_t i) {
    if (c == '<' && i + 2 < text_.size() && text_[i + 1] == '<' && text_[i + 2] != '<' &&
        (i == 0 || text_[i - 1] != '<'))
      here_document_ = true;
    if (c == ' ' || c == '\t' || c == '<' || c == '>') return;
    if (c == ')') {
      // A case pattern ends and its commands begin; elsewhere a stray ")" is the shell's error.
      if (expect_ == Expect::pattern) expect_ = Expect::command;
      return;
    }
    if (c == ';' && i + 1 < text_.size() && (text_[i + 1] == ';' || text_[i + 1] == '&')) {
      expect_ = Expect::pattern;  // ;; ;& ;;& end a case arm: a pattern or esac follows
      return;
    }
    if (expect_ == Expect::pattern || expect_ == Expect::case_in || expect_ == Expect::case_word)
      return;
    expect_ = Expect::command;
  }

  void end_word(std::size_t end) {
    if (word_begin_ == kNone) return;
    const std::string_view word = text_.substr(word_begin_, end - word_begin_);
    const bool plain = word_plain_;
    word_begin_ = kNone;
    word_plain_ = false;
    const Expect expect = expect_;
    expect_ = Expect::argument;
    if (expect == Expect::case_word) {
      expect_ = Expect::case_in;
      return;
    }
    if (expect == Expect::case_in) {
      expect_ = plain && word == "in" ? Expect::pattern : Expect::case_in;
      return;
    }
    if (expect == Expect::pattern) {
      if (plain && word == "esac") {
        close("esac");
      } else {
        expect_ = Expect::pattern;
      }
      return;
    }
    if (expect != Expect::command) {
      // A function's name followed by () takes its body next.
      if (function_name_ || word.ends_with("()")) expect_ = Expect::command;
      function_name_ = false;
      return;
    }
    if (!plain) {
      if (word.ends_with("()")) expect_ = Expect::command;
      return;
    }
    if (word == "if" || word == "while" || word == "until") {
      open(word == "if" ? "fi" : "done");
      expect_ = Expect::command;
    } else if (word == "for" || word == "select") {
      open("done");
    } else if (word == "case") {
      open("esac");
      expect_ = Expect::case_word;
    } else if (word == "{") {
      open("}");
      expect_ = Expect::command;
    } else if (word == "then" || word == "else" || word == "elif" || word == "do" || word == "!" ||
               word == "time" || word == "coproc") {
      expect_ = Expect::command;
    } else if (word == "fi" || word == "done" || word == "esac" || word == "}") {
      close(word);
    } else if (word == "function") {
      function_name_ = true;
    } else if (word.ends_with("()")) {
      expect_ = Expect::command;
    }
  }

  void open(std::string_view closer) {
    opened_ = true;
    expected_.push_back(closer);
  }

  // A closing word that does not close the innermost open command is the shell's error, and
  // leaves that command open.
  void close(std::string_view closer) {
    if (!expected_.empty() && expected_.back() == closer) expected_.pop_back();
  }

  std::string_view text_;
  std::vector<std::string_view> expected_;  // the closing words awaited, innermost last
  Expect expect_ = Expect::command;
  std::size_t next_ = 0;  // the byte after the last one visited
  std::size_t word_begin_ = kNone;
  bool word_plain_ = false;  // every byte of the word so far is unquoted and at the top level
  bool function_name_ = false;
  bool in_comment_ = false;
  bool here_document_ = false;
  bool opened_ = false;
};

}  // namespace

const char* shell_wrapper_pattern() {
  return kShellWrapperPattern;
}

std::optional<std::string_view> shell_wrapper_capture(std::string_view segment) {
  const re2::StringPiece text(segment.data(), segment.size());
  re2::StringPiece whole;
  if (!shell_wrapper_start_regex().Match(text, 0, text.size(), re2::RE2::UNANCHORED, &whole, 1))
    return std::nullopt;
  // Asking only for the whole match keeps the search in the engine's linear-time automata; the
  // capture is then found by hand, as the greedy pattern places it. The whole match runs on to
  // the end of the line, where "." stops: at a line break, or at the end of the text when what
  // lies between is well-formed UTF-8 (every character of which "." matches). Otherwise the
  // engine finds the end itself.
  const std::size_t start = static_cast<std::size_t>(whole.data() - segment.data());
  std::size_t end = std::min(segment.find('\n', start + whole.size()), segment.size());
  if (!util::is_valid_utf8(segment.substr(start + whole.size(), end - start - whole.size()))) {
    if (!shell_wrapper_regex().Match(text, start, text.size(), re2::RE2::ANCHOR_START, &whole, 1))
      return std::nullopt;
    end = start + whole.size();
  }
  re2::StringPiece head;
  std::size_t name = start;
  if (start != 0 || !shell_head_regex().Match(text, 0, end, re2::RE2::ANCHOR_START, &head, 1)) {
    name = start;
    util::decode_utf8(segment, name);  // past the boundary character
    if (!shell_head_regex().Match(text, name, end, re2::RE2::ANCHOR_START, &head, 1))
      return std::nullopt;
  }
  // White space after -c, as much as leaves the rest of the line at least one character.
  std::size_t rest = static_cast<std::size_t>(head.data() - segment.data()) + head.size();
  std::size_t next = rest;
  while (rest < segment.size() && white_space_at(segment, rest, next)) rest = next;
  if (rest >= segment.size() || rest >= end) rest = end - char_length_before(segment, end);
  return segment.substr(rest, end - rest);
}

std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  // Without a separator character the text is one segment: nested texts are split at every depth,
  // and most hold none.
  if (kSeparators.find_in(text) == kNone) {
    push_segment(segments, text);
    return segments;
  }
  std::size_t start = 0;
  std::size_t after_greater = kNone;  // the position after an unquoted, unescaped top-level ">"
  walk_shell_text(
      text,
      [&](std::size_t i, bool top) {
        const char c = text[i];
        const bool clobber = c == '|' && i == after_greater;  // >| is a write, not a pipe
        after_greater = top && c == '>' ? i + 1 : kNone;
        if (!top || i < start || clobber || (c != ';' && c != '&' && c != '|')) return;
        if (c == '&' && in_redirection(text, i)) return;  // 2>&1, &>file, <&0: not a separator
        push_segment(segments, text.substr(start, i - start));
        start = i + 1;
        if (c != ';' && start < text.size() && text[start] == c) ++start;  // "&&" and "||"
      },
      [](std::size_t, std::size_t) {});
  push_segment(segments, text.substr(std::min(start, text.size())));
  return segments;
}

std::vector<std::string_view> command_substitutions(std::string_view segment) {
  std::vector<std::string_view> found;
  // Only a backquote, $(, <( or >( opens one.
  if (segment.find('`') == kNone && segment.find("$(") == kNone && segment.find("<(") == kNone &&
      segment.find(">(") == kNone)
    return found;
  walk_shell_text(
      segment, [](std::size_t, bool) {},
      [&](std::size_t begin, std::size_t end) {
        found.push_back(segment.substr(begin, end - begin));
      });
  return found;
}

std::optional<std::string_view> nested_shell_command(std::string_view segment) {
  const std::optional<std::string_view> rest = shell_wrapper_capture(segment);
  if (!rest) return std::nullopt;
  std::string_view nested = util::trim_white_space(*rest);
  if (nested.size() >= 2 && (nested.front() == '\'' || nested.front() == '"') &&
      nested.back() == nested.front()) {
    nested = nested.substr(1, nested.size() - 2);
    if (nested.empty()) return std::nullopt;
  }
  return nested;
}

bool expands_variable(std::string_view command) {
  bool expands = false;
  if (command.find('$') == kNone) return false;
  walk_shell_text(
      command,
      [&](std::size_t i, bool) {
        if (expands || command[i] != '$' || i + 1 >= command.size()) return;
        const char next = command[i + 1];
        // $* and $@ carry any text the positional parameters were given.
        expands = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                  (next >= '0' && next <= '9') || next == '_' || next == '{' || next == '*' ||
                  next == '@';
      },
      [](std::size_t, std::size_t) {});
  return expands;
}

bool nests_escaped_backquotes(std::string_view command) {
  bool found = false;
  if (command.find("\\`") == kNone) return false;
  walk_shell_text(
      command, [](std::size_t, bool) {}, [](std::size_t, std::size_t) {},
      [&](std::size_t) { found = true; });
  return found;
}

bool ansi_c_yields_nul(std::string_view text) {
  bool nul = false;
  if (text.find("$'") == kNone || text.find('\\') == kNone) return false;
  walk_shell_text(
      text, [](std::size_t, bool) {}, [](std::size_t, std::size_t) {}, IgnorePosition{},
      IgnoreRange{},
      [&](std::size_t begin, std::size_t end) {
        if (nul) return;
        const std::string_view body = text.substr(begin, end - begin);
        if (body.find('\\') == kNone) return;
        std::string decoded;
        detail::decode_ansi_c_body(body, decoded);
        nul = decoded.find('\0') != std::string::npos;
      });
  return nul;
}

std::string with_known_values(std::string_view command,
                              const std::vector<std::pair<std::string, std::string>>& known) {
  const auto value_of = [&](std::string_view name) -> const std::string* {
    const std::string* found = nullptr;
    for (const auto& [variable, value] : known) {
      if (variable != name) continue;
      if (found != nullptr || value.find('\0') != std::string::npos) return nullptr;
      found = &value;
    }
    return found;
  };
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string out;
  out.reserve(command.size());
  const std::size_t n = command.size();
  bool single = false;
  bool in_double = false;
  std::size_t i = 0;
  while (i < n) {
    const char c = command[i];
    const char next = i + 1 < n ? command[i + 1] : '\0';
    if (single) {
      if (c == '\'') single = false;
      out += c;
      ++i;
      continue;
    }
    // Past these, quoting starts afresh or text is read otherwise: nothing more is replaced.
    if (c == '`' || (c == '$' && next == '(') ||
        (!in_double && ((c == '<' || c == '>') && (next == '(' || next == '<'))))
      break;
    if (c == '\\') {
      out.append(command.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
    } else if (!in_double && c == '\'') {
      single = true;
    } else if (!in_double && c == '$' && next == '\'') {
      const std::size_t end = detail::ansi_c_body_end(command, i + 2);
      out.append(command.substr(i, std::min(end + 1, n) - i));
      i = std::min(end + 1, n);
      continue;
    } else if (in_double && c == '$') {
      const bool braced = next == '{';
      std::size_t end = i + (braced ? 2 : 1);
      while (end < n && name_char(command[end])) ++end;
      const std::string_view name =
          command.substr(i + (braced ? 2 : 1), end - i - (braced ? 2 : 1));
      const bool closed = !braced || (end < n && command[end] == '}');
      const std::string* value = closed && !name.empty() ? value_of(name) : nullptr;
      if (value != nullptr) {
        out += '"';
        out += util::shell_single_quoted(*value);
        out += '"';
        i = end + (braced ? 1 : 0);
        continue;
      }
    }
    out += c;
    ++i;
  }
  out.append(command.substr(std::min(i, n)));
  return out;
}

bool closes_everything(std::string_view text) {
  // $[...] and ${...} are read to their end by the shell's parser as well, although they do not
  // nest quoting afresh: each opening is counted against the closing character that follows it.
  std::size_t open_brackets = 0;
  std::size_t open_braces = 0;
  // A [[ ... ]] conditional is read to its ]] word: inside it < and > compare, and a ; or a line
  // break before the ]] is a syntax error that takes the lines after it in.
  std::size_t open_conditionals = 0;
  const auto word_edge = [&](std::size_t pos) {
    return pos >= text.size() || kWordEdges.contains(text[pos]);
  };
  // if, case, while, until, for, select and { are read to their closing word.
  CompoundCommands compound(text);
  const bool closed = walk_shell_text(
      text,
      [&](std::size_t i, bool top) {
        compound.visit(i, top);
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (top && (c == '[' || c == ']') && next == c && (i == 0 || word_edge(i - 1)) &&
            word_edge(i + 2)) {
          if (c == '[') {
            ++open_conditionals;
          } else if (open_conditionals > 0) {
            --open_conditionals;
          }
        } else if (c == '$' && next == '[') {
          ++open_brackets;
        } else if (c == '$' && next == '{') {
          ++open_braces;
        } else if (c == ']' && open_brackets > 0) {
          --open_brackets;
        } else if (c == '}' && open_braces > 0) {
          --open_braces;
        }
      },
      [](std::size_t, std::size_t) {});
  return closed && open_brackets == 0 && open_braces == 0 && open_conditionals == 0 &&
         compound.closed();
}

std::size_t group_close(std::string_view word) {
  std::size_t close = kNone;
  if (word.empty() || word.front() != '(' || word.find(')') == kNone) return kNone;
  walk_shell_text(
      word, [](std::size_t, bool) {}, [](std::size_t, std::size_t) {}, IgnorePosition{},
      [&](std::size_t begin, std::size_t end) {
        if (begin == 1 && close == kNone) close = end;
      });
  return close;
}

std::size_t first_unmatched_close(std::string_view word) {
  std::size_t found = kNone;
  if (word.find(')') == kNone) return kNone;
  walk_shell_text(
      word,
      [&](std::size_t i, bool top) {
        if (found == kNone && top && word[i] == ')') found = i;
      },
      [](std::size_t, std::size_t) {});
  return found;
}

}  // namespace velk::policy
