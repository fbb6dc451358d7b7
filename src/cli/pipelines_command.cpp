/*
 * Lists a project's pipelines. It collects the .yml and .yaml files under pipelines/, checks the
 * whole project as a run would, prints a block for each pipeline that loads and a skip line for
 * each that does not, then prints the warnings and each remaining problem once. Blocks go to
 * console.out; skip lines, warnings and errors go to console.err. The command succeeds only when
 * no problem was counted; otherwise its error text gives the count.
 */
#include "cli/pipelines_command.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "assembly/tool_assembly.hpp"
#include "cli/store_location.hpp"
#include "config/validate.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {
namespace {

// Accepts names ending in .yml or .yaml, compared case-sensitively. A leading dot is not taken as
// an extension, so '.yml' alone is rejected, while 'a.b.yaml' is accepted.
bool has_yaml_extension(const std::filesystem::path& name) {
  std::string text = name.filename().string();
  if (text == "..") return false;
  std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view extension = std::string_view(text).substr(dot + 1);
  return extension == "yml" || extension == "yaml";
}

// The names, each escaped, joined with ", ".
util::TerminalText join(const std::vector<std::string>& items) {
  util::TerminalText text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += util::TerminalText::line(item);
  }
  return text;
}

// Every text of a pipeline file is the file author's and is shown escaped; a description keeps
// its line breaks.
util::TerminalText pipeline_block(const config::PipelineConfig& pipeline) {
  using util::TerminalText;
  // Each line of the block ends with a newline; cmd_pipelines appends one more to separate
  // pipelines.
  TerminalText block =
      TerminalText::format("{}{}{}\n", kBold, TerminalText::line(pipeline.name), kReset);
  if (pipeline.description) {
    block += TerminalText::format("  {}description{}: {}\n", kDim, kReset,
                                  TerminalText::lines(*pipeline.description));
  }
  std::vector<std::string> inputs;
  for (const auto& input : pipeline.inputs) inputs.push_back(input.name);
  block += TerminalText::format("  {}inputs{}: [{}]\n", kDim, kReset,
                                inputs.empty() ? TerminalText("none") : join(inputs));
  block += TerminalText::format("  {}steps{}: {}\n", kDim, kReset, pipeline.steps.size());
  for (const auto& step : pipeline.steps) {
    const TerminalText suffix = step.depends_on.empty()
                                    ? TerminalText()
                                    : TerminalText::format(" ← [{}]", join(step.depends_on));
    // Arguments 0 and 1 are the dim and reset codes, reused around the bullet and the
    // parenthesised agent; argument 4 is the dependency suffix, empty for a step without
    // depends_on.
    block +=
        TerminalText::format("    {0}·{1} {2} {0}({3}){1}{4}\n", kDim, kReset,
                             TerminalText::line(step.id), TerminalText::line(step.agent), suffix);
  }
  if (pipeline.output) {
    block += TerminalText::format("  {}output{}: {}\n", kDim, kReset,
                                  TerminalText::line(pipeline.output->step));
  }
  return block;
}

// The agents' tools the loader left to the Python tool files, checked against the tools those
// files give when run as a run runs them (a file that fails is warned about by the discovery and
// gives none). Without the interpreter's discovery the names are not known: nothing is said.
std::vector<config::ConfigError> check_python_tool_names(const std::filesystem::path& dir,
                                                         const config::ProjectCheck& check) {
  // Nothing is checked when there are no open tool references, or when no interpreter discovery is
  // installed.
  if (!check.open_tools || check.open_tools->references.empty()) return {};
  const assembly::PythonToolDiscovery discovery = assembly::installed_python_tool_discovery();
  if (!discovery) return {};
  std::vector<std::string> names;
  for (const assembly::DiscoveredPythonTool& tool : discovery(dir)) names.push_back(tool.name);
  // Discovery runs against the project directory, and check_open_tools compares the references
  // with the names it found.
  return config::check_open_tools(*check.open_tools, names);
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> yaml_files_in_dir(
    const std::filesystem::path& directory) {
  // The error_code overloads turn a failure into the returned error text instead of an exception.
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return std::unexpected(error.message());
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator end; it != end;) {
    // Each path is rebuilt from the given directory and the entry's file name; the order is
    // whatever the directory yields, and cmd_pipelines sorts.
    if (has_yaml_extension(it->path())) files.push_back(directory / it->path().filename());
    it.increment(error);
    if (error) break;  // an unreadable record ends what the listing can still yield
  }
  return files;
}

