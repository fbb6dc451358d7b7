#pragma once
// Taking a command text apart the way the policy judges it: simple command segments, the command
// substitutions of a segment, the command handed to a nested shell with -c, and the walk over all
// of them. Every result is a view into the text it was taken from; the text must outlive it.

#include <optional>
#include <string_view>
#include <vector>

namespace velk::policy {

// A work item not taken apart any further once it is this deep.
inline constexpr int kNestingLimit = 10;

// One text split at unquoted ";", "&", "&&", "|", "||" outside parentheses, substitutions and
// backquotes (quotes, $'...' quotes and escapes tracked, inside every nesting afresh, as the
// shell reads them). Segments are trimmed and never empty.
std::vector<std::string_view> split_segments(std::string_view text);

// The texts of the $(...), `...`, <(...) and >(...) substitutions of a segment, in order of
// appearance. Single quotes, $'...' quotes and backslash escapes protect; double quotes do not
// (<(...) and >(...) are plain text inside them). A substitution ends where the shell ends it;
// one that never closes runs to the end of the segment.
std::vector<std::string_view> command_substitutions(std::string_view segment);

// The pattern that recognises a nested shell; its group 1 is the rest of the line after -c.
const char* shell_wrapper_pattern();

// Group 1 of the first match of that pattern in the segment, found without the engine's
// (slower) capture search.
std::optional<std::string_view> shell_wrapper_capture(std::string_view segment);

// The command handed to bash, sh, zsh or dash with -c, when the segment has one.
std::optional<std::string_view> nested_shell_command(std::string_view segment);

// Whether the whole command expands a variable ($NAME, $1, ${...}) outside single quotes,
// $'...' quotes and backslash escapes.
bool expands_variable(std::string_view command);

// Whether a backquoted text holds a backquote escaped by a backslash. The shell strips the
// backslash and runs what lies between such backquotes as a further substitution, which cannot be
// judged as a piece of the written text.
bool nests_escaped_backquotes(std::string_view command);

// Every distinct segment of the command, its substitutions and nested shells, in the order in
// which they are judged. When first_beyond_limit is given it is set to the index of the first
// text left whole at the nesting limit although it still holds several segments or a
// substitution (judging it as one plain command would miss what it runs), or to npos.
std::vector<std::string_view> collect_segments(std::string_view whole_command,
                                               std::size_t* first_beyond_limit = nullptr);

}  // namespace velk::policy
