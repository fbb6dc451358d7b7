#pragma once
// The front door of the command line: the argument list becomes one CliCommand, or an exit with
// help, the version or a usage error.

#include <span>
#include <string>
#include <variant>

#include "cli/arg_parser.hpp"
#include "cli/cli_command.hpp"

namespace velk::cli {

// Parses a whole argument list (its first element the program name, whose last path component
// is shown in usage lines; "velk" for an empty list) into the command, or the exit that ends
// the process instead. Pure: reads no file and no environment. `settings.program` is ignored.
std::variant<CliCommand, ParseExit> parse_cli(std::span<const std::string> args,
                                              ParseSettings settings = {});

// Parses `args` and dispatches the command. Returns only when the command succeeded; help,
// version and usage errors end the process here (status 0 or 2) before any file is read, and a
// failed command ends it in the dispatcher (status 1). Runs on the calling thread and starts no
// thread; entered without the host interpreter's lock.
void run_cli(std::span<const std::string> args);

}  // namespace velk::cli
