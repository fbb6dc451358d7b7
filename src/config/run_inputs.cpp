/*
 * Checks the named inputs given to a pipeline run against the inputs the pipeline declares.
 * Unknown names are checked first, then missing required inputs, and the first problem found
 * becomes a one-line error. Both kinds of message end with the declared list that declared_inputs
 * renders, and a misspelt name gets a suggestion from nearest_name when it returns one.
 */
#include "config/run_inputs.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/text.hpp"

namespace velk::config {

namespace {

// Joins the declared names in declaration order and tags each required one. A pipeline that
// declares nothing renders as the word none.
std::string declared_inputs(const PipelineConfig& pipeline) {
  if (pipeline.inputs.empty()) return "none";
  std::string text;
  for (const PipelineInput& input : pipeline.inputs) {
    if (!text.empty()) text += ", ";
    text += input.name;
    if (input.required) text += " (required)";
  }
  return text;
}

}  // namespace

std::expected<void, std::string> check_run_inputs(
    const PipelineConfig& pipeline, const std::map<std::string, std::string>& inputs) {
  // These views point into pipeline.inputs and are only used during this call. The same list
  // serves both the membership test and the nearest_name lookup.
  std::vector<std::string_view> names;
  for (const PipelineInput& input : pipeline.inputs) names.push_back(input.name);
  // A misspelt name is reported before the required input it leaves out: it is the cause.
  for (const auto& [name, value] : inputs) {
    bool declared = false;
    for (std::string_view known : names) declared = declared || known == name;
    if (declared) continue;
    std::string suggestion;
    if (auto near = nearest_name(name, names))
      suggestion = fmt::format(" (did you mean `{}`?)", *near);
    return std::unexpected(
        fmt::format("unknown input `{}` for pipeline `{}`{}; declared inputs: {}", name,
                    pipeline.name, suggestion, declared_inputs(pipeline)));
  }
  // This is reached only when every given name is declared. It walks the declaration order, so the
  // first missing required input in the file is the one reported.
  for (const PipelineInput& input : pipeline.inputs)
    if (input.required && !inputs.contains(input.name))
      return std::unexpected(
          fmt::format("missing required input `{}` for pipeline `{}`; declared inputs: {}",
                      input.name, pipeline.name, declared_inputs(pipeline)));
  // An empty expected means the run's inputs are accepted.
  return {};
}

}  // namespace velk::config
