#pragma once
// The inputs a run of a pipeline is given, checked against the inputs the pipeline declares.

#include <expected>
#include <map>
#include <string>

#include "config/pipeline_config.hpp"

namespace velk::config {

// Refuses a run whose inputs leave a `required: true` input out or name an input the pipeline
// does not declare. The error is one line: "missing required input `topic` for pipeline
// `brief`" or "unknown input `topc` for pipeline `brief` (did you mean `topic`?)", followed by
// "; declared inputs: topic (required), tone" (or "none").
std::expected<void, std::string> check_run_inputs(const PipelineConfig& pipeline,
                                                  const std::map<std::string, std::string>& inputs);

}  // namespace velk::config
