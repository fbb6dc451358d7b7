#pragma once
// The observer's picture of a pipeline: its steps placed on levels and marked with how far each
// got in one run. The levelling is the observer's own: it has no failure, takes dependencies on
// unknown steps and dependency cycles as they come
// (GraphLevels.LevelsAndCountsForShapesIncludingCyclesAndUnknownDependencies), and keeps the
// declaration order within a level (GraphLevels.NodesByLevelKeepDeclarationOrderAndEmptyLevels);
// the execution plan sorts a level and refuses cycles, while this view just shows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/pipeline_config.hpp"
#include "events/event.hpp"

namespace velk::cli::observe {

// Declaration order is significant: the names are the texts shown for a status.
enum class NodeStatus : std::uint8_t { Pending, Running, Ok, Failed };

std::string_view node_status_name(NodeStatus status);

struct GraphNode {
  std::string id;
  std::string agent;  // may be empty
  std::uint64_t level = 0;
  NodeStatus status = NodeStatus::Pending;
  // For a step that did not complete in a run that has ended: the run's error, when it has one.
  std::optional<std::string> error;
  bool operator==(const GraphNode&) const = default;
};

// A plain value owning copies of all it shows. Invariant: each node's level is below
// level_counts.size(), and level_counts[i] counts the nodes of level i (a level may count 0).
struct PipelineGraph {
  std::vector<GraphNode> nodes;                // one per step, in declaration order
  std::vector<std::uint64_t> level_counts{0};  // at least one entry

  // One list per level, in level order, each in node order; a level without nodes is empty.
  // A node outside the levels breaks the invariant and aborts.
  std::vector<std::vector<const GraphNode*>> nodes_by_level() const;

  bool operator==(const PipelineGraph&) const = default;
};

// Places `steps` on levels and marks each with the last node event of `events` (in stream order)
// that names it. A step still running when the run ends (a failed model call records no step
// completion) is marked failed, with the run's error
// (GraphLevels.AStepStillRunningWhenItsRunEndedShowsAsFailedWithTheRunsError). Pure; returns a
// graph for any input.
PipelineGraph compute_graph_levels(std::span<const config::PipelineStep> steps,
                                   std::span<const events::Event> events);

}  // namespace velk::cli::observe
