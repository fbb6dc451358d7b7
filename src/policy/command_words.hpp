#pragma once
// The word-level steps of reading a command: the words of its first line (command_line_words)
// unquoted, joined again and searched, its options stepped over, its assignments and
// redirections judged. Used by the command reading and by the readers of programs that run
// commands; nothing here keeps state between calls.

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/byte_set.hpp"
#include "policy/command_reading.hpp"
#include "policy/command_syntax.hpp"
#include "policy/shell_segments.hpp"
#include "policy/shell_word.hpp"

namespace velk::policy::detail {

// The bytes of quotes, escapes and expansions: a word without them is passed on as written.
inline constexpr ByteSet kQuoting{"'\"\\$`"};
// The bytes that may begin an expansion, a pattern, a subscript or a brace list, and the same
// with the brace that closes a list.
inline constexpr ByteSet kExpanding{"[\\$`*?{"};
inline constexpr ByteSet kExpandingOrClose{"[\\$`*?}"};

// The bytes of names, quotes and escapes, which arithmetic reads for more than numbers.
inline constexpr ByteSet kNameOrQuote{
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_'\"\\`"};

// The words of a text (command_line_words), or those from one of them on.
using Words = std::span<const std::string_view>;

// The text of a word that a reader looks at (a program, an option, an action, a variable name,
// a path): the literal text bash passes on, or nothing for a word the shell makes, which makes the
// reading need approval. Readers get the text of a word through this alone.
std::optional<std::string> look(std::string_view raw, CommandReading& reading);

// The same for a word that may be an assignment (NAME=VALUE): a made word whose literal start
// holds the "=" gives that start (the name is known whatever the value becomes).
std::optional<std::string> look_assignment(std::string_view raw, CommandReading& reading);

// The word spelled for the refusals (ShellWord::spelled_for_refusals): never read to allow.
std::string spelled_for_refusals(std::string_view raw);

// The first line of `text` (whose words from its start on are `words`) with each word that bash
// brace-expands replaced by the words it makes, the rest kept as written; nothing when no word
// holds a brace expansion, or when the words would be too many (the reading then needs approval).
// Redirections, groups and assignments before the command word, or after a declaration builtin,
// are not expanded, as bash leaves them.
std::optional<std::string> brace_expanded(std::string_view text, const Words& words,
                                          CommandReading& reading);

// Where a piece of a text begins in it.
std::size_t offset_in(std::string_view text, std::string_view piece);

// A path without its directory (a path that ends in "/" stays whole).
std::string_view base_name(std::string_view path);

// Whether a word is an assignment as the shell reads one before a command: NAME=, NAME+=,
// NAME[...]=.
bool is_assignment(std::string_view word);

// Whether an assignment (NAME=, NAME+=, NAME[...]=, as the shell passes it on) sets a variable
// that is read as code, or one of the variables bash keeps for the session.
bool assigns_code_variable(std::string_view assignment);

// Whether the text reaches arithmetic ($((...)), $[...], ((...)), [[ ... -eq ... ]]) with a name,
// a quote or an escape in it. The shell reads a name's value as an expression in its own right,
// and a quoted array subscript is expanded once more, substitutions included: neither is text
// this reading can judge. Arithmetic of plain numbers is left alone.
bool arithmetic_with_names(std::string_view text);

// Whether a word holds an array subscript whose text would be expanded once more: "[" and a
// substitution that quoting kept from running now (unset 'a[$(cmd)]', x='a[$(cmd)]').
bool quoted_subscript_code(const ShellWord& word);

// Whether a word from words[from] on is a short option word holding the letter.
bool has_option_letter(const Words& words, std::size_t from, char letter, CommandReading& reading);

// Whether a redirection operator opens its target for writing (>, >>, >|, &>, &>>, <>, n>...);
// >&n and <&n duplicate a descriptor and name no file.
bool writes_target(std::string_view op);

// The operator without the descriptor before it (2>, {fd}>).
std::string_view bare_operator(std::string_view op);

// A path with "." and empty components taken out and ".." applied, as the file system reads it.
std::string lexically_normal(std::string_view path);

// Whether a redirection target is a network socket the shell opens itself (/dev/tcp/HOST/PORT,
// /dev/udp/HOST/PORT) or reaches into another process (its descriptors, memory or root under
// /proc/PID/).
bool names_socket_or_process(std::string_view target);

// The redirections of the segment's first line, whatever their descriptor and operator. The files
// that they write are kept, as the shell opens them, to be judged like the paths of file writes.
// What this reading does not understand needs approval: a target that an expansion, a pattern or a
// tilde makes, a network socket or another process's descriptor to read or write, a descriptor
// opened for reading and writing at once (<>), and a named descriptor ({NAME}>), whose number
// the command then uses through an expansion.
void read_redirections(const Words& words, CommandReading& reading);

// Whether an array subscript holds more than plain numbers: the shell evaluates an indexed
// array's subscript as arithmetic, and a name in it is read for its value as an expression in
// its own right, which may hold a further subscript with a substitution.
bool subscript_reads_names(std::string_view subscript);

// For a name as a builtin or an assignment sets it (NAME, NAME[SUBSCRIPT], NAME+=...): whether
// setting it needs approval, since bash reads the variable as code or a program table, or
// evaluates the subscript as arithmetic on names.
bool sets_code_or_arithmetic(std::string_view target);

// Whether an assignment word (as the shell passes it on) needs approval: a code variable, a
// subscript of names, or a compound array value with subscripts ([KEY]=VALUE), which are
// evaluated the same way.
bool assignment_needs_approval(std::string_view plain);

// A bound on the bytes that joining words[from, to) with one space between them makes, reserved at
// once: a joined text of a long segment is built without growing it again and again.
std::size_t joined_size(const Words& words, std::size_t from, std::size_t to);

// The text from words[from] to the end of words[to - 1] when the words stand in it with one space
// between them or none: what joining them gives, without a copy.
std::optional<std::string_view> written_slice(const Words& words, std::size_t from, std::size_t to);

// The words from `from` to `to` joined by one space (words written together, such as a
// redirection operator and its target, stay together); redirections (operator and target) left
// out when asked.
std::string join_words(const Words& words, std::size_t from, std::size_t to,
                       bool drop_redirections = false);

// The words from `from` on as the program sees them: the command word (spelled as given), then
// each other word unquoted, redirections left out, joined by one space. Quoting inside a word does
// not change what the program receives: rm '-rf' ~ and rm -r""f ~ run rm -rf ~.
// The unquoted words are kept in `cache`.
std::string argument_words(const Words& words, std::size_t from, std::string_view command,
                           LineWordsCache& cache);

// The words from `from` on with the redirections (operator and target, one space between them)
// moved after the other words, which keep their order and spelling. The shell sets redirections up
// wherever they stand among the words, so rm>/dev/null -rf <x and rm -rf <x >/dev/null are one
// command: this spelling is the same for both.
std::string redirections_last(const Words& words, std::size_t from, std::string_view command);

// Two texts with one space between them.
std::string spaced(std::string_view a, std::string_view b);

// Assignments, "!" and redirections before the command word.
std::size_t skip_prefix(const Words& words, std::size_t pos);

// Adds a piece of the text being read (trimmed, when not empty and not there yet) to what the
// reading runs.
void add_further(CommandReading& reading, std::string_view text);

// Adds a text made by the reading, kept in `texts`, to what the reading runs.
void add_further(CommandReading& reading, std::deque<std::string>& texts, std::string text);

// How a program writes its options, for skip_options.
struct OptionRules {
  std::string_view letters_with_value;
  std::string_view long_with_value;
  bool plus_options = false;  // +o and the like (shells)
  bool dash_ends = false;     // a lone "-" ends the options instead of being one (shells)
};

// Steps over the options that begin at words[i]: words that begin with "-" up to the first other
// word, "--" ending them (and skipped). A letter that takes a value takes the rest of its word or
// else the next word. on_option(option, value) is called for each option (a letter, or a long
// option's name), on_redirection(operator, target) for each redirection among them. Returns the
// index of the first word after the options.
// A made word where an option may stand ends the options and makes the reading need approval.
template <typename OnOption, typename OnRedirection>
std::size_t skip_options(const Words& words, std::size_t i, const OptionRules& rules,
                         CommandReading& reading, OnOption on_option,
                         OnRedirection on_redirection) {
  const std::size_t n = words.size();
  while (i < n) {
    if (is_redirection_operator(words[i])) {
      on_redirection(words[i], i + 1 < n ? words[i + 1] : std::string_view());
      i += 2;
      continue;
    }
    const std::optional<std::string> looked = look(words[i], reading);
    if (!looked) return i;
    const std::string& word = *looked;
    if (word == "--") return i + 1;
    if (word == "-") {
      if (rules.dash_ends) return i + 1;
      ++i;
      continue;
    }
    if (word.size() < 2 || !(word[0] == '-' || (rules.plus_options && word[0] == '+'))) return i;
    const std::string_view option(word);
    if (option.starts_with("--")) {
      const std::size_t eq = option.find('=');
      const std::string_view name = option.substr(0, eq);
      if (eq != kNone) {
        on_option(name, std::optional<std::string_view>(option.substr(eq + 1)));
        i += 1;
      } else if (listed(rules.long_with_value, name) && i + 1 < n) {
        const std::optional<std::string> value = look(words[i + 1], reading);
        on_option(name, value ? std::optional<std::string_view>(*value) : std::nullopt);
        i += 2;
      } else {
        on_option(name, std::optional<std::string_view>());
        i += 1;
      }
      continue;
    }
    std::size_t next = i + 1;
    for (std::size_t k = 1; k < option.size(); ++k) {
      const std::string_view letter = option.substr(k, 1);
      if (rules.letters_with_value.find(option[k]) == kNone) {
        on_option(letter, std::optional<std::string_view>());
        continue;
      }
      if (k + 1 < option.size()) {
        on_option(letter, std::optional<std::string_view>(option.substr(k + 1)));
      } else if (next < n) {
        const std::optional<std::string> value = look(words[next], reading);
        on_option(letter, value ? std::optional<std::string_view>(*value) : std::nullopt);
        ++next;
      } else {
        on_option(letter, std::optional<std::string_view>());
      }
      break;
    }
    i = next;
  }
  return i;
}

inline constexpr auto kIgnoreRedirection = [](std::string_view, std::string_view) {};

// Where the options of a wrapper that begin at words[i] may end: where skip_options ends them,
// and where they end when a long option the table does not name (or, for a program whose short
// options are not known, an option letter) takes the next word as its value. In order, without
// repeats; linear in the words.
std::vector<std::size_t> possible_option_ends(const Words& words, std::size_t i,
                                              const OptionRules& rules, bool short_unknown,
                                              CommandReading& reading);

}  // namespace velk::policy::detail
