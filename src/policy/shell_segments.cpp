#include "policy/shell_segments.hpp"

#include <re2/re2.h>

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

// Walks the text as the shell quotes it and calls visit(pos) for each byte that is neither
// quoted by single quotes or $'...' nor escaped by a backslash (double-quoted bytes included,
// since expansions happen inside double quotes). visit returns where to go on, or kNone to stop.
template <typename Visit>
void scan_unquoted(std::string_view text, Visit visit) {
  enum class Quote { none, single, ansi_c, double_quote };
  Quote state = Quote::none;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (state) {
      case Quote::single:
        if (c == '\'') state = Quote::none;
        ++i;
        continue;
      case Quote::ansi_c:
        if (c == '\\') {
          i += 2;
        } else {
          if (c == '\'') state = Quote::none;
          ++i;
        }
        continue;
      case Quote::none:
      case Quote::double_quote:
        break;
    }
    if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      state = state == Quote::none ? Quote::double_quote : Quote::none;
      ++i;
    } else if (state == Quote::none && c == '\'') {
      state = Quote::single;
      ++i;
    } else if (state == Quote::none && c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      state = Quote::ansi_c;
      i += 2;
    } else {
      i = visit(i);
      if (i == kNone) return;
    }
  }
}

// For each "(" the position of the ")" that brings the count back to zero, quotes not tracked.
std::vector<std::size_t> matching_parentheses(std::string_view text) {
  std::vector<std::size_t> close(text.size(), kNone);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      open.push_back(i);
    } else if (text[i] == ')' && !open.empty()) {
      close[open.back()] = i;
      open.pop_back();
    }
  }
  return close;
}

// The pattern that recognises a nested shell: a shell name at a word boundary, white space,
// -c, white space, and the rest of the line (the nested command). The boundary and the white
// space are the Unicode ones, spelled out because the engine's own \b and \s are ASCII-only;
// the boundary consumes the character before the name, which changes neither which occurrence
// matches first nor where the rest of the line begins.
#define VELK_WORD_CHARS                                                                    \
  "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}" \
  "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}"
#define VELK_WHITE_SPACE                                                               \
  "[\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}" \
  "\\x{202F}\\x{205F}\\x{3000}]"
#define VELK_SHELL_HEAD "(?i:bash|sh|zsh|dash)" VELK_WHITE_SPACE "+(?i:-c)"
constexpr const char* kShellWrapperPattern = "(?:^|[^" VELK_WORD_CHARS "])" VELK_SHELL_HEAD VELK_WHITE_SPACE "+(.+)";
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

}  // namespace

const char* shell_wrapper_pattern() { return kShellWrapperPattern; }

std::optional<std::string_view> shell_wrapper_capture(std::string_view segment) {
  const re2::StringPiece text(segment.data(), segment.size());
  re2::StringPiece whole;
  if (!shell_wrapper_regex().Match(text, 0, text.size(), re2::RE2::UNANCHORED, &whole, 1)) return std::nullopt;
  // Asking only for the whole match keeps the search in the engine's linear-time automata; the
  // capture is then found by hand, as the greedy pattern places it.
  const std::size_t start = static_cast<std::size_t>(whole.data() - segment.data());
  const std::size_t end = start + whole.size();
  re2::StringPiece head;
  std::size_t name = start;
  if (start != 0 || !shell_head_regex().Match(text, 0, end, re2::RE2::ANCHOR_START, &head, 1)) {
    name = start;
    util::decode_utf8(segment, name);  // past the boundary character
    if (!shell_head_regex().Match(text, name, end, re2::RE2::ANCHOR_START, &head, 1)) return std::nullopt;
  }
  // White space after -c, as much as leaves the rest of the line at least one character.
  std::size_t rest = static_cast<std::size_t>(head.data() - segment.data()) + head.size();
  std::size_t next = rest;
  while (rest < segment.size() && white_space_at(segment, rest, next)) rest = next;
  if (rest >= segment.size() || rest >= end) rest = end - char_length_before(segment, end);
  return segment.substr(rest, end - rest);
}

std::vector<std::string_view> split_segments(std::string_view text) {
  enum class State { normal, single_quote, double_quote, escape, escape_in_double, parentheses };
  std::vector<std::string_view> segments;
  State state = State::normal;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::normal:
        if (c == ';' || c == '&' || c == '|') {
          push_segment(segments, text.substr(start, i - start));
          if (c != ';' && i + 1 < text.size() && text[i + 1] == c) ++i;
          start = i + 1;
        } else if (c == '\'') {
          state = State::single_quote;
        } else if (c == '"') {
          state = State::double_quote;
        } else if (c == '\\') {
          state = State::escape;
        } else if (c == '(') {
          depth = 1;
          state = State::parentheses;
        }
        break;
      case State::single_quote:
        if (c == '\'') state = State::normal;
        break;
      case State::double_quote:
        if (c == '\\') {
          state = State::escape_in_double;
        } else if (c == '"') {
          state = State::normal;
        }
        break;
      case State::escape:
        state = State::normal;
        break;
      case State::escape_in_double:
        state = State::double_quote;
        break;
      case State::parentheses:
        if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          state = State::normal;
        }
        break;
    }
  }
  push_segment(segments, text.substr(start));
  return segments;
}

std::vector<std::string_view> command_substitutions(std::string_view segment) {
  std::vector<std::string_view> found;
  std::vector<std::size_t> close;  // filled on the first "(" that may open a substitution
  scan_unquoted(segment, [&](std::size_t i) -> std::size_t {
    const char c = segment[i];
    if ((c == '$' || c == '<' || c == '>') && i + 2 < segment.size() && segment[i + 1] == '(') {
      if (close.empty()) close = matching_parentheses(segment);
      const std::size_t end = close[i + 1];
      if (end == kNone) return i + 1;
      found.push_back(segment.substr(i + 2, end - (i + 2)));
      return end + 1;
    }
    if (c == '`') {
      const std::size_t end = segment.find('`', i + 1);
      if (end == kNone) return i + 1;
      found.push_back(segment.substr(i + 1, end - (i + 1)));
      return end + 1;
    }
    return i + 1;
  });
  return found;
}

std::optional<std::string_view> nested_shell_command(std::string_view segment) {
  const std::optional<std::string_view> rest = shell_wrapper_capture(segment);
  if (!rest) return std::nullopt;
  std::string_view nested = util::trim_white_space(*rest);
  if (nested.size() >= 2 && (nested.front() == '\'' || nested.front() == '"') && nested.back() == nested.front()) {
    nested = nested.substr(1, nested.size() - 2);
    if (nested.empty()) return std::nullopt;
  }
  return nested;
}

bool expands_variable(std::string_view command) {
  bool expands = false;
  scan_unquoted(command, [&](std::size_t i) -> std::size_t {
    if (command[i] != '$' || i + 1 >= command.size()) return i + 1;
    const char next = command[i + 1];
    if (next == '(') return i + 2;
    const bool name = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
                      next == '_' || next == '{';
    if (!name) return i + 1;
    expands = true;
    return kNone;
  });
  return expands;
}

std::vector<std::string_view> collect_segments(std::string_view whole_command) {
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
      if (seen.insert(item.text).second) collected.push_back(item.text);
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
