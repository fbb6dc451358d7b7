/*
 * Orders a pipeline's steps into levels: each node counts its unplaced dependencies and lists the
 * steps waiting on it, every round places the steps at zero as one level, and lowering their
 * dependents' counts readies the next round. Steps still counting when no step is ready are
 * reported as CycleDetected. The PipelineConfig overload only adapts steps to PlanSteps viewing
 * the pipeline's strings.
 */
#include "config/dag.hpp"

#include <algorithm>
#include <unordered_map>

namespace velk::config {

std::expected<ExecutionPlan, ConfigError> build_execution_plan(std::string_view pipeline,
                                                               std::span<const PlanStep> steps) {
  ExecutionPlan plan;
  if (steps.empty()) return plan;

  struct Node {
    std::size_t pending = 0;
    std::vector<std::string_view> dependents;
  };
  std::unordered_map<std::string_view, Node> nodes;
  std::vector<std::string_view> order;  // distinct ids, first declaration first
  for (const PlanStep& step : steps)
    if (nodes.try_emplace(step.id).second) order.push_back(step.id);

  for (const PlanStep& step : steps) {
    for (const std::string& dependency : step.depends_on) {
      auto found = nodes.find(dependency);
      if (found == nodes.end()) continue;  // names no step of the pipeline
      found->second.dependents.push_back(step.id);
      // A dependency listed twice adds two to the count and the step twice to its dependents, so
      // both decrements come when it is placed; a step naming itself never reaches zero and ends
      // in the error.
      ++nodes[step.id].pending;
    }
  }

  std::vector<std::string_view> candidates;
  for (std::string_view id : order)
    if (nodes[id].pending == 0) candidates.push_back(id);

  std::size_t placed = 0;
  while (!candidates.empty()) {
    placed += candidates.size();
    std::vector<std::string_view> next;
    for (std::string_view id : candidates)
      for (std::string_view dependent : nodes[id].dependents)
        if (--nodes[dependent].pending == 0) next.push_back(dependent);
    std::sort(candidates.begin(), candidates.end());
    plan.levels.emplace_back(candidates.begin(), candidates.end());
    candidates = std::move(next);
  }

  // Example: A, B after A, C after B gives levels [A], [B], [C] and placed 3; if A also depends on
  // C, no step starts at zero, placed stays 0 and all three are listed.
  if (placed == order.size()) return plan;

  std::vector<std::string> unplaced;
  for (std::string_view id : order)
    if (nodes[id].pending > 0) unplaced.emplace_back(id);
  std::sort(unplaced.begin(), unplaced.end());
  return std::unexpected(ConfigError{
      ConfigError::CycleDetected{.pipeline = std::string(pipeline), .steps = std::move(unplaced)}});
}

std::expected<ExecutionPlan, ConfigError> build_execution_plan(const PipelineConfig& pipeline) {
  std::vector<PlanStep> steps;
  steps.reserve(pipeline.steps.size());
  for (const PipelineStep& step : pipeline.steps) steps.push_back({step.id, step.depends_on});
  return build_execution_plan(pipeline.name, steps);
}

}  // namespace velk::config
