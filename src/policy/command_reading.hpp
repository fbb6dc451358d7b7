#pragma once
// Reading one segment the way the shell will run it, beyond its written text: the command it
// really starts once wrappers (sudo, env, timeout, ...), leading assignments, "!" and spellings
// of the command word (/bin/rm, \rm, 'rm') are seen through, and the commands it hands on to be
// run (a nested shell's script, the body of a group or compound command, find -exec, xargs).

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/line_words.hpp"

namespace velk::policy {

// Wrappers followed in one segment; a segment with more is not judged on what it shows.
inline constexpr int kWrapperLimit = 16;

// A file that cp, mv, ln or install puts into its destination when that destination is a folder
// as the write finds it (`cp a.txt out` writes out/a.txt when out is one, out itself otherwise):
// `folder` is also among the written paths; whether it is a folder is for the caller to find
// out, on the file system, when it judges the writes.
struct FolderEntry {
  std::string folder;
  // The name the file lands under (the source's last component; with cp --parents its whole
  // path); nothing when the shell makes the source's name (a file-name pattern), so that any
  // entry of the folder may be written.
  std::optional<std::string> name;
  // Whether a symbolic link to a folder counts as the folder (not for ln -n, which replaces the
  // link).
  bool link_followed = true;

  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

struct CommandReading {
  // The segment's other spellings, each a step further in: leading assignments, "!" and
  // redirections left out; then each wrapper with its own options left out; each with the command
  // word as written and unquoted without its directory; the words of the first line joined by one
  // space. Refusals look at them, the allow globs do not: a spelling does not make a segment
  // allowed (PolicyEngine.SpellingsOnlyRefuseAllowAndApprovalGlobsSeeTheWrittenText).
  std::vector<std::string> views;
  // Commands the segment runs that are judged as segments of their own: the script of a nested
  // shell (-c or a here-string), the body of a group or compound command, the command of
  // find -exec or xargs (with "{}" standing for the arguments xargs appends). Each is a piece of
  // the segment or a text kept in the store given to read_command.
  std::vector<std::string_view> further;
  // A reader found a word the shell makes where it looks for a program, an option, an action, a
  // variable name or a path (PolicyBypass.MadeWordsWhereReadersLookNeedApproval); or it runs what
  // cannot be read here (a shell reading its script from a file or standard input, arithmetic on
  // names, a line bash refuses to parse), changes the session's settings, or hands text to be run
  // later (eval, source, ".", trap, alias, hash -p, variables read as code such as PS4 or
  // BASH_ENV).
  bool needs_approval = false;
  // The command names it starts, one for each wrapper stage (unquoted, without their
  // directory, ASCII letters lower-cased), in order, without repeats.
  std::vector<std::string> programs;
  // A word of its first line is made by an expansion (a substitution, a parameter, special ones
  // such as $! and $$ included) or a file-name pattern: text the policy cannot know before the
  // shell makes it. (Brace lists are expanded before the words are read.)
  bool unknown_words = false;
  // The commands of `further` that are run with words appended that the command text does not hold
  // (the arguments xargs reads).
  std::vector<std::string_view> given_unknown_words;
  // It stacks more wrappers than kWrapperLimit, or its spellings would take far more bytes than
  // the segment has (a long segment behind many wrappers).
  bool too_deep = false;
  // The files its redirections write (>, >>, &>, <>, ...), as the shell opens them, and those
  // that find (-fprint, -delete) and the programs of program_words.hpp (cp's destination,
  // sort -o, sed -i, ...) write through their operands and options, as written: judged like the
  // paths of file writes.
  std::vector<std::string> written_paths;
  // The files of written_paths' folders that cp, mv, ln and install write when a destination is
  // a folder; those that land in a folder whatever it is (the folder of -t, the last of three or
  // more operands) are among written_paths themselves.
  std::vector<FolderEntry> folder_entries;
  // The folders it moves the shell to (cd DIR, pushd DIR), as written: what the rest of the
  // command writes by a relative path lands under them.
  std::vector<std::string> directory_changes;
  // It moves the shell to a folder the text does not name (cd alone, cd -, cd ~, popd, or a
  // word the shell makes).
  bool unknown_directory_change = false;
};

// Has no error result; texts that the reading makes are appended to `texts`, which must outlive it
// (and keeps its elements in place as it grows).
CommandReading read_command(std::string_view segment, std::deque<std::string>& texts);
// The same, with the words of the texts read kept in `cache` (which the texts must outlive).
CommandReading read_command(std::string_view segment, std::deque<std::string>& texts,
                            LineWordsCache& cache);

// The names of the shells whose -c script and standard input are followed.
bool is_shell_name(std::string_view name);

}  // namespace velk::policy
