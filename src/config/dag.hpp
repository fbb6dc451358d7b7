#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/errors.hpp"
#include "config/pipeline_config.hpp"

namespace velk::config {

// The steps of one pipeline in levels: a step of a level depends on steps of earlier levels
// alone, so the steps of one level may run at the same time. Each level is sorted byte-wise
// (ExecutionPlanTest.Levels).
struct ExecutionPlan {
  std::vector<std::vector<std::string>> levels;
};

// What the planner reads of one step; the views must outlive the call.
struct PlanStep {
  std::string_view id;
  std::span<const std::string> depends_on;
};

// Orders the steps into levels. A dependency that names no step is ignored; steps sharing an id are
// one node. Fails with ConfigError::CycleDetected listing each step that could not be placed
// (sorted), the steps of a cycle and all that depend on them
// (ExecutionPlanTest.CycleListsEveryUnplacedStep).
std::expected<ExecutionPlan, ConfigError> build_execution_plan(std::string_view pipeline,
                                                               std::span<const PlanStep> steps);

// The plan of one pipeline's steps, in declaration order.
std::expected<ExecutionPlan, ConfigError> build_execution_plan(const PipelineConfig& pipeline);

}  // namespace velk::config
