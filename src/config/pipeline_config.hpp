/*
 * Plain value records with defaulted field-by-field equality; PipelineConfig::deserialize reads a
 * whole document into them and reports a failure as a ReadError carrying the key path and, when
 * known, the position of the node at fault.
 */
#pragma once
// The records of one pipeline file (`pipelines/*.yml`).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/read_error.hpp"

namespace velk::config {

struct PipelineInput {
  std::string name;  // required
  std::string type = "string";
  bool required = false;
  bool operator==(const PipelineInput&) const = default;
};

struct PipelineStep {
  std::string id;     // required
  std::string agent;  // required
  std::string task;   // required
  // Names steps this one waits on; CycleDetected in errors.hpp reports the `depends_on` entries
  // that close a loop among steps, so these form the pipeline's step graph.
  std::vector<std::string> depends_on;
  bool operator==(const PipelineStep&) const = default;
};

struct PipelineOutput {
  std::string step;  // required
  bool operator==(const PipelineOutput&) const = default;
};

struct PipelineConfig {
  std::string name;  // required
  std::optional<std::string> description;
  std::vector<PipelineInput> inputs;
  std::vector<PipelineStep> steps;  // required
  std::optional<PipelineOutput> output;
  std::optional<std::string> approval_channel;

  static std::expected<PipelineConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const PipelineConfig&) const = default;
};

}  // namespace velk::config
