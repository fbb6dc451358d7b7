#include "cli/entry.hpp"

#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include "cli/command_tree.hpp"
#include "cli/console.hpp"
#include "cli/dispatcher.hpp"

namespace velk::cli {

std::variant<CliCommand, ParseExit> parse_cli(std::span<const std::string> args,
                                              ParseSettings settings) {
  std::string program = "velk";
  std::span<const std::string> words = args;
  if (!args.empty()) {
    std::string last = std::filesystem::path(args.front()).filename().string();
    if (!last.empty()) program = std::move(last);
    words = args.subspan(1);
  }
  settings.program = program;
  const CommandSpec& root = velk_command();
  ParseResult parsed = parse_command_line(root, words, settings);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  auto command = CliCommand::extract(std::get<Matches>(parsed));
  if (!command) return ParseExit{2, false, usage_error_text(root, command.error(), settings)};
  return std::move(*command);
}

void run_cli(std::span<const std::string> args) {
  ParseSettings settings;
  settings.style_stdout = ::isatty(STDOUT_FILENO) == 1;
  settings.style_stderr = ::isatty(STDERR_FILENO) == 1;
  auto parsed = parse_cli(args, settings);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    // A closed pipe does not change the status. The parser's help and usage texts are its own,
    // styled by it, with the words of this command line as the person typed them.
    put(exit->to_stdout ? stdout : stderr, util::TerminalText::vouched(std::move(exit->text)));
    end_process(exit->status);
  }
  dispatch_command(std::move(std::get<CliCommand>(parsed)));
}

}  // namespace velk::cli
