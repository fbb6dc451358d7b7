#pragma once
// The example projects of `velk init --example`: research (two agents, a four-step pipeline with
// two parallel steps), mcp (one agent whose tools all come from an MCP server) and telegram (a
// chat bot for `velk serve` with a polling input, an HTTP reply and Telegram approvals).
//
// Each writer runs after agents/, pipelines/, tools/ and .velk/ exist, writes its files in a
// fixed order without ever replacing one that exists (it is kept and named on `console.err`),
// and prints its listing on success. The first failed write ends it with "cannot write {}: {}"
// (the full path); files written before stay and nothing is printed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.hpp"
#include "cli/init_command.hpp"

namespace velk::cli {

// The files of each example under the project name, in writing order.
std::vector<ScaffoldFile> research_example_files(std::string_view project_name);
std::vector<ScaffoldFile> mcp_example_files(std::string_view project_name);
std::vector<ScaffoldFile> telegram_example_files(std::string_view project_name);

// Also creates output/ and memory/.
CommandOutcome init_example_research(const std::filesystem::path& dir,
                                     const std::string& project_name, Console console = {});
// Also creates sandbox/ and its README.
CommandOutcome init_example_mcp(const std::filesystem::path& dir, const std::string& project_name,
                                Console console = {});
// Also adds ".env" and ".velk/" to .gitignore when no line of it holds them: the existing text is
// kept and only the missing lines are appended. A .gitignore that cannot be read is left alone
// and ends the command with "cannot write {}: {}".
CommandOutcome init_example_telegram(const std::filesystem::path& dir,
                                     const std::string& project_name, Console console = {});

// The text to append to a .gitignore holding `text` so that it lists ".env" and ".velk/": empty
// when both are there (a line counts after trimming and without its carriage return), else the
// missing entries, each on its own line, after a line feed when `text` lacks a final one.
std::string gitignore_additions(std::string_view text);

}  // namespace velk::cli
