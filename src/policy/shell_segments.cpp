#include "policy/shell_segments.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "policy/byte_set.hpp"
#include "policy/line_words.hpp"
#include "policy/command_reading.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace velk::policy {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The bytes that may end a segment; that may begin a redirection operator; that end a word where
// [[ and ]] are looked for.
constexpr ByteSet kSeparators{";&|"};
constexpr ByteSet kOperatorStart{"&{<>0123456789"};
constexpr ByteSet kWordEdges{" \t\n;&|()"};

// The bytes of work items taken apart for one command: this many for each byte of it, and this
// many more.
constexpr std::size_t kWorkPerByte = 16;
constexpr std::size_t kWorkFloor = 64 * 1024;

void push_segment(std::vector<std::string_view>& segments, std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (!trimmed.empty()) segments.push_back(trimmed);
}

// Walks the text as the shell reads its quoting and nesting. Inside $(...), <(...), >(...) and a
// parenthesised group quoting starts afresh, and the context ends at the ")" that is neither
// quoted nor escaped in it. A backquoted text ends at the next backquote not escaped by a
// backslash; quotes inside it do not matter until it is read again on its own. A context that
// never closes runs to the end of the text, like an unclosed quote. Inside double quotes "(",
// <(...), >(...) and $'...' are plain characters; $(...) and backquotes still nest.
//
// visit(pos, top) is called for each byte outside single quotes, $'...' quotes and backslash
// escapes (double-quoted bytes included, since expansions happen there, and the bytes of a
// backquoted text); `top` is true when the byte is in no context and not in double quotes, the
// only place where a separator ends a segment. substitution(begin, end) is called for each
// outermost substitution with its text [begin, end), in order of appearance. escaped_backquote(pos)
// is called for each backquote escaped by a backslash inside a backquoted text: the shell removes
// the backslash and reads the inner text again, so it opens a substitution that no view of the
// written text holds.
// group_closed(begin, end) is called when an outermost parenthesised group closes, with its text
// [begin, end). Returns whether the text ends outside every quote, escape and context.
struct IgnorePosition {
  void operator()(std::size_t) const {}
};

struct IgnoreRange {
  void operator()(std::size_t, std::size_t) const {}
};

// The bytes that walk_shell_text treats otherwise than as plain text outside a backquoted text.
constexpr std::array<bool, 256> kShellSpecial = [] {
  std::array<bool, 256> special{};
  for (const unsigned char c : std::string_view("\\\"`$'<>()")) special[c] = true;
  return special;
}();

// The walk itself, one named step for each state the reader can be in.
template <typename Visit, typename Substitution, typename EscapedBackquote, typename GroupClosed,
          typename AnsiCQuote>
class ShellWalk {
 public:
  ShellWalk(std::string_view text, Visit visit, Substitution substitution,
            EscapedBackquote escaped_backquote, GroupClosed group_closed, AnsiCQuote ansi_c_quote)
      : text_(text),
        n_(text.size()),
        visit_(visit),
        substitution_(substitution),
        escaped_backquote_(escaped_backquote),
        group_closed_(group_closed),
        ansi_c_quote_(ansi_c_quote) {}

  bool run() {
    while (i_ < n_) {
      if (!stack_.empty() && stack_.back().kind == Kind::backquote) {
        in_backquote();
      } else if (quote_ == Quote::single) {
        in_single_quote();
      } else if (quote_ == Quote::ansi_c) {
        in_ansi_c_quote();
      } else {
        unquoted_or_double_quoted();
      }
    }
    return finish();
  }

 private:
  enum class Quote : unsigned char { none, single, ansi_c, double_quote };
  enum class Kind : unsigned char { group, substitution, backquote };
  // One entry stands for a run of contexts of one kind, each opened directly inside the one
  // before it (so each but the first was opened outside quotes): deep nesting of one kind costs
  // no memory. Only the body of a run's first context is ever reported.
  struct Context {
    Kind kind;
    Quote outer_quote;   // the quoting the run's first context was opened in
    std::uint32_t runs;  // how many contexts the entry stands for
    std::size_t body;    // where the first one's text begins
  };

