#pragma once
// What the policy knows of one word of a command before the shell runs it: either literal text
// (quotes and escapes removed, $'...' decoded), which is the word bash will pass on, or a word
// the shell makes (a substitution, a parameter, a file-name pattern), whose text is not known
// until it runs. Readers of a command line get the text of a literal word alone: the only text
// accessor, literal(), gives nothing for a made word, so a reader cannot take a made word for
// the word bash will see; it has to say what it does then (the readers say: needs approval).
//
// Brace lists and sequences are expansions bash makes from the written text alone, before any
// other: expand_braces gives the words bash makes of one, so they are read like any other words.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::policy {

// What makes a word that is not literal text.
enum class MadeBy : unsigned char {
  substitution,  // $(...), `...`, <(...), >(...)
  parameter,     // $NAME, ${...}, $1, $@, $?, ...
  pattern,       // an unquoted *, ? or [, or a brace list left unexpanded
};

class ShellWord {
 public:
  // What else the reading of the word tells.
  struct Traits {
    bool brace_sequence = false;  // it holds a brace sequence ({1..N}, {a..z})
    std::size_t brace_lists = 0;  // how many brace lists and sequences it holds
    bool translated = false;      // it holds a $"..." quote, translated through a catalog
  };

  // `made_at` is where in `text` the first part the shell makes begins, with its kind; absent
  // for a literal word.
  ShellWord(std::string text, std::optional<MadeBy> made_by, std::size_t made_at, Traits traits)
      : text_(std::move(text)), made_by_(made_by), made_at_(made_at), traits_(traits) {}

  // The text bash passes on, for a word of literal text alone; nothing for a word the shell
  // makes. A reader that looks at a word for what it is (a program, an option, an action, a
  // variable name, a path) takes nothing as "needs approval".
  std::optional<std::string_view> literal() const {
    if (made_by_) return std::nullopt;
    return std::string_view(text_);
  }
  bool is_literal() const { return !made_by_.has_value(); }
  std::optional<MadeBy> made_by() const { return made_by_; }

  // The literal text before the first part the shell makes: known whatever the rest becomes
  // (NAME= of NAME=$(cmd)). The whole text of a literal word.
  std::string_view known_prefix() const {
    return made_by_ ? std::string_view(text_).substr(0, made_at_) : std::string_view(text_);
  }

  // The word unquoted as far as it is known and, from a substitution on, as written. For the
  // spellings the refusals look at only: a refusal that matches it refuses, and nothing reads it
  // to allow or to decide what a word is.
  const std::string& spelled_for_refusals() const { return text_; }

  const Traits& traits() const { return traits_; }

 private:
  std::string text_;
  std::optional<MadeBy> made_by_;
  std::size_t made_at_ = 0;
  Traits traits_;
};

// Reads one word of command_line_words (shell_segments.hpp).
ShellWord read_shell_word(std::string_view raw);

// At most this many words, and this many bytes, are made of the brace lists of one command line
// (a word {1..4096} makes 4096 of them, {1..64}{1..64} as many); a line that would make more is
// not read through its braces (and needs approval).
inline constexpr std::size_t kBraceWordLimit = 4096;
inline constexpr std::size_t kBraceByteLimit = 256 * 1024;

// The words bash makes of one written word by brace expansion ({a,b}, {1..3}, {a..e..2},
// a{b,{c,d}}e), as written words (quotes and escapes kept, to be read as any other word), in
// bash's order, without the words that come out empty ({a,} makes a alone, {,} nothing). A word
// that begins with ~ is tilde-expanded by bash as the written word would be. The word itself,
// alone, when it holds no brace expansion. Nothing when its braces nest more than 64 deep or
// finding its lists would visit far more bytes than the word has (16 times as many), when the
// words would be more than `word_budget` or take more than `byte_budget` bytes (both counted
// down), or when a sequence makes characters this reading does not spell.
std::optional<std::vector<std::string>> expand_braces(std::string_view word,
                                                      std::size_t& word_budget,
                                                      std::size_t& byte_budget);

namespace detail {

// The text of a $'...' quote between its quotes, decoded as bash decodes it, appended to `out`.
void decode_ansi_c_body(std::string_view body, std::string& out);

// Where the body of a $'...' quote that begins at body_start ends: at the first quote that no
// backslash escapes, or at the end.
std::size_t ansi_c_body_end(std::string_view text, std::size_t body_start);

}  // namespace detail

}  // namespace velk::policy
