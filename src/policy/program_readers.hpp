#pragma once
// The readers of the programs whose command lines the reading follows in full: shells (the
// script of -c, with its positional parameters, or standard input), programs with a script
// option (flock -c, script -c), find -exec, xargs, su -c, and groups, compound commands and
// function definitions. Each adds what the program runs to a CommandReading.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "policy/command_reading.hpp"
#include "policy/command_syntax.hpp"
#include "policy/command_words.hpp"
#include "policy/line_words.hpp"

namespace velk::policy::detail {

// A shell runs the script given after -c; without -c and without a script file (or with -s) it
// reads its script from standard input: a pipe, a here-string or a here-document, which the
// policy cannot read (a here-string's text is judged too).
void read_shell(const Words& words, std::size_t i, CommandReading& reading,
                std::deque<std::string>& texts);

// A program that runs the command line of its script option (flock -c, script -c): that line is
// judged; without it, script runs a shell on standard input. Returns whether the option was given.
bool read_script_option(const ScriptOption& program, const Words& words, std::size_t i,
                        CommandReading& reading, std::deque<std::string>& texts);

// find runs the command after each -exec, -execdir, -ok and -okdir up to its ";" or "{} +".
void read_find(const Words& words, std::size_t i, CommandReading& reading,
               std::deque<std::string>& texts);

// xargs runs the words after its options with "{}" standing for the arguments it appends; the
// words of that command are kept in `cache` when they can be shared with the segment's.
void read_xargs(const Words& words, std::size_t i, CommandReading& reading,
                std::deque<std::string>& texts, LineWordsCache& cache);

// su and runuser run the command of -c (--command, --session-command) through the user's shell;
// without one they start that shell on standard input.
void read_su(const Words& words, std::size_t i, CommandReading& reading,
             std::deque<std::string>& texts);

// Groups, compound commands, function definitions and case arms: what follows the grouping word
// is a command of its own. Returns whether the command word was one of them.
bool read_grouping(std::string_view text, const Words& words, const LineWords& line,
                   std::size_t pos, CommandReading& reading);

}  // namespace velk::policy::detail