  void open(Kind kind, std::size_t body) {
    if (!stack_.empty() && stack_.back().kind == kind && quote_ == Quote::none &&
        stack_.back().runs < UINT32_MAX) {
      ++stack_.back().runs;
    } else {
      stack_.push_back({.kind = kind, .outer_quote = quote_, .runs = 1, .body = body});
    }
    if (kind != Kind::group) ++substitutions_open_;
    quote_ = Quote::none;
  }

  void close(std::size_t end) {
    Context& top = stack_.back();
    const Kind kind = top.kind;
    const std::size_t body = top.body;
    if (top.runs > 1) {
      --top.runs;
      quote_ = Quote::none;
    } else {
      quote_ = top.outer_quote;
      stack_.pop_back();
    }
    if (kind != Kind::group && --substitutions_open_ == 0) substitution_(body, end);
    if (kind == Kind::group && stack_.empty()) group_closed_(body, end);
  }

  // Inside backquotes only a backslash and the closing backquote matter.
  void in_backquote() {
    const char c = text_[i_];
    if (c == '\\') {
      if (i_ + 1 < n_ && text_[i_ + 1] == '`') escaped_backquote_(i_);
      i_ += 2;
      return;
    }
    if (c == '`') {
      close(i_);
    } else {
      visit_(i_, false);
    }
    ++i_;
  }

  void in_single_quote() {
    if (text_[i_] == '\'') quote_ = Quote::none;
    ++i_;
  }

  // A backslash escapes the byte after it; the first quote it does not escape ends the quote.
  void in_ansi_c_quote() {
    const char c = text_[i_];
    if (c == '\\') {
      i_ += 2;
      return;
    }
    if (c == '\'') {
      quote_ = Quote::none;
      ansi_c_quote_(ansi_c_body_, i_);
    }
    ++i_;
  }

  void unquoted_or_double_quoted() {
    const char c = text_[i_];
    const bool in_double = quote_ == Quote::double_quote;
    // Most bytes are none of the characters that quote, escape, open or close anything.
    if (!kShellSpecial[static_cast<unsigned char>(c)]) {
      visit_(i_, !in_double && stack_.empty());
      ++i_;
      return;
    }
    const bool opens_paren = i_ + 2 < n_ && text_[i_ + 1] == '(';
    if (c == '\\') {
      i_ += 2;
    } else if (c == '"') {
      quote_ = in_double ? Quote::none : Quote::double_quote;
      ++i_;
    } else if (c == '`') {
      open(Kind::backquote, i_ + 1);
      ++i_;
    } else if (c == '$' && opens_paren) {
      open(Kind::substitution, i_ + 2);
      i_ += 2;
    } else if (in_double) {
      visit_(i_, false);
      ++i_;
    } else {
      unquoted_special(c, opens_paren);
    }
  }

  // A special byte outside quotes: a quote opens, a group or process substitution opens or
  // closes; anything else is visited.
  void unquoted_special(char c, bool opens_paren) {
    if (c == '\'') {
      quote_ = Quote::single;
      ++i_;
    } else if (c == '$' && i_ + 1 < n_ && text_[i_ + 1] == '\'') {
      quote_ = Quote::ansi_c;
      i_ += 2;
      ansi_c_body_ = i_;
    } else if ((c == '<' || c == '>') && opens_paren) {
      open(Kind::substitution, i_ + 2);
      i_ += 2;
    } else if (c == '(') {
      open(Kind::group, i_ + 1);
      ++i_;
    } else if (c == ')' && !stack_.empty()) {
      close(i_);
      ++i_;
    } else {
      visit_(i_, stack_.empty());
      ++i_;
    }
  }

  // What never closed: a $'...' quote, and the outermost substitution, which runs to the end.
  bool finish() {
    if (quote_ == Quote::ansi_c) ansi_c_quote_(std::min(ansi_c_body_, n_), n_);
    for (const Context& context : stack_) {
      if (context.kind != Kind::group) {
        substitution_(std::min(context.body, n_), n_);
        break;
      }
    }
    return i_ == n_ && quote_ == Quote::none && stack_.empty();
  }

