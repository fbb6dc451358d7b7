#pragma once
// `velk pipelines`: a summary of every pipeline file of a project's pipelines/ directory, and a
// check of the whole project.

#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.hpp"

namespace velk::cli {

// The entries of `directory` whose final component's extension is exactly "yml" or "yaml",
// whatever kind of entry they are, in listing order. Entries that cannot be read are dropped.
// None when the directory cannot be listed (the error's text).
std::expected<std::vector<std::filesystem::path>, std::string> yaml_files_in_dir(
    const std::filesystem::path& directory);

// Lists <dir>/pipelines/*.yml|yaml in byte order of their names, each expanded with the
// project's variables; a file that does not load gets a skip line on the error stream and the
// listing goes on. Then the whole project is checked as a run loads it: every problem found (a
// file that does not load, a failed reference, a step-task placeholder no run fills, a fault of
// the model section's own text, no project.yml) is named on the error stream, once, after the
// listing and the warnings, and the command fails ("the project has N problems").
CommandOutcome cmd_pipelines(const std::filesystem::path& dir, Console console = {});

}  // namespace velk::cli
