#pragma once
// `velk verify`: checks the hash chain of one stream or of every stream of the project store.

#include <filesystem>

#include "cli/cli_command.hpp"
#include "cli/console.hpp"

namespace velk::cli {

// Verifies the store that `velk events` reads (resolve_store_path: the project's `store`
// setting, the default file when there is no project.yml), so the trail that is reported intact
// is the one the project really writes. Prints one line per stream; a broken chain fails the
// command after every stream has been checked. Appends nothing and creates no file.
CommandOutcome cmd_verify(const CliCommand::Verify& args, const std::filesystem::path& root,
                          Console console = {});

}  // namespace velk::cli