  const std::string_view text_;
  const std::size_t n_;
  Visit visit_;
  Substitution substitution_;
  EscapedBackquote escaped_backquote_;
  GroupClosed group_closed_;
  AnsiCQuote ansi_c_quote_;
  std::vector<Context> stack_;
  std::size_t substitutions_open_ = 0;
  std::size_t ansi_c_body_ = 0;  // where the $'...' quote being read begins
  Quote quote_ = Quote::none;
  std::size_t i_ = 0;
};

template <typename Visit, typename Substitution, typename EscapedBackquote = IgnorePosition,
          typename GroupClosed = IgnoreRange, typename AnsiCQuote = IgnoreRange>
bool walk_shell_text(std::string_view text, Visit visit, Substitution substitution,
                     EscapedBackquote escaped_backquote = {}, GroupClosed group_closed = {},
                     AnsiCQuote ansi_c_quote = {}) {
  return ShellWalk<Visit, Substitution, EscapedBackquote, GroupClosed, AnsiCQuote>(
             text, visit, substitution, escaped_backquote, group_closed, ansi_c_quote)
      .run();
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

// Whether the text holds an "&" that belongs to a redirection operator.
bool has_redirection_ampersand(std::string_view text) {
  for (std::size_t i = text.find('&'); i != kNone; i = text.find('&', i + 1)) {
    if (in_redirection(text, i)) return true;
  }
  return false;
}

// Whether the text holds the word "case": a case command inside a substitution ends its patterns
// with ")", which this reading takes for the end of the substitution, as the shell does not.
bool holds_case_word(std::string_view text) {
  const auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = text.find("case"); i != kNone; i = text.find("case", i + 1)) {
    if ((i == 0 || !word_char(text[i - 1])) && (i + 4 >= text.size() || !word_char(text[i + 4])))
      return true;
  }
  return false;
}

// Whether the text compares with an arithmetic operator inside [[ ]]: both sides are evaluated
// as arithmetic, a name for its value as an expression in its own right. The whole text is
// looked at, since a [[ ]] that holds && or || is split into segments here, and escaped line
// breaks are joined first, as the shell joins them.
bool double_bracket_arithmetic(std::string_view text) {
  if (text.find('[') == kNone) return false;
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else {
      joined += text[i];
    }
  }
  const std::size_t open = joined.find("[[");
  if (open == kNone) return false;
  for (std::string_view op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}) {
    if (joined.find(op, open) != kNone) return true;
  }
  return false;
}

