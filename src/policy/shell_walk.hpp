#pragma once
// The walk of a command text as the shell reads its quoting and nesting, shared by the readers of
// segments, of words and of constructs that must close. Nothing here keeps state between calls.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velk::policy {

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

}  // namespace velk::policy
