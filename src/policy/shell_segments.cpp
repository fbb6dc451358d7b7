#include "policy/shell_segments.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "util/utf8.hpp"

namespace velk::policy {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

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
struct IgnorePosition {
  void operator()(std::size_t) const {}
};

template <typename Visit, typename Substitution, typename EscapedBackquote = IgnorePosition>
void walk_shell_text(std::string_view text, Visit visit, Substitution substitution,
                     EscapedBackquote escaped_backquote = {}) {
  enum class Quote : unsigned char { none, single, ansi_c, double_quote };
  enum class Kind : unsigned char { group, substitution, backquote };
  struct Context {
    Kind kind;
    Quote outer_quote;  // the quoting the context was opened in, restored when it closes
    std::size_t body;   // where its text begins
  };
  std::vector<Context> stack;
  std::size_t substitutions_open = 0;
  Quote quote = Quote::none;
  const std::size_t n = text.size();
  const auto open = [&](Kind kind, std::size_t body) {
    stack.push_back({kind, quote, body});
    if (kind != Kind::group) ++substitutions_open;
    quote = Quote::none;
  };
  const auto close = [&](std::size_t end) {
    const Context context = stack.back();
    stack.pop_back();
    quote = context.outer_quote;
    if (context.kind != Kind::group && --substitutions_open == 0) substitution(context.body, end);
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (!stack.empty() && stack.back().kind == Kind::backquote) {
      if (c == '\\') {
        if (i + 1 < n && text[i + 1] == '`') escaped_backquote(i);
        i += 2;
        continue;
      }
      if (c == '`') {
        close(i);
      } else {
        visit(i, false);
      }
      ++i;
      continue;
    }
    switch (quote) {
      case Quote::single:
        if (c == '\'') quote = Quote::none;
        ++i;
        continue;
      case Quote::ansi_c:
        if (c == '\\') {
          i += 2;
        } else {
          if (c == '\'') quote = Quote::none;
          ++i;
        }
        continue;
      case Quote::none:
      case Quote::double_quote:
        break;
    }
    const bool in_double = quote == Quote::double_quote;
    const bool opens_paren = i + 2 < n && text[i + 1] == '(';
    if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      quote = in_double ? Quote::none : Quote::double_quote;
      ++i;
    } else if (c == '`') {
      open(Kind::backquote, i + 1);
      ++i;
    } else if (c == '$' && opens_paren) {
      open(Kind::substitution, i + 2);
      i += 2;
    } else if (in_double) {
      visit(i, false);
      ++i;
    } else if (c == '\'') {
      quote = Quote::single;
      ++i;
    } else if (c == '$' && i + 1 < n && text[i + 1] == '\'') {
      quote = Quote::ansi_c;
      i += 2;
    } else if ((c == '<' || c == '>') && opens_paren) {
      open(Kind::substitution, i + 2);
      i += 2;
    } else if (c == '(') {
      open(Kind::group, i + 1);
      ++i;
    } else if (c == ')' && !stack.empty()) {
      close(i);
      ++i;
    } else {
      visit(i, stack.empty());
      ++i;
    }
  }
  for (const Context& context : stack) {
    if (context.kind != Kind::group) {
      substitution(std::min(context.body, n), n);
      break;
    }
  }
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

// Whether a text left whole at the nesting limit would run more than one plain command.
bool holds_more(std::string_view text) {
  const std::vector<std::string_view> segments = split_segments(text);
  return segments.size() > 1 ||
         (segments.size() == 1 && !command_substitutions(segments[0]).empty());
}

}  // namespace

const char* shell_wrapper_pattern() {
  return kShellWrapperPattern;
}

std::optional<std::string_view> shell_wrapper_capture(std::string_view segment) {
  const re2::StringPiece text(segment.data(), segment.size());
  re2::StringPiece whole;
  if (!shell_wrapper_regex().Match(text, 0, text.size(), re2::RE2::UNANCHORED, &whole, 1))
    return std::nullopt;
  // Asking only for the whole match keeps the search in the engine's linear-time automata; the
  // capture is then found by hand, as the greedy pattern places it.
  const std::size_t start = static_cast<std::size_t>(whole.data() - segment.data());
  const std::size_t end = start + whole.size();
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
  std::size_t start = 0;
  walk_shell_text(
      text,
      [&](std::size_t i, bool top) {
        const char c = text[i];
        if (!top || i < start || (c != ';' && c != '&' && c != '|')) return;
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
  walk_shell_text(
      command,
      [&](std::size_t i, bool) {
        if (expands || command[i] != '$' || i + 1 >= command.size()) return;
        const char next = command[i + 1];
        expands = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                  (next >= '0' && next <= '9') || next == '_' || next == '{';
      },
      [](std::size_t, std::size_t) {});
  return expands;
}

bool nests_escaped_backquotes(std::string_view command) {
  bool found = false;
  walk_shell_text(
      command, [](std::size_t, bool) {}, [](std::size_t, std::size_t) {},
      [&](std::size_t) { found = true; });
  return found;
}

std::vector<std::string_view> collect_segments(std::string_view whole_command,
                                               std::size_t* first_beyond_limit) {
  if (first_beyond_limit) *first_beyond_limit = kNone;
  struct WorkItem {
    std::string_view text;
    int depth;
  };
  std::vector<WorkItem> stack{{whole_command, 0}};
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> collected;
  while (!stack.empty()) {
    const WorkItem item = stack.back();
    stack.pop_back();
    if (item.depth >= kNestingLimit) {
      if (!seen.insert(item.text).second) continue;
      if (first_beyond_limit && *first_beyond_limit == kNone && holds_more(item.text)) {
        *first_beyond_limit = collected.size();
      }
      collected.push_back(item.text);
      continue;
    }
    for (std::string_view segment : split_segments(item.text)) {
      if (!seen.insert(segment).second) continue;
      collected.push_back(segment);
      for (std::string_view substitution : command_substitutions(segment)) {
        if (!seen.contains(substitution)) stack.push_back({substitution, item.depth + 1});
      }
      if (const auto nested = nested_shell_command(segment); nested && !seen.contains(*nested)) {
        stack.push_back({*nested, item.depth + 1});
      }
    }
  }
  return collected;
}

}  // namespace velk::policy
