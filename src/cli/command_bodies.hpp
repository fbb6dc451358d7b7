#pragma once
// The command bodies that the dispatcher reaches through a table rather than by name: the
// long-running and runtime-backed commands and the example writers of `init`. The dispatcher
// makes each command's checks first and hands the body plain values; a body prints its own
// output, does not end the process, and returns success or one error text.
//
// An entry whose body this build does not have returns the error "`velk <command>` is not
// built in this version".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_command.hpp"
#include "cli/console.hpp"
#include "config/project_config.hpp"
#include "config/validate.hpp"
#include "events/store/factory.hpp"

namespace velk::cli {

using OptionalText = std::optional<std::string>;
using Path = std::filesystem::path;

// Writes one project scaffold into the directory (which already holds agents/, pipelines/,
// tools/ and .velk/) under the project name, and prints what it wrote.
using InitWriter = std::function<CommandOutcome(const Path& dir, const std::string& name)>;

struct CommandBodies {
  // `run`: the whole command after the project directory is known, its project check included.
  std::function<CommandOutcome(const CliCommand::Run& run, const Path& project_dir)> run;
  // `serve`: the loaded project, the served pipeline (known to be in it), the project root, the
  // approval override and callback URL, the store poll interval, the runs in flight at most.
  std::function<CommandOutcome(config::Project project, const std::string& pipeline,
                               const Path& root, const OptionalText& approval,
                               const OptionalText& callback_url, std::uint64_t poll_interval_ms,
                               std::uint64_t max_runs)>
      serve;
  // `runs`: the pipeline filter, the limit, the raw flag, the project directory.
  std::function<CommandOutcome(const OptionalText& pipeline, std::uint64_t limit, bool raw,
                               const Path& project_dir)>
      runs;
  // `observe`: the project directory, the store (an existing SQLite file or a PostgreSQL URL),
  // the run to preselect.
  std::function<CommandOutcome(const Path& project_dir, const events::StoreBackend& store,
                               const OptionalText& run)>
      observe;
  // `resume`: the parent stream, the fork step, the dry-run flag, the approval override and
  // callback URL, the project directory. The body makes the project check itself.
  std::function<CommandOutcome(const std::string& stream, const std::string& from_step,
                               bool dry_run, const OptionalText& approval,
                               const OptionalText& callback_url, const Path& project_dir)>
      resume;
  // `mcp probe`: the server (name, command line with the program first, no working directory,
  // the --env map), the name, the command words, the two deadlines in whole seconds.
  std::function<CommandOutcome(const config::McpServerConfig& server, const std::string& name,
                               const std::vector<std::string>& command,
                               std::uint64_t init_timeout_secs, std::uint64_t call_timeout_secs)>
      mcp_probe;
  // `init --example research|mcp|telegram`.
  InitWriter init_research;
  InitWriter init_mcp;
  InitWriter init_telegram;
};

// The bodies of this build. Entries are filled in command_bodies.cpp as their bodies land.
const CommandBodies& command_bodies();

}  // namespace velk::cli
