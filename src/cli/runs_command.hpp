#pragma once
// `velk runs`: the pipeline runs recorded in a project's store, newest first, as a coloured
// table or as one JSON object per line.

#include <cstdint>
#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/console.hpp"
#include "cli/runs_data.hpp"

namespace velk::cli {

// Finds the store of `project_dir` (resolve_store_path; its error unchanged), refuses a missing
// SQLite file ("no event store found at {}. Run a pipeline first or check --dir."), opens it
// ("failed to open event store: {}"), builds the summaries and prints the first `limit` of
// them. Reads only. A reader that closes the output early ends the listing with success.
CommandOutcome cmd_runs(const std::optional<std::string>& pipeline, std::uint64_t limit, bool raw,
                        const std::filesystem::path& project_dir, Console console = {});

// The run as one compact JSON object with its keys in byte order, without a line feed.
std::string run_json_line(const RunSummary& run);

// The table of `shown` under its title line; `total` counts the runs after the filter. Under a
// failed run, one line per step of `unfinished` (by index into `shown`) naming it with the run's
// error.
std::string runs_table(const std::vector<RunSummary>& shown, std::size_t total,
                       const std::optional<std::string>& pipeline,
                       const std::map<std::size_t, std::vector<std::string>>& unfinished = {});

// `text` when it fits in `max` bytes, else (max - 1) / 2 bytes of its head, "…" and the rest of
// max - 1 bytes from its tail, both cut on character boundaries: for ASCII, max characters.
std::string truncate_middle(std::string_view text, std::size_t max);

}  // namespace velk::cli