// Whether a text left whole at the nesting limit would run more than one plain command.
bool holds_more(std::string_view text) {
  const std::vector<std::string_view> segments = split_segments(text);
  return segments.size() > 1 ||
         (segments.size() == 1 && (!command_substitutions(segments[0]).empty() ||
                                   nested_shell_command(segments[0]).has_value()));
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

std::vector<std::string_view> split_segments(std::string_view text, bool redirection_ampersands) {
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
        if (!redirection_ampersands && c == '&' && in_redirection(text, i)) return;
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

std::vector<std::string_view> command_line_words(std::string_view text) {
  return read_line_words(text).words;
}

std::size_t LineWords::group_close(std::string_view word) const {
  const auto it = std::lower_bound(groups.begin(), groups.end(), word.data(),
                                   [](const std::pair<const char*, const char*>& group,
                                      const char* at) { return group.first < at; });
  if (it == groups.end() || it->first != word.data()) return kNone;
  return static_cast<std::size_t>(it->second - word.data());
}

const char* LineWords::first_unmatched_close_from(const char* from) const {
  const auto it = std::lower_bound(unmatched_closes.begin(), unmatched_closes.end(), from);
  return it != unmatched_closes.end() ? *it : later_unmatched_close;
}

const LineWords& LineWordsCache::words_of(std::string_view text, std::size_t& first) {
  std::vector<Entry>& entries = by_end_[text.data() + text.size()];
  for (const Entry& entry : entries) {
    if (text.data() < entry.text.data()) continue;
    if (text.data() == entry.text.data()) {
      first = 0;
      return *entry.line;
    }
    const std::vector<std::string_view>& words = entry.line->words;
    const auto at = std::lower_bound(
        words.begin(), words.end(), text.data(),
        [](std::string_view word, const char* data) { return word.data() < data; });
    if (at != words.end() && at->data() == text.data()) {
      first = static_cast<std::size_t>(at - words.begin());
      return *entry.line;
    }
  }
  first = 0;
  entries.push_back({text, std::make_unique<LineWords>(read_line_words(text))});
  return *entries.back().line;
}

void LineWordsCache::add_joined(std::string_view text, std::size_t head_size,
                                std::string_view rest) {
  if (rest.empty() || text.size() != head_size + 1 + rest.size() || text[head_size] != ' ') return;
  const std::string_view head = text.substr(0, head_size);
  bool line_break = false;
  const bool closed = walk_shell_text(
      head, [&](std::size_t i, bool top) { line_break = line_break || (top && head[i] == '\n'); },
      IgnoreRange{});
  // The space after such a head ends its last word, and the rest is then read from a fresh state,
  // as a text that begins there.
  if (!closed || line_break) return;
  std::size_t first = 0;
  const LineWords& tail = words_of(rest, first);
  auto line = std::make_unique<LineWords>(read_line_words(head));
  const auto moved = [&](const char* at) {
    return text.data() + head_size + 1 + (at - rest.data());
  };
  for (std::size_t k = first; k < tail.words.size(); ++k)
    line->words.emplace_back(moved(tail.words[k].data()), tail.words[k].size());
  for (const char* close : tail.unmatched_closes) {
    if (close >= rest.data()) line->unmatched_closes.push_back(moved(close));
  }
  if (tail.later_unmatched_close != nullptr)
    line->later_unmatched_close = moved(tail.later_unmatched_close);
  for (const auto& [open, close] : tail.groups) {
    if (open >= rest.data()) line->groups.emplace_back(moved(open), moved(close));
  }
  by_end_[text.data() + text.size()].push_back({text, std::move(line)});
}

std::size_t LineWords::first_unmatched_close_in(std::string_view word) const {
  const auto it = std::lower_bound(unmatched_closes.begin(), unmatched_closes.end(), word.data());
  if (it == unmatched_closes.end() || *it >= word.data() + word.size()) return kNone;
  return static_cast<std::size_t>(*it - word.data());
}

namespace {

// The bytes that neither end a word nor begin or continue an operator at the top level.
constexpr std::array<bool, 256> kPlainWordByte = [] {
  std::array<bool, 256> plain{};
  plain.fill(true);
  for (const unsigned char c : std::string_view(" \t\n&<>|)")) plain[c] = false;
  return plain;
}();

}  // namespace

LineWords read_line_words(std::string_view text) {
  LineWords line;
  std::vector<std::string_view>& words = line.words;
  std::size_t stop = text.size();  // the end of the first line
  std::size_t start = kNone;       // where the token being read begins
  bool operator_token = false;     // whether that token is a redirection operator
  std::size_t accounted = 0;       // bytes before this have been placed
  const auto end_token = [&](std::size_t end) {
    if (start != kNone && end > start) words.push_back(text.substr(start, end - start));
    start = kNone;
    operator_token = false;
  };
  const auto word_byte = [&](std::size_t pos) {
    if (operator_token) end_token(pos);
    if (start == kNone) start = pos;
  };
  // A descriptor before an operator: digits, or a {NAME} that the shell opens a new one for.
  const auto descriptor_so_far = [&](std::size_t end) {
    return start != kNone && is_descriptor_prefix(text.substr(start, end - start));
  };
  walk_shell_text(
      text,
      [&](std::size_t i, bool top) {
        const char c = text[i];
        // Most bytes go on the word being read, right after the byte before.
        if (accounted == i && start != kNone && !operator_token && i < stop &&
            (!top || kPlainWordByte[static_cast<unsigned char>(c)])) {
          accounted = i + 1;
          return;
        }
        if (i >= stop) {
          if (top && c == ')' && line.later_unmatched_close == nullptr)
            line.later_unmatched_close = text.data() + i;
          return;
        }
        // Bytes the walk passed over (quotes, escapes, the openings of substitutions) belong to
        // the word they stand in.
        if (accounted < i) word_byte(accounted);
        accounted = i + 1;
        if (top && c == ')') {
          // A ")" that closes nothing is a byte of a word: the first of each word is kept.
          const char* word = text.data() + (operator_token || start == kNone ? i : start);
          if (line.unmatched_closes.empty() || line.unmatched_closes.back() < word)
            line.unmatched_closes.push_back(text.data() + i);
        }
        if (!top) {
          word_byte(i);
        } else if (c == '\n') {
          end_token(i);
          stop = i;
        } else if (c == ' ' || c == '\t') {
          end_token(i);
        } else if (c == '&' && (operator_token || (i + 1 < stop && text[i + 1] == '>'))) {
          // &> and &>> write both streams to a file; >& and <& duplicate or close a descriptor.
          if (operator_token) return;
          end_token(i);
          start = i;
          operator_token = true;
        } else if (c == '<' || c == '>') {
          if (operator_token) return;
          if (!descriptor_so_far(i)) {
            end_token(i);
            start = i;
          }
          operator_token = true;
        } else if (c == '|' && operator_token && text[i - 1] == '>') {
          // >| writes like > (the bar belongs to the operator); a pipe ends the segment before.
        } else {
          word_byte(i);
        }
      },
      [](std::size_t, std::size_t) {}, IgnorePosition{},
      [&](std::size_t begin, std::size_t end) {
        // A group that a word begins with closes inside that word, which is still being read.
        if (begin - 1 < stop && (operator_token || start == kNone ? accounted : start) == begin - 1)
          line.groups.emplace_back(text.data() + begin - 1, text.data() + end);
      });
  if (accounted < stop) word_byte(accounted);
  end_token(stop);
  return line;
}

bool is_descriptor_prefix(std::string_view text) {
  if (text.empty()) return false;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  if (text.size() < 3 || text.front() != '{' || text.back() != '}') return false;
  const std::string_view name = text.substr(1, text.size() - 2);
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
  };
  return !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), name_char);
}

