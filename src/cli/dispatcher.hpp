#pragma once
// Carries one parsed command from its start to its end: loads the `.env` files, settles the
// project directory, makes the command's checks, runs its body on the calling thread and turns
// the outcome into the end of the command.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_command.hpp"
#include "cli/command_bodies.hpp"
#include "cli/console.hpp"
#include "config/validate.hpp"

namespace velk::cli {

// The --dir path exactly as written, else the current directory ("cannot determine current
// directory: {}").
std::expected<std::filesystem::path, std::string> resolve_project_dir(const CliCommand::Path& dir);

// The project of a command that needs one: "no project.yml found in {}. Run `velk init`
// first." when nothing exists at project.yml, "failed to load project: {}" when it does not load.
std::expected<config::Project, std::string> require_project(const std::filesystem::path& dir);

// The --env values of `mcp probe` as a map, split at the first "=", nothing trimmed, a later
// value for a name replacing the earlier one.
std::expected<std::map<std::string, std::string>, std::string> probe_env_map(
    const std::vector<std::string>& values);

// Loads the `.env` files and runs the command; returns its outcome and ends nothing. Writes the
// bodies' output to `console` and nothing of its own.
CommandOutcome run_command(const CliCommand& command, const CommandBodies& bodies,
                           Console console = {});

// What the command line prints for a failed command's `error` and the status it ends with: a
// usage error (2, with the pointer to --help), an interrupted command (130), any other (1). The
// text goes through error_line, so what a model service, an MCP server or a caller put in the
// error is escaped.
struct ErrorReport {
  util::TerminalText text;
  int status = 1;
};
ErrorReport error_report(std::string_view error);

// run_command with this build's bodies and the process's streams. Returns only when the command
// succeeded; otherwise writes error_report's text on standard error and ends the process with
// its status.
void dispatch_command(CliCommand command);

}  // namespace velk::cli
