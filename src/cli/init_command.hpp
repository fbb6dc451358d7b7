#pragma once
// `velk init`: scaffolds a project in the current directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_bodies.hpp"
#include "cli/console.hpp"

namespace velk::cli {

// The example names, in the order of the error message.
inline constexpr std::string_view init_examples[] = {"research", "mcp", "telegram"};

// Refuses an unknown example first, then takes the current directory and the project name
// (--name, else the directory's last component when it is valid UTF-8, else "my-project"),
// refuses a directory that holds project.yml, creates agents/, pipelines/, tools/ and .velk/
// and hands over to the writer: the default project, or the example's writer from `bodies`.
CommandOutcome cmd_init(const std::optional<std::string>& name,
                        const std::optional<std::string>& example, const CommandBodies& bodies,
                        Console console = {});

// Creates <dir>/<name> with any missing parents unless something exists there already (of any
// kind). The error: "cannot create {}/: {}".
CommandOutcome init_create_dir(const std::filesystem::path& dir, std::string_view name);

// Opens `target` with `flags` (a file it creates gets mode 0644) and writes the whole of `text`
// into it; 0, or the errno of the first failure.
int write_file_text(const std::filesystem::path& target, int flags, std::string_view text);

// The body of a YAML double-quoted scalar holding `text` exactly: quotes, backslashes and
// control characters are escaped, and so is "$", so that no placeholder is ever expanded in it.
std::string yaml_quoted(std::string_view text);

// One scaffold file: its path under the project directory, its text and its line in the listing.
struct ScaffoldFile {
  std::string path;
  std::string text;
};

// Writes each file that does not exist yet, in order, creating it exclusively: a file already
// there (of any kind) is kept and named on `console.err`. The first failed write ends it with
// "cannot write {}: {}" (the full path); files written before stay.
CommandOutcome write_scaffold(const std::filesystem::path& dir,
                              const std::vector<ScaffoldFile>& files, Console console);

// The default project's five files under the project name, in writing order.
std::vector<ScaffoldFile> default_project_files(std::string_view project_name);

// Writes the default project and prints what was created and the next step.
CommandOutcome init_default_project(const std::filesystem::path& dir,
                                    const std::string& project_name, Console console = {});

}  // namespace velk::cli