bool is_redirection_operator(std::string_view word) {
  // Read by hand, character by character: it is asked of every word many times, and most words
  // begin with none of the bytes an operator may begin with.
  if (word.empty() || !kOperatorStart.contains(word[0])) return false;
  std::size_t i = 0;
  if (word.starts_with("&>")) {
    for (i = 2; i < word.size(); ++i) {
      if (word[i] != '>') return false;
    }
    return true;
  }
  if (word.starts_with('{')) {
    if (word.size() < 4) return false;  // {N}> at the least
    i = word.find('}');
    if (i == kNone || !is_descriptor_prefix(word.substr(0, i + 1))) return false;
    ++i;
  }
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
  if (i == word.size() || (word[i] != '<' && word[i] != '>')) return false;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c != '<' && c != '>' && c != '&' && c != '|') return false;
  }
  return true;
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

namespace {

// Takes a command apart for collect_segments: texts wait on a stack of work items, each taken
// apart once into its segments, and each segment collected with its reading pushes what it runs
// in turn.
class SegmentCollector {
 public:
  explicit SegmentCollector(std::string_view whole_command)
      : stack_{{whole_command, 0}},
        // Nested texts overlap (a nested shell's script holds its substitutions, and is read both
        // as written and unquoted), so the work is bounded as a whole too: what would take more
        // is not taken apart, and so not allowed.
        budget_(kWorkPerByte * whole_command.size() + kWorkFloor) {}

  CollectedSegments run() && {
    while (!stack_.empty()) {
      const WorkItem item = stack_.back();
      stack_.pop_back();
      // A text taken apart once has given all its segments, and they all they push.
      if (!taken_.insert(item.text).second) continue;
      if (stops_before(item)) {
        if (out_.first_beyond_limit == kNone) out_.first_beyond_limit = out_.segments.size();
        add(item.text, CommandReading{});
        break;
      }
      budget_ -= item.text.size();
      if (double_bracket_arithmetic(item.text)) out_.needs_approval = true;
      if (item.depth >= kNestingLimit) {
        keep_whole(item.text);
      } else {
        for (std::string_view segment : segments_of(item.text)) {
          collect(segment, item.depth, item.given_unknown_words);
          if (done_) break;
        }
      }
      if (done_) break;
    }
    return std::move(out_);
  }

