/*
 * Turns a list of command-line words into either a Matches tree or a ParseExit, by walking a
 * static CommandSpec table. The same table also produces the usage lines, help pages and error
 * texts. Parser keeps one cursor over the words, and each nested level continues from it. level
 * sends a command with subcommands to command_level, which accepts only help, version and one
 * subcommand name before recursing. Every other command goes to argument_level, which fills
 * options, flags and positionals, then applies defaults and required checks. Matches stores raw
 * strings per argument id, and its typed readers re-check the spec on every access.
 */
#include "cli/arg_parser.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velk::cli {
namespace {

// These sequences are written only when the target stream is styled, and kReset always closes
// them.
constexpr std::string_view kHeadingOn = "\x1b[1m\x1b[4m";
constexpr std::string_view kErrorOn = "\x1b[1m\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
// The help subcommand's single argument is optional, so its own usage line ends in "[COMMAND]...".
constexpr ArgSpec kHelpArgs[] = {
    {.id = "subcommand",
     .kind = ArgKind::Trailing,
     .value_name = "COMMAND",
     .help = "Print help for the subcommand(s)"},
};
// The `help` subcommand every command with subcommands has; only its own help page uses it.
constexpr CommandSpec kHelpCommand = {
    .name = "help", .about = kHelpAbout, .args = kHelpArgs, .arg_count = std::size(kHelpArgs)};

// Unstyled output returns the text unchanged, so piped help and errors carry no escape sequences.
std::string heading(std::string_view text, bool styled) {
  if (!styled) return std::string(text);
  return fmt::format("{}{}{}", kHeadingOn, text, kReset);
}

bool is_option(const ArgSpec& arg) {
  return arg.kind == ArgKind::Option || arg.kind == ArgKind::Flag;
}

// How an argument is named in usage lines and messages.
std::string display(const ArgSpec& arg) {
  // With value_name FILE, a required positional shows "<FILE>" and an optional one "[FILE]". An
  // option with only short name 'o' shows "-o <FILE>", and with long name "out" it shows "--out
  // <FILE>".
  switch (arg.kind) {
    case ArgKind::Positional:
      return arg.required ? fmt::format("<{}>", arg.value_name)
                          : fmt::format("[{}]", arg.value_name);
    case ArgKind::Trailing:
      return arg.required ? fmt::format("<{}>...", arg.value_name)
                          : fmt::format("[{}]...", arg.value_name);
    case ArgKind::Option:
      if (arg.long_name.empty()) return fmt::format("-{} <{}>", arg.short_name, arg.value_name);
      return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
    case ArgKind::Flag:
      if (arg.long_name.empty()) return fmt::format("-{}", arg.short_name);
      return fmt::format("--{}", arg.long_name);
  }
  // This is reached only when kind holds a value outside the four enumerators.
  return {};
}

// The order is: the path, then "[OPTIONS]" if any option or flag is optional, then each required
// option, then every positional in table order. For example, a command with one optional flag and
// a required positional FILE gives "velk x [OPTIONS] <FILE>". A command with subcommands stops at
// "<COMMAND>" and lists none of its arguments.
std::string usage_line(const CommandSpec& command, std::string_view path) {
  std::string line(path);
  if (command.subcommand_count > 0) return line + " <COMMAND>";
  bool optional_options = std::ranges::any_of(
      command.arg_list(), [](const ArgSpec& arg) { return is_option(arg) && !arg.required; });
  if (optional_options) line += " [OPTIONS]";
  for (const ArgSpec& arg : command.arg_list()) {
    if (is_option(arg) && arg.required) line += " " + display(arg);
  }
  for (const ArgSpec& arg : command.arg_list()) {
    if (!is_option(arg)) line += " " + display(arg);
  }
  return line;
}

// The sections are Commands (only with subcommands), Arguments (only if any) and Options (always
// present, ending with -h/--help and, with a version, -V/--version). long_form picks long_about
// over about. Each row's left column is padded to the widest left entry of any section.
std::string help_page(const CommandSpec& command, std::string_view path, bool long_form,
                      bool styled) {
  struct Row {
    std::string left;
    std::string right;
  };
  struct Section {
    std::string_view title;
    std::vector<Row> rows;
  };
  std::vector<Section> sections;

  if (command.subcommand_count > 0) {
    Section commands{"Commands:", {}};
    for (const CommandSpec& sub : command.subcommand_list()) {
      commands.rows.push_back({std::string(sub.name), std::string(sub.about)});
    }
    // The help row is appended after the table's subcommands because help is not a table entry;
    // command_level recognises the word itself.
    commands.rows.push_back({"help", std::string(kHelpAbout)});
    sections.push_back(std::move(commands));
  }
  Section arguments{"Arguments:", {}};
  Section options{"Options:", {}};
  for (const ArgSpec& arg : command.arg_list()) {
    std::string right(arg.help);
    // Defaults and choices are appended to the help text, e.g. "Output format [default: json]
    // [possible values: json, text]".
    if (!arg.default_value.empty()) right += fmt::format(" [default: {}]", arg.default_value);
    if (!arg.choices.empty())
      right += fmt::format(" [possible values: {}]", fmt::join(arg.choices, ", "));
    if (!is_option(arg)) {
      arguments.rows.push_back({display(arg), std::move(right)});
      continue;
    }
    // Four spaces stand in for a missing "-x, " so that every "--" starts in the same column.
    std::string left = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : "    ";
    left += fmt::format("--{}", arg.long_name);
    if (arg.kind == ArgKind::Option) left += fmt::format(" <{}>", arg.value_name);
    options.rows.push_back({std::move(left), std::move(right)});
  }
  std::string help_text = "Print help";
  if (!command.long_about.empty()) {
    // The hint points to the other form only when long_about exists; otherwise -h and --help print
    // the same page.
    help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  options.rows.push_back({"-h, --help", std::move(help_text)});
  if (!command.version.empty()) options.rows.push_back({"-V, --version", "Print version"});
  if (!arguments.rows.empty()) sections.push_back(std::move(arguments));
  sections.push_back(std::move(options));

  // The width is computed over all sections so the right-hand texts line up across the whole page.
  // For example, left entries "-h, --help" (10 characters) and "    --dir <DIR>" (15 characters)
  // give width 15, so "-h, --help" gets 5 spaces of padding.
  std::size_t width = 0;
  for (const Section& section : sections) {
    for (const Row& row : section.rows) width = std::max(width, row.left.size());
  }

  std::string_view about =
      long_form && !command.long_about.empty() ? command.long_about : command.about;
  std::string page =
      fmt::format("{}\n\n{} {}\n", about, heading("Usage:", styled), usage_line(command, path));
  for (const Section& section : sections) {
    page += fmt::format("\n{}\n", heading(section.title, styled));
    for (const Row& row : section.rows) {
      // Each row is two spaces, the left text padded to width, two more spaces, then the
      // description.
      page += fmt::format("  {:<{}}  {}\n", row.left, width, row.right);
    }
  }
  return page;
}

std::string error_text(const CommandSpec& command, std::string_view path, std::string_view message,
                       bool styled) {
  // Only the "error:" word is styled; the message and usage line follow plain.
  std::string prefix = styled ? fmt::format("{}error:{}", kErrorOn, kReset) : "error:";
  return fmt::format("{} {}\n\n{} {}\n\nFor more information, try '--help'.\n", prefix, message,
                     heading("Usage:", styled), usage_line(command, path));
}

// A word that reads as an option, so that it is never taken as an option's value.
bool looks_like_option(std::string_view word) {
  // A lone "-" is not option-shaped, so it can be a value or a positional. "-5" is option-shaped,
  // so next_value will not take it as a value.
  return word.size() > 1 && word[0] == '-';
}

// The parser holds only a view of the words and a reference to the settings, so both must outlive
// it. pos_ is the single cursor that every level advances, which means a subcommand's level starts
// exactly where its parent stopped.
class Parser {
 public:
  Parser(std::span<const std::string> words, const ParseSettings& settings)
      : words_(words), settings_(settings) {}

  // The choice depends only on whether the command has subcommands, matching the table rule that
  // such commands have no positionals.
  std::variant<std::unique_ptr<Matches>, ParseExit> level(const CommandSpec& command,
                                                          const std::string& path) {
    if (command.subcommand_count > 0) return command_level(command, path);
    return argument_level(command, path);
  }

 private:
  // help and version exit with status 0 on standard output, styled by style_stdout. error exits
  // with status 2 on standard error, styled by style_stderr.
  ParseExit help(const CommandSpec& command, std::string_view path, bool long_form) const {
    return {0, true, help_page(command, path, long_form, settings_.style_stdout)};
  }
  ParseExit error(const CommandSpec& command, std::string_view path,
                  std::string_view message) const {
    return {2, false, error_text(command, path, message, settings_.style_stderr)};
  }
  static ParseExit version(const CommandSpec& command) {
    return {0, true, fmt::format("{} {}\n", command.name, command.version)};
  }

  // A command that holds subcommands: options of its own are only help and version.
  std::variant<std::unique_ptr<Matches>, ParseExit> command_level(const CommandSpec& command,
                                                                  const std::string& path) {
    // The parent's Matches is made first so the subcommand's Matches can be attached to it before
    // returning.
    auto matches = std::make_unique<Matches>(command);
    // With no words at all, the short help page itself is the exit, using status 2, standard error
    // and stderr styling.
    if (pos_ == words_.size() && command.subcommand_required) {
      return ParseExit{2, false, help_page(command, path, false, settings_.style_stderr)};
    }
    // After "--", option-shaped words such as "-x" are looked up as subcommand names instead.
    bool options_done = false;
    while (pos_ < words_.size()) {
      const std::string& word = words_[pos_];
      if (!options_done) {
        if (word == "--") {
          options_done = true;
          ++pos_;
          continue;
        }
        // "-h" gives the short page and "--help" the long one.
        if (word == "-h" || word == "--help") return help(command, path, word == "--help");
        if (!command.version.empty() && (word == "-V" || word == "--version")) {
          return version(command);
        }
        // Any other option-shaped word before the subcommand is rejected, because this level has
        // no options of its own.
        if (looks_like_option(word)) {
          return error(command, path, fmt::format("unexpected argument '{}' found", word));
        }
      }
      // The cursor moves past the name before recursing, so the inner level begins at the
      // following word.
      ++pos_;
      // The word "help" is checked before the table lookup, so the help subcommand works without a
      // table entry.
      if (word == "help") return help_subcommand(command, path);
      auto sub = std::ranges::find(command.subcommand_list(), word, &CommandSpec::name);
      if (sub == command.subcommand_list().end()) {
        return error(command, path, fmt::format("unrecognized subcommand '{}'", word));
      }
      // The path grows by the subcommand name, e.g. "velk" becomes "velk mcp", so inner usage
      // lines and errors show the full path.
      auto inner = level(*sub, fmt::format("{} {}", path, sub->name));
      if (auto* exit = std::get_if<ParseExit>(&inner)) return std::move(*exit);
      matches->set_subcommand(std::move(std::get<std::unique_ptr<Matches>>(inner)));
      return matches;
    }
    // This point is reached only when every remaining word was "--", e.g. "velk --" when a
    // subcommand is required.
    if (command.subcommand_required) {
      return error(command, path,
                   fmt::format("'{}' requires a subcommand but one was not provided", path));
    }
    return matches;
  }

  // `help [COMMAND]...`: the long help page of the named (sub)command.
  ParseExit help_subcommand(const CommandSpec& root, const std::string& root_path) {
    const CommandSpec* current = &root;
    std::string path = root_path;
    for (; pos_ < words_.size(); ++pos_) {
      const std::string& word = words_[pos_];
      if (word == "-h" || word == "--help" || word == "help") {
        return help(kHelpCommand, fmt::format("{} help", path), true);
      }
      auto subs = current->subcommand_list();
      auto sub = std::ranges::find(subs, word, &CommandSpec::name);
      if (sub == subs.end()) {
        return error(root, root_path, fmt::format("unrecognized subcommand '{}'", word));
      }
      current = &*sub;
      path += fmt::format(" {}", sub->name);
    }
    return help(*current, path, true);
  }

  // Entries with an empty long name are skipped, so an empty name from a word like "--=x" never
  // matches.
  const ArgSpec* find_long(const CommandSpec& command, std::string_view name) const {
    for (const ArgSpec& arg : command.arg_list()) {
      if (is_option(arg) && !arg.long_name.empty() && arg.long_name == name) return &arg;
    }
    return nullptr;
  }
  const ArgSpec* find_short(const CommandSpec& command, char name) const {
    for (const ArgSpec& arg : command.arg_list()) {
      if (is_option(arg) && arg.short_name == name) return &arg;
    }
    return nullptr;
  }

  // Stores one value (or one flag occurrence); the message of a usage error, or empty.
  std::string store(Matches& matches, const ArgSpec& arg, std::string value) const {
    if (matches.occurrences(arg.id) > 0 && !arg.repeatable) {
      return fmt::format("the argument '{}' cannot be used multiple times", display(arg));
    }
    if (arg.type == ValueType::Path && value.empty()) {
      return fmt::format("invalid value '' for '{}': a path cannot be empty", display(arg));
    }
    if (arg.type == ValueType::U64) {
      auto number = parse_u64(value);
      if (auto* cause = std::get_if<std::string_view>(&number)) {
        return fmt::format("invalid value '{}' for '{}': {}", value, display(arg), *cause);
      }
    }
    if (!arg.choices.empty() &&
        std::find(arg.choices.begin(), arg.choices.end(), value) == arg.choices.end()) {
      return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                         display(arg), fmt::join(arg.choices, ", "));
    }
    matches.add(arg.id, std::move(value));
    return {};
  }

  // The value of an option whose word held none: the next word, unless it reads as an option.
  std::optional<std::string> next_value() {
    // The cursor is moved onto the consumed value, so the caller's loop increment steps past it.
    // For "--out -x", "-x" is refused as a value and the option reports a missing value.
    if (pos_ + 1 >= words_.size() || looks_like_option(words_[pos_ + 1])) return std::nullopt;
    ++pos_;
    return words_[pos_];
  }

  // What the argument level of one command has read so far.
  struct Level {
    const CommandSpec& command;
    const std::string& path;
    std::unique_ptr<Matches> matches;
    std::vector<const ArgSpec*> positionals;
    std::size_t next_positional = 0;
    const ArgSpec* trailing = nullptr;  // set once the trailing argument has begun
    bool options_done = false;

    // An unknown option-shaped word starts the trailing argument once it is the next to fill.
    bool trailing_is_next() const {
      return next_positional < positionals.size() &&
             positionals[next_positional]->kind == ArgKind::Trailing;
    }
    // After this, argument_level adds every later word to the trailing argument unchanged,
    // including "--" and "-h".
    void start_trailing(const std::string& word) {
      trailing = positionals[next_positional];
      matches->add(trailing->id, word);
    }
  };

  std::variant<std::unique_ptr<Matches>, ParseExit> argument_level(const CommandSpec& command,
                                                                   const std::string& path) {
    Level level{.command = command,
                .path = path,
                .matches = std::make_unique<Matches>(command),
                .positionals = {}};
    // Positional words are assigned in the table order gathered here.
    for (const ArgSpec& arg : command.arg_list()) {
      if (!is_option(arg)) level.positionals.push_back(&arg);
    }
    for (; pos_ < words_.size(); ++pos_) {
      const std::string& word = words_[pos_];
      std::optional<ParseExit> exit;
      // Once the trailing argument has begun, no word is interpreted any more.
      if (level.trailing != nullptr) {
        level.matches->add(level.trailing->id, word);
      } else if (!level.options_done && word == "--") {
        level.options_done = true;
      } else if (!level.options_done && word.size() > 2 && word.starts_with("--")) {
        exit = long_option(level, word);
      } else if (!level.options_done && looks_like_option(word)) {
        exit = short_options(level, word);
      } else {
        // After "--", every word, option-shaped or not, is treated as a positional.
        exit = positional(level, word);
      }
      // The first help, version or error ends the whole parse; any words left unread are ignored.
      if (exit) return std::move(*exit);
    }
    return finish_level(level);
  }

  ParseExit missing_value(const Level& level, const ArgSpec& arg) const {
    return error(level.command, level.path,
                 fmt::format("a value is required for '{}' but none was supplied", display(arg)));
  }

  // `--name`, `--name=value` or `--name value`; an exit ends the level.
  std::optional<ParseExit> long_option(Level& level, const std::string& word) {
    // For "--limit=5", body is "limit=5", equals is 5, name is "limit" and the value is "5". Help
    // and version are matched against the whole body, so "--help=x" is instead looked up in the
    // table as "help".
    const CommandSpec& command = level.command;
    std::string_view body = std::string_view(word).substr(2);
    std::size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    if (body == "help") return help(command, level.path, true);
    if (!command.version.empty() && body == "version") return version(command);
    const ArgSpec* arg = find_long(command, name);
    if (arg == nullptr) {
      // An unknown long option becomes the first trailing value when the trailing argument is next
      // to fill, so words meant for a wrapped command pass through.
      if (level.trailing_is_next()) {
        level.start_trailing(word);
        return std::nullopt;
      }
      return error(command, level.path, fmt::format("unexpected argument '{}' found", word));
    }
    std::optional<std::string> value;
    if (equals != std::string_view::npos) value = std::string(body.substr(equals + 1));
    // A flag accepts no "=value" and is stored as "true".
    if (arg->kind == ArgKind::Flag) {
      if (value) {
        return error(command, level.path,
                     fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 *value, display(*arg)));
      }
      value = "true";
    } else if (!value) {
      value = next_value();
      if (!value) return missing_value(level, *arg);
    }
    std::string problem = store(*level.matches, *arg, std::move(*value));
    if (!problem.empty()) return error(command, level.path, problem);
    return std::nullopt;
  }

