#pragma once
// The command-line parser: one table of commands and arguments drives parsing, the usage lines,
// the help pages and the usage errors. Pure: it reads no file and no environment, prints nothing
// and does not end the process; the caller prints the text of a ParseExit and ends the process
// (Parser.UsageErrorsEndWithStatusTwoOnStandardError).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::cli {

enum class ArgKind : std::uint8_t {
  Positional,  // takes the next free positional word
  Option,      // takes one value per occurrence
  Flag,        // takes no value: true when given
  Trailing,    // the last positional: its first value takes every remaining word
};

enum class ValueType : std::uint8_t {
  Text,  // any text, as typed
  Path,  // a file-system path, as typed; never checked beyond refusing an empty value
  U64,   // decimal digits with an optional leading '+', at most 18446744073709551615
};

// One argument of a command. `id` is the key under which its values are stored and read back.
struct ArgSpec {
  std::string_view id;
  ArgKind kind;
  ValueType type = ValueType::Text;
  char short_name = 0;               // 0: none
  std::string_view long_name = {};   // options and flags only
  std::string_view value_name = {};  // shown in usage and help; flags show none
  bool required = false;
  bool repeatable = false;              // options only: values collect in command-line order
  std::string_view default_value = {};  // empty: none; parsed like a typed value
  std::string_view help = {};
  // Non-empty: the only values accepted, refused at parse time with a usage error before any
  // command runs, and listed in the help as "[possible values: ...]".
  std::span<const std::string_view> choices = {};
};

// One command: its arguments in table order and its subcommands in listing order. A command
// with subcommands has no positional arguments of its own.
struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view long_about = {};  // shown by --help in place of the about; empty: none
  const ArgSpec* args = nullptr;
  std::size_t arg_count = 0;
  const CommandSpec* subcommands = nullptr;
  std::size_t subcommand_count = 0;
  std::string_view version = {};  // non-empty: the command has -V/--version
  // A subcommand must be chosen; with no word at all the help page is shown as a usage error.
  bool subcommand_required = false;

  std::span<const ArgSpec> arg_list() const { return {args, arg_count}; }
  std::span<const CommandSpec> subcommand_list() const { return {subcommands, subcommand_count}; }
};

// The values one parse stored for one command, read back by argument id. Every reader checks
// that the id is defined with the kind the reader asks for; a disagreement is a programming
// error and throws std::logic_error ("Mismatch between definition and access of `id`. ...").
class Matches {
 public:
  explicit Matches(const CommandSpec& command) : command_(&command) {}

  const CommandSpec& command() const { return *command_; }
  // The chosen subcommand, or null.
  const Matches* subcommand() const { return sub_.get(); }

  // A positional or an option taken once: its value, or none when absent without a default.
  std::optional<std::string> text(std::string_view id) const;
  // A repeatable option or a trailing argument: every value in order.
  std::vector<std::string> list(std::string_view id) const;
  bool flag(std::string_view id) const;
  // An unsigned option: its value, or none when absent without a default.
  std::optional<std::uint64_t> number(std::string_view id) const;

  // Used by the parser.
  void add(std::string_view id, std::string value) { values_[id].push_back(std::move(value)); }
  std::size_t occurrences(std::string_view id) const;
  void set_subcommand(std::unique_ptr<Matches> sub) { sub_ = std::move(sub); }

 private:
  const ArgSpec& spec(std::string_view id, std::string_view wanted) const;

  const CommandSpec* command_;
  std::map<std::string_view, std::vector<std::string>> values_;
  std::unique_ptr<Matches> sub_;
};

// How a parse ends the process instead of yielding matches: help and version (status 0, on
// standard output), the help shown for a missing subcommand and every usage error (status 2, on
// standard error).
struct ParseExit {
  int status;
  bool to_stdout;
  std::string text;
};

using ParseResult = std::variant<Matches, ParseExit>;

struct ParseSettings {
  std::string_view program = "velk";  // the name shown in usage lines
  bool style_stdout = false;          // help pages are styled (only for a terminal)
  bool style_stderr = false;          // error texts are styled (only for a terminal)
};

// Parses `words` (the program name already removed) against `root`.
ParseResult parse_command_line(const CommandSpec& root, std::span<const std::string> words,
                               const ParseSettings& settings);

// The text of a usage error of `root` as the parser reports its own: "error: " and the message,
// the usage of `root` and a pointer to --help.
std::string usage_error_text(const CommandSpec& root, std::string_view message,
                             const ParseSettings& settings);

// Reads a U64 value: decimal digits with an optional leading '+'. The error is the cause shown in
// the usage error.
std::variant<std::uint64_t, std::string_view> parse_u64(std::string_view text);

}  // namespace velk::cli