 private:
  struct WorkItem {
    std::string_view text;
    int depth;
    bool given_unknown_words = false;  // its command runs with words appended unseen (xargs)
  };

  void add(std::string_view segment, CommandReading reading) {
    out_.segments.push_back(segment);
    out_.readings.push_back(std::move(reading));
  }

  // Whether taking the item apart would overrun the budget, or would not show what the shell
  // runs: backquotes nested by escaping in a nested text (a script unquoted, a substitution) are
  // re-read by the shell after it strips the backslashes, so what they run is not a piece of it.
  bool stops_before(const WorkItem& item) const {
    return item.text.size() > budget_ || (item.depth > 0 && nests_escaped_backquotes(item.text));
  }

  // A text at the nesting limit is judged whole, as one plain command; the first that would run
  // more than that is marked.
  void keep_whole(std::string_view text) {
    if (!seen_.insert(text).second) return;
    CommandReading reading = read_command(text, out_.texts, words_);
    if (out_.first_beyond_limit == kNone && (holds_more(text) || !reading.further.empty())) {
      out_.first_beyond_limit = out_.segments.size();
      done_ = true;
    }
    reading.further.clear();
    add(text, std::move(reading));
  }

  // The segments of a text. An "&" of a redirection (2>&1, &>file) ends a segment as written, but
  // not the command the shell runs: the command with its redirection is judged too, so that
  // rm 2>&1 -rf ~ is seen.
  static std::vector<std::string_view> segments_of(std::string_view text) {
    std::vector<std::string_view> segments = split_segments(text);
    if (has_redirection_ampersand(text)) {
      const std::unordered_set<std::string_view> split(segments.begin(), segments.end());
      for (std::string_view joined : split_segments(text, false)) {
        if (!split.contains(joined)) segments.push_back(joined);
      }
    }
    return segments;
  }

  // Reads a segment not seen before, pushes what it runs one level deeper, and adds it.
  void collect(std::string_view segment, int depth, bool given_unknown_words) {
    if (!seen_.insert(segment).second) return;
    CommandReading reading = read_command(segment, out_.texts, words_);
    if (reading.too_deep) {
      done_ = true;
      add(segment, std::move(reading));
      return;
    }
    if (given_unknown_words) reading.unknown_words = true;
    // Pushed first, so taken after the segment's substitutions and nested shell: what the
    // written text shows keeps its place in the order of judging.
    for (auto it = reading.further.rbegin(); it != reading.further.rend(); ++it) {
      if (seen_.contains(*it)) continue;
      const bool unknown =
          std::find(reading.given_unknown_words.begin(), reading.given_unknown_words.end(), *it) !=
          reading.given_unknown_words.end();
      stack_.push_back({*it, depth + 1, unknown});
    }
    // What the segment runs spelled as the shell passes it on (quotes taken away, redirections
    // out of the way) is read for a nested shell too, as the segment is: sh>/dev/null -c 'x'
    // runs x as sh -c 'x' does.
    for (const std::string& view : reading.views) {
      const std::optional<std::string_view> nested = nested_shell_command(view);
      if (!nested || seen_.contains(*nested)) continue;
      out_.texts.emplace_back(*nested);
      stack_.push_back({out_.texts.back(), depth + 1});
    }
    for (std::string_view substitution : command_substitutions(segment)) {
      if (holds_case_word(substitution)) reading.needs_approval = true;
      if (!seen_.contains(substitution)) stack_.push_back({substitution, depth + 1});
    }
    if (const auto nested = nested_shell_command(segment); nested && !seen_.contains(*nested)) {
      stack_.push_back({*nested, depth + 1});
    }
    add(segment, std::move(reading));
  }

  CollectedSegments out_;
  std::vector<WorkItem> stack_;
  std::unordered_set<std::string_view> seen_;   // segments collected
  std::unordered_set<std::string_view> taken_;  // work items taken apart
  LineWordsCache words_;
  // A segment is collected that the command is refused at, whatever comes after it.
  bool done_ = false;
  std::size_t budget_;
};

}  // namespace

CollectedSegments collect_segments(std::string_view whole_command) {
  return SegmentCollector(whole_command).run();
}

}  // namespace velk::policy
