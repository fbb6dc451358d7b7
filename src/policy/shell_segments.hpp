#pragma once
// Taking a command text apart the way the policy judges it: simple command segments, the command
// substitutions of a segment, the command handed to a nested shell with -c, the words of a line
// (implemented beside LineWords) and the checks on a whole text; the walk over all of them is
// segment_collection.hpp. Segments, substitutions and words are views into the text they were
// taken from, which must outlive them.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/command_reading.hpp"
#include "policy/shell_word.hpp"

namespace velk::policy {

// A work item not taken apart any further once it is this deep.
inline constexpr int kNestingLimit = 10;

// One text split at unquoted ";", "&", "&&", "|", "||" outside parentheses, substitutions and
// backquotes (quotes, $'...' quotes and escapes tracked, inside each nesting afresh, as the
// shell reads them). An "&" that belongs to a redirection operator (2>&1, >&2, &>file, <&0)
// does not end a segment. Segments are trimmed, and empty ones left out.
std::vector<std::string_view> split_segments(std::string_view text);

// The texts of the $(...), `...`, <(...) and >(...) substitutions of a segment, in order of
// appearance. Single quotes, $'...' quotes and backslash escapes protect; double quotes do not
// (<(...) and >(...) are plain text inside them). A substitution ends where the shell ends it;
// one left open runs to the end of the segment.
std::vector<std::string_view> command_substitutions(std::string_view segment);

// The pattern that recognises a nested shell; its group 1 is the rest of the line after -c.
const char* shell_wrapper_pattern();

// Group 1 of the first match of that pattern in the segment, found without the engine's
// (slower) capture search.
std::optional<std::string_view> shell_wrapper_capture(std::string_view segment);

// The command handed to bash, sh, zsh or dash with -c, when the segment has one.
std::optional<std::string_view> nested_shell_command(std::string_view segment);

// Whether the whole command expands a variable ($NAME, $1, $*, $@, ${...}) outside single quotes,
// $'...' quotes and backslash escapes.
bool expands_variable(std::string_view command);

// Whether a backquoted text holds a backquote escaped by a backslash. The shell strips the
// backslash and runs what lies between such backquotes as a further substitution, which cannot be
// judged as a piece of the written text.
bool nests_escaped_backquotes(std::string_view command);

// The words of a text's first line as the shell reads them: split at spaces and tabs outside
// quotes, escapes, substitutions and groups; a redirection operator (with the digits of its
// descriptor) is a word of its own, so bash<<<'x' reads as bash, <<<, 'x'. The words are pieces of
// the text, quotes and escapes kept.
std::vector<std::string_view> command_line_words(std::string_view text);

// Whether a word of command_line_words is a redirection operator (<, >, >>, >|, <>, <<<, 2>, &>,
// >&, {NAME}>, ...). The rest of the test, for a word that ends as an operator does.
bool is_redirection_operator_ending(std::string_view word);
inline bool is_redirection_operator(std::string_view word) {
  // Asked of every word many times: most words end with none of an operator's own bytes, which
  // every operator ends with (a descriptor or a word glued before one does not: 2, {x}).
  if (word.empty()) return false;
  const char last = word.back();
  if (last != '<' && last != '>' && last != '&' && last != '|') return false;
  return is_redirection_operator_ending(word);
}

// Whether a text is the descriptor that may stand glued before a redirection operator: digits, or
// {NAME}, for which the shell opens a new descriptor and stores its number in NAME.
bool is_descriptor_prefix(std::string_view text);

// Whether a $'...' quote of the text (outside other quotes, at any nesting of substitutions)
// decodes to a NUL byte ($'\x00', $'\0', $'\c@', $'\u0000', ...): the shell ends the word there,
// so what runs is not what the text shows.
bool ansi_c_yields_nul(std::string_view text);

// Whether the text ends outside each quote, escape, substitution, backquote, group, $[...],
// ${...}, [[ ... ]] and compound command (if, case, while, until, for, select, {) it opens. The
// shell refuses to run one that does not, and a persistent shell reading such a text goes on
// reading the lines after it into the unclosed construct
// (PolicyBypass.UnclosedConstructsNeverReachTheSession).
bool closes_everything(std::string_view text);

// For a word that begins with "(": the position of the ")" that closes that group, or npos when it
// does not close.
std::size_t group_close(std::string_view word);

// The position of the first ")" in the text that closes nothing (as a case pattern ends), or npos.
std::size_t first_unmatched_close(std::string_view text);

// The command with each $NAME and ${NAME} that stands inside double quotes, for a NAME that
// `known` holds once with a value without NUL, replaced by that value as literal text in single
// quotes (the double quotes closed around it and opened again): the shell expands such a
// variable to its value as one word, without reading it again. This is done up to the first
// substitution, backquote or here-document, beyond which quoting is not followed here; the rest is
// kept as written.
std::string with_known_values(std::string_view command,
                              const std::vector<std::pair<std::string, std::string>>& known);

}  // namespace velk::policy