  // A cluster of short names: flags, then at most one option taking the rest or the next word as
  // its value.
  std::optional<ParseExit> short_options(Level& level, const std::string& word) {
    // The cluster is read letter by letter from index 1. For example, if r is a flag and l an
    // option, "-rl5" stores r and gives l the value "5". "-l=5" also gives "5", and "-l" alone
    // takes the next word. "-l=" gives an empty value, because a character followed l, and store
    // then judges that empty value.
    const CommandSpec& command = level.command;
    for (std::size_t i = 1; i < word.size(); ++i) {
      char name = word[i];
      // 'h' and 'V' are checked before the table, so either ends the parse at that letter. Flags
      // stored earlier in the same cluster are then discarded along with the Matches.
      if (name == 'h') return help(command, level.path, false);
      if (name == 'V' && !command.version.empty()) return version(command);
      const ArgSpec* arg = find_short(command, name);
      if (arg == nullptr) {
        // The whole word starts the trailing argument only if its first letter is unknown; an
        // unknown later letter is always an error.
        if (i == 1 && level.trailing_is_next()) {
          level.start_trailing(word);
          return std::nullopt;
        }
        return error(command, level.path, fmt::format("unexpected argument '-{}' found", name));
      }
      if (arg->kind == ArgKind::Flag) {
        std::string problem = store(*level.matches, *arg, "true");
        if (!problem.empty()) return error(command, level.path, problem);
        continue;
      }
      std::string_view rest = std::string_view(word).substr(i + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      std::optional<std::string> value;
      if (!rest.empty() || i + 1 < word.size()) {
        value = std::string(rest);
      } else {
        value = next_value();
        if (!value) return missing_value(level, *arg);
      }
      std::string problem = store(*level.matches, *arg, std::move(*value));
      if (!problem.empty()) return error(command, level.path, problem);
      // An option consumes the rest of the cluster, so no letter after it is read as a name.
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<ParseExit> positional(Level& level, const std::string& word) {
    if (level.next_positional >= level.positionals.size()) {
      return error(level.command, level.path, fmt::format("unexpected argument '{}' found", word));
    }
    const ArgSpec* arg = level.positionals[level.next_positional];
    // A trailing argument stays current, so argument_level routes every following word to it.
    if (arg->kind == ArgKind::Trailing) {
      level.trailing = arg;
    } else {
      ++level.next_positional;
    }
    level.matches->add(arg->id, word);
    return std::nullopt;
  }

  // Defaults for what was not given, then the check that every required argument was.
  std::variant<std::unique_ptr<Matches>, ParseExit> finish_level(Level& level) const {
    std::vector<std::string> missing;
    for (const ArgSpec& arg : level.command.arg_list()) {
      if (level.matches->occurrences(arg.id) > 0) continue;
      if (!arg.default_value.empty()) {
        if (!store(*level.matches, arg, std::string(arg.default_value)).empty()) {
          throw std::logic_error(fmt::format("the default of `{}` does not parse", arg.id));
        }
      } else if (arg.required) {
        missing.push_back(display(arg));
      }
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const std::string& name : missing) message += "\n  " + name;
      return error(level.command, level.path, message);
    }
    // The Matches is moved out, leaving level.matches null.
    return std::move(level.matches);
  }

  std::span<const std::string> words_;
  const ParseSettings& settings_;
  // This is the shared position in words_, advanced by every level and by next_value.
  std::size_t pos_ = 0;
};

}  // namespace

// "+42" gives 42. "", "+" and "-5" are refused. Before each step the code checks value > (max -
// digit) / 10. For "18446744073709551615" the last step has value 1844674407370955161 and digit 5,
// with limit 1844674407370955161, so it passes and reaches max. A final digit 6 lowers the limit
// to 1844674407370955160 and is refused.
std::variant<std::uint64_t, std::string_view> parse_u64(std::string_view text) {
  if (text.empty()) return std::string_view("cannot parse a number from an empty value");
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string_view("invalid digit found in the value");
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::string_view("number too large for 64 bits");
    value = value * 10 + digit;
  }
  return value;
}

