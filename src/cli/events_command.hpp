#pragma once
// `velk events`: the stored events of all streams or of one, as coloured lines or JSON lines.

#include <filesystem>

#include "cli/cli_command.hpp"
#include "cli/console.hpp"

namespace velk::cli {

// Lists the events of the project store at `root` (resolve_store_path). Without --stream: the
// first --limit events of the whole log, then the --kind filter; with --stream: the whole
// stream, the first --limit events of the kind. Appends nothing and creates no file: a missing
// SQLite file is the error "no event store found at {}. ...". A reader that closes the output
// early ends the listing quietly with success.
CommandOutcome cmd_events(const CliCommand::Events& args, const std::filesystem::path& root,
                          Console console = {});

}  // namespace velk::cli
