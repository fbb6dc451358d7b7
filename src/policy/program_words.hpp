#pragma once
// What common programs do with their own words, beyond what the shell does with them: the files
// they write that their operands and options name (cp's destination, sort -o, sed -i and sed's
// w commands, tar -f when it creates, git --output, curl -o, ...), and the options that make
// them run a command of their own (tar --to-command, sort --compress-program, rsync -e, git -c,
// ssh -o, vim -c, ...). Two tables say which; one scan of a GNU-style command line (options
// among the operands, bundled letters, --name=value and --name value, the abbreviations getopt
// accepts) reads every program of both. What any other program does with its words is not read.

#include <cstddef>
#include <string_view>
#include <vector>

#include "policy/command_reading.hpp"
#include "policy/command_words.hpp"

namespace velk::policy::detail {

// How a program writes its options.
struct ProgramOptions {
  // Letters whose value is the rest of their word or else the next word (-ofile, -o file).
  std::string_view letters_with_value;
  // Letters whose value is the rest of their word alone (sed -i.bak).
  std::string_view letters_with_attached_value = "";
  // Long options whose value is after "=" or else the next word.
  std::string_view long_with_value = "";
  // Other long options the tables name (flags, or values after "=" alone): an abbreviation of
  // one of them is that option.
  std::string_view long_other = "";
  // Options may stand after operands, up to "--" (GNU getopt); otherwise the first operand ends
  // them.
  bool permutes = true;
};

// Which of a program's operands are files it writes.
enum class WrittenOperands {
  none,
  all,          // touch, mkdir, rm, tee, mv (which removes its sources), ...
  last,         // cp, ln, install: the destination (ln with one operand: its name here)
  second,       // uniq's output, split's prefix (by default x)
  after_first,  // chmod, chown, chgrp: the files after the mode, owner or group
};

// A program that writes files named by its operands or options.
struct WritingProgram {
  std::string_view name;
  ProgramOptions options;
  WrittenOperands operands;
  // Options (-o, --output) whose value is a file or folder written.
  std::string_view written_options;
};

// A program whose options can make it run a command.
struct CommandOptions {
  std::string_view name;
  ProgramOptions options;
  // The options that run a command (or read one from a file): any of them needs approval.
  std::string_view runs;
};

// The two tables, each program once. Where a program's files depend on more than its operands
// and the options named here (sed's script, tar's mode, git's subcommand and -C, curl's
// --output-dir, the folders of wget and patch), code beside the table reads the rest.
const std::vector<WritingProgram>& writing_programs();
const std::vector<CommandOptions>& command_options();

// Reads the words after the command word at words[pos], named `program` (unquoted, without its
// directory, lower-cased): the files it writes are added to reading.written_paths, and an option
// that runs a command, a command line read from a file, or a word the shell makes where an
// option or a written path may stand makes the reading need approval.
void read_program_words(const Words& words, std::size_t pos, std::string_view program,
                        CommandReading& reading);

// The files a sed script writes (w and W commands, the w flag of s), appended to `written`;
// false when the script cannot be read as sed reads it.
bool sed_script_writes(std::string_view script, std::vector<std::string>& written);

}  // namespace velk::policy::detail