CommandOutcome cmd_pipelines(const std::filesystem::path& dir, Console console) {
  std::filesystem::path directory = dir / "pipelines";
  std::error_code error;
  // is_directory also returns false on an error, which is reported the same way as a missing
  // directory.
  if (!std::filesystem::is_directory(directory, error)) {
    return std::unexpected(
        fmt::format("no pipelines/ directory in {}. Run `velk init` first.", dir.string()));
  }
  auto files = yaml_files_in_dir(directory);
  if (!files) return std::unexpected("failed to read pipelines/: " + files.error());

  // The whole project is loaded and checked as a run loads it, so that a listing without
  // complaint means the project loads; each problem is named once, after the listing.
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  config::ProjectCheck check;
  // Without project.yml, check stays default-constructed, and pipelines load with its default
  // variables.
  const bool has_project = path_exists(dir / "project.yml");
  if (has_project) {
    check = config::check_project(
        dir, [&](std::string_view warning) { warnings.emplace_back(warning); },
        [&](std::string_view unfilled) { problems.emplace_back(unfilled); });
    // Python tool name errors join the loader's errors so they are printed and counted together.
    std::ranges::move(check_python_tool_names(dir, check), std::back_inserter(check.errors));
  } else {
    problems.push_back(fmt::format(
        "no project.yml found in {}: a run needs one (`velk init` writes one)", dir.string()));
  }

  std::set<std::string> shown;  // load errors already printed as skip lines
  if (files->empty()) {
    if (!put(console.out,
             util::TerminalText::format("No pipelines found in {}.\n",
                                        util::TerminalText::line(directory.string())))) {
      return write_failure_outcome(errno);
    }
  } else {
    // Sorted so the listing order does not depend on the order the directory yields.
    std::ranges::sort(*files);
    if (!put(console.out, util::TerminalText::format(
                              "{}Pipelines{}: {} found in {}\n\n", kBold, kReset, files->size(),
                              util::TerminalText::line(directory.string())))) {
      return write_failure_outcome(errno);
    }
    for (const auto& file : *files) {
      // Each file is loaded with the project's variables, as a run would load it.
      auto pipeline = config::load_pipeline_file(file, check.variables);
      if (!pipeline) {
        std::string message = pipeline.error().message();
        put(console.err, util::TerminalText::format("{}[skip]{} {}: failed to parse ({})\n", kDim,
                                                    kReset, util::TerminalText::line(file.string()),
                                                    util::TerminalText::lines(message)));
        // Remembered so that the same text, if the project check reports it again, is not printed
        // a second time.
        shown.insert(std::move(message));
        continue;
      }
      // A failed write to standard output ends the command with the outcome for errno.
      if (!put(console.out, pipeline_block(*pipeline) + "\n")) return write_failure_outcome(errno);
    }
  }

  for (const std::string& warning : warnings) print_warning(console.err, warning);
  // count starts with the unfilled variables or the missing project.yml, and then counts every
  // check error, even one whose text already showed as a skip line. If the check reports a skipped
  // file's parse error and one other error, only the other is printed, but 2 problems are
  // reported.
  std::size_t count = problems.size();
  for (const config::ConfigError& problem : check.errors) {
    std::string message = problem.message();
    ++count;
    if (!shown.contains(message)) problems.push_back(std::move(message));
  }
  if (check.llm_fault) {
    problems.push_back(*check.llm_fault);
    ++count;
  }
  for (const std::string& problem : problems) print_error(console.err, problem);
  // Success needs no counted problem; printed warnings do not affect it.
  if (count == 0) return {};
  // Singular for exactly one: 'the project has 1 problem'.
  return std::unexpected(fmt::format("the project has {} problem{} (each is named above)", count,
                                     count == 1 ? "" : "s"));
}

}  // namespace velk::cli