// The id is found by linear search over the command's own arguments; an undefined id throws
// std::logic_error, naming what the caller wanted.
const ArgSpec& Matches::spec(std::string_view id, std::string_view wanted) const {
  for (const ArgSpec& arg : command_->arg_list()) {
    if (arg.id == id) return arg;
  }
  throw std::logic_error(fmt::format("Mismatch between definition and access of `{}`. {}", id,
                                     fmt::format("`{}` is not defined; wanted {}", id, wanted)));
}

namespace {
[[noreturn]] void mismatch(std::string_view id, std::string_view wanted) {
  throw std::logic_error(fmt::format(
      "Mismatch between definition and access of `{}`. Could not read it as {}", id, wanted));
}
}  // namespace

// This counts the stored values, including a default stored by finish_level; an absent id counts
// zero.
std::size_t Matches::occurrences(std::string_view id) const {
  auto found = values_.find(id);
  return found == values_.end() ? 0 : found->second.size();
}

// Only a single-valued, non-number, non-flag argument can be read as text. Since such an argument
// stores at most one value, front is that value, or its default.
std::optional<std::string> Matches::text(std::string_view id) const {
  const ArgSpec& arg = spec(id, "a single text");
  if (arg.kind == ArgKind::Flag || arg.kind == ArgKind::Trailing || arg.repeatable ||
      arg.type == ValueType::U64) {
    mismatch(id, "a single text");
  }
  auto found = values_.find(id);
  if (found == values_.end()) return std::nullopt;
  return found->second.front();
}

