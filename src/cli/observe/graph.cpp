#include "cli/observe/graph.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>

namespace velk::cli::observe {

std::string_view node_status_name(NodeStatus status) {
  static constexpr std::array<std::string_view, 4> kNames{"Pending", "Running", "Ok", "Failed"};
  return kNames[static_cast<std::size_t>(status)];
}

std::vector<std::vector<const GraphNode*>> PipelineGraph::nodes_by_level() const {
  std::vector<std::vector<const GraphNode*>> levels(level_counts.size());
  for (const auto& node : nodes) {
    if (node.level >= levels.size()) std::abort();  // a graph not made by compute_graph_levels
    levels[node.level].push_back(&node);
  }
  return levels;
}

namespace {

using LevelMap = std::unordered_map<std::string_view, std::uint64_t>;

// Repeated passes in declaration order, each seeing the values written before it in the same
// pass: a dependency declared after its dependant is corrected by a later pass, and a cycle
// keeps climbing until the pass limit (steps + 1) stops it.
LevelMap assign_levels(std::span<const config::PipelineStep> steps) {
  LevelMap levels;
  for (std::size_t pass = 0; pass <= steps.size(); ++pass) {
    bool changed = false;
    for (const auto& step : steps) {
      std::uint64_t candidate = 0;
      if (!step.depends_on.empty()) {
        std::uint64_t highest = 0;
        for (const auto& dependency : step.depends_on) {
          if (auto it = levels.find(dependency); it != levels.end()) {
            highest = std::max(highest, it->second);
          }
        }
        candidate = highest + 1;
      }
      auto [it, inserted] = levels.try_emplace(step.id, candidate);
      if (inserted || it->second != candidate) {
        it->second = candidate;
        changed = true;
      }
    }
    if (!changed) break;
  }
  return levels;
}

}  // namespace

PipelineGraph compute_graph_levels(std::span<const config::PipelineStep> steps,
                                   std::span<const events::Event> events) {
  const LevelMap levels = assign_levels(steps);
  std::uint64_t highest = 0;
  for (const auto& [id, level] : levels) highest = std::max(highest, level);

  PipelineGraph graph;
  graph.level_counts.assign(highest + 1, 0);
  graph.nodes.reserve(steps.size());
  for (const auto& step : steps) {
    const std::uint64_t level = levels.at(step.id);
    ++graph.level_counts[level];
    graph.nodes.push_back(GraphNode{
        .id = step.id, .agent = step.agent, .level = level, .status = NodeStatus::Pending});
  }

  std::unordered_map<std::string_view, NodeStatus> statuses;
  // Whether the stream's latest run has ended, and its error. A stream that several runs share
  // opens a new run with each WorkflowStarted.
  bool ended = false;
  std::optional<std::string> run_error;
  for (const auto& event : events) {
    if (const auto* started = event.kind.get_if<events::WorkflowNodeStarted>()) {
      statuses[started->node_id] = NodeStatus::Running;
    } else if (const auto* completed = event.kind.get_if<events::WorkflowNodeCompleted>()) {
      statuses[completed->node_id] = completed->success ? NodeStatus::Ok : NodeStatus::Failed;
    } else if (event.kind.get_if<events::WorkflowStarted>() != nullptr) {
      ended = false;
      run_error.reset();
    } else if (event.kind.get_if<events::WorkflowCompleted>() != nullptr) {
      ended = true;
    } else if (const auto* done = event.kind.get_if<events::PipelineCompleted>()) {
      ended = true;
      if (done->error) run_error = done->error;
    }
  }
  for (auto& node : graph.nodes) {
    if (auto it = statuses.find(node.id); it != statuses.end()) node.status = it->second;
    if (ended && node.status == NodeStatus::Running) {
      node.status = NodeStatus::Failed;
      node.error = run_error;
    }
  }
  return graph;
}

}  // namespace velk::cli::observe
