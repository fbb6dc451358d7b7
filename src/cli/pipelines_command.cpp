#include "cli/pipelines_command.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "config/validate.hpp"

namespace velk::cli {
namespace {

bool has_yaml_extension(const std::filesystem::path& name) {
  std::string text = name.filename().string();
  if (text == "..") return false;
  std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view extension = std::string_view(text).substr(dot + 1);
  return extension == "yml" || extension == "yaml";
}

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

std::string pipeline_block(const config::PipelineConfig& pipeline) {
  std::string block = fmt::format("{}{}{}\n", kBold, pipeline.name, kReset);
  if (pipeline.description) {
    block += fmt::format("  {}description{}: {}\n", kDim, kReset, *pipeline.description);
  }
  std::vector<std::string> inputs;
  for (const auto& input : pipeline.inputs) inputs.push_back(input.name);
  block += fmt::format("  {}inputs{}: [{}]\n", kDim, kReset,
                       inputs.empty() ? std::string("none") : join(inputs));
  block += fmt::format("  {}steps{}: {}\n", kDim, kReset, pipeline.steps.size());
  for (const auto& step : pipeline.steps) {
    std::string suffix =
        step.depends_on.empty() ? std::string() : fmt::format(" ← [{}]", join(step.depends_on));
    block +=
        fmt::format("    {0}·{1} {2} {0}({3}){1}{4}\n", kDim, kReset, step.id, step.agent, suffix);
  }
  if (pipeline.output)
    block += fmt::format("  {}output{}: {}\n", kDim, kReset, pipeline.output->step);
  return block;
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> yaml_files_in_dir(
    const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return std::unexpected(error.message());
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator end; it != end;) {
    if (has_yaml_extension(it->path())) files.push_back(directory / it->path().filename());
    it.increment(error);
    if (error) break;  // an unreadable record ends what the listing can still yield
  }
  return files;
}

CommandOutcome cmd_pipelines(const std::filesystem::path& dir, Console console) {
  std::filesystem::path directory = dir / "pipelines";
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    return std::unexpected(
        fmt::format("no pipelines/ directory in {}. Run `velk init` first.", dir.string()));
  }
  auto files = yaml_files_in_dir(directory);
  if (!files) return std::unexpected("failed to read pipelines/: " + files.error());
  if (files->empty()) {
    if (!put(console.out, fmt::format("No pipelines found in {}.\n", directory.string()))) {
      return write_failure_outcome(errno);
    }
    return {};
  }
  std::ranges::sort(*files);
  if (!put(console.out, fmt::format("{}Pipelines{}: {} found in {}\n\n", kBold, kReset,
                                    files->size(), directory.string()))) {
    return write_failure_outcome(errno);
  }
  const config::TemplateVariables variables;
  for (const auto& file : *files) {
    auto pipeline = config::load_pipeline_file(file, variables);
    if (!pipeline) {
      put(console.err, fmt::format("{}[skip]{} {}: failed to parse ({})\n", kDim, kReset,
                                   file.string(), pipeline.error().message()));
      continue;
    }
    if (!put(console.out, pipeline_block(*pipeline) + "\n")) return write_failure_outcome(errno);
  }
  return {};
}

}  // namespace velk::cli