// An absent argument yields an empty list; otherwise the stored values are returned in
// command-line order.
std::vector<std::string> Matches::list(std::string_view id) const {
  const ArgSpec& arg = spec(id, "a list of texts");
  if (arg.kind != ArgKind::Trailing && !arg.repeatable) mismatch(id, "a list of texts");
  auto found = values_.find(id);
  if (found == values_.end()) return {};
  return found->second;
}

// Presence is all that counts; the stored "true" text is not inspected.
bool Matches::flag(std::string_view id) const {
  if (spec(id, "a flag").kind != ArgKind::Flag) mismatch(id, "a flag");
  return occurrences(id) > 0;
}

// The stored text is parsed again here, so the number comes from the same rules store checked.
std::optional<std::uint64_t> Matches::number(std::string_view id) const {
  const ArgSpec& arg = spec(id, "an unsigned number");
  if (arg.type != ValueType::U64 || arg.repeatable) mismatch(id, "an unsigned number");
  auto found = values_.find(id);
  if (found == values_.end()) return std::nullopt;
  auto value = parse_u64(found->second.front());
  if (!std::holds_alternative<std::uint64_t>(value)) mismatch(id, "an unsigned number");
  return std::get<std::uint64_t>(value);
}

// The root path starts as the program name. On success, the root Matches, with its chain of
// subcommand Matches, is moved out of the unique_ptr into the result.
ParseResult parse_command_line(const CommandSpec& root, std::span<const std::string> words,
                               const ParseSettings& settings) {
  Parser parser(words, settings);
  auto result = parser.level(root, std::string(settings.program));
  if (auto* exit = std::get_if<ParseExit>(&result)) return std::move(*exit);
  return std::move(*std::get<std::unique_ptr<Matches>>(result));
}

// The usage line is always the root's, e.g. "velk <COMMAND>" when the root has subcommands,
// whatever subcommand the message concerns.
std::string usage_error_text(const CommandSpec& root, std::string_view message,
                             const ParseSettings& settings) {
  return error_text(root, settings.program, message, settings.style_stderr);
}

}  // namespace velk::cli
