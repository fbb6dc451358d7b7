/*
 * Tests compute_graph_levels, which turns pipeline steps and a run's events into a PipelineGraph:
 * one node per declared step in declaration order, each with a dependency level, a status and an
 * error. level_counts holds how many nodes sit on each level. The helpers build steps with a fixed
 * agent and task, and node events on stream run, so each case varies only ids, dependencies and
 * event order. The cases pin down levels for cycles and for unknown and duplicate ids, how
 * nodes_by_level groups nodes, and how the last node event and the run's end decide a node's
 * status.
 */
#include "cli/observe/graph.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::cli::observe {
namespace {

// Builds a step whose agent and task never vary, so cases differ only in id and dependencies.
config::PipelineStep step(std::string id, std::vector<std::string> deps = {}) {
  return config::PipelineStep{std::move(id), "agent-" + std::string(1, 'x'), "task",
                              std::move(deps)};
}

events::Event started(const std::string& node) {
  return events::Event::create("run", events::WorkflowNodeStarted{node, "d"}, "test");
}
events::Event completed(const std::string& node, bool success) {
  return events::Event::create("run", events::WorkflowNodeCompleted{node, success}, "test");
}

// Flattens the nodes into a list of levels so a whole expected vector can be compared at once.
std::vector<std::uint64_t> levels_of(const PipelineGraph& graph) {
  std::vector<std::uint64_t> out;
  for (const auto& node : graph.nodes) out.push_back(node.level);
  return out;
}
// Flattens the nodes into a list of ids, used to check that declaration order is kept.
std::vector<std::string> ids_of(const PipelineGraph& graph) {
  std::vector<std::string> out;
  for (const auto& node : graph.nodes) out.push_back(node.id);
  return out;
}

TEST(GraphLevels, LevelsAndCountsForShapesIncludingCyclesAndUnknownDependencies) {
  struct Case {
    const char* name;
    std::vector<config::PipelineStep> steps;
    std::vector<std::uint64_t> levels;
    std::vector<std::uint64_t> counts;
  };
  // level_counts is indexed by level: the diamond's {1, 2, 1} means a on 0, b and c on 1, and d on
  // 2. With no steps it still holds one zero entry. An unknown id such as ghost counts like a
  // level-0 dependency, so a step needing only ghost sits on 1. A cycle does not stop the climb:
  // the two-step cycle ends on 5 and 6, leaving empty levels below it. Both x entries end on 0,
  // although the first lists a as a dependency.
  const std::vector<Case> cases = {
      {"no steps", {}, {}, {0}},
      {"diamond",
       {step("a"), step("b", {"a"}), step("c", {"a"}), step("d", {"b", "c"})},
       {0, 1, 1, 2},
       {1, 2, 1}},
      {"diamond declared backwards",
       {step("d", {"b", "c"}), step("c", {"a"}), step("b", {"a"}), step("a")},
       {2, 1, 1, 0},
       {1, 2, 1}},
      {"unknown dependency only", {step("a", {"ghost"})}, {1}, {0, 1}},
      {"unknown beside a level-3 dependency",
       {step("a"), step("b", {"a"}), step("c", {"b"}), step("d", {"c"}), step("e", {"ghost", "d"})},
       {0, 1, 2, 3, 4},
       {1, 1, 1, 1, 1}},
      {"two-step cycle", {step("a", {"b"}), step("b", {"a"})}, {5, 6}, {0, 0, 0, 0, 0, 1, 1}},
      {"self dependency", {step("a", {"a"})}, {2}, {0, 0, 1}},
      {"duplicate ids share one level", {step("a"), step("x", {"a"}), step("x")}, {0, 0, 0}, {3}},
  };
  // Every case also checks that nodes come back in declaration order, even when dependencies are
  // declared after their dependents.
  for (const auto& c : cases) {
    const auto graph = compute_graph_levels(c.steps, {});
    EXPECT_EQ(levels_of(graph), c.levels) << c.name;
    EXPECT_EQ(graph.level_counts, c.counts) << c.name;
    std::vector<std::string> declared;
    for (const auto& s : c.steps) declared.push_back(s.id);
    EXPECT_EQ(ids_of(graph), declared) << c.name;
  }
}

// The cycle leaves empty levels between z and itself. nodes_by_level keeps those empty entries, so
// its index still equals the level and its size is the top level plus one.
TEST(GraphLevels, NodesByLevelKeepDeclarationOrderAndEmptyLevels) {
  const std::vector<config::PipelineStep> steps = {step("a", {"b"}), step("b", {"a"}), step("z")};
  const auto graph = compute_graph_levels(steps, {});
  const auto levels = graph.nodes_by_level();
  // Three steps make four passes, so the cycle climbs to 7 and 8.
  ASSERT_EQ(levels.size(), 9u);
  // Index 0 holds only z, the one step outside the cycle.
  ASSERT_EQ(levels[0].size(), 1u);
  EXPECT_EQ(levels[0][0]->id, "z");
  for (int i = 1; i < 7; ++i) EXPECT_TRUE(levels[i].empty()) << i;
  EXPECT_EQ(levels[7][0]->id, "a");
  EXPECT_EQ(levels[8][0]->id, "b");
}

TEST(GraphLevels, StatusFollowsTheLastNodeEvent) {
  const std::vector<config::PipelineStep> steps = {step("a"), step("b"), step("c"), step("d")};
  // The last node event wins. b completes before it starts, so it shows Running. a starts and then
  // fails, so it shows Failed. c has no event and stays Pending. The start of ghost names no step
  // and changes nothing.
  const std::vector<events::Event> run = {
      started("a"),     completed("a", false), completed("b", true), started("b"),
      started("ghost"), started("d"),          completed("d", true),
  };
  const auto graph = compute_graph_levels(steps, run);
  EXPECT_EQ(graph.nodes[0].status, NodeStatus::Failed);
  EXPECT_EQ(graph.nodes[1].status, NodeStatus::Running);
  EXPECT_EQ(graph.nodes[2].status, NodeStatus::Pending);
  EXPECT_EQ(graph.nodes[3].status, NodeStatus::Ok);
  // For Ok, the name is the enumerator's own spelling.
  EXPECT_EQ(node_status_name(NodeStatus::Ok), "Ok");
}

TEST(GraphLevels, AStepStillRunningWhenItsRunEndedShowsAsFailedWithTheRunsError) {
  const std::vector<config::PipelineStep> steps = {step("a"), step("b")};
  // Builds the two events that close a failed run: WorkflowCompleted with false, then
  // PipelineCompleted carrying the given error text.
  auto end = [](std::optional<std::string> error) {
    return std::vector<events::Event>{
        events::Event::create("run", events::WorkflowCompleted{false}, "test"),
        events::Event::create("run",
                              events::PipelineCompleted{.pipeline = "p",
                                                        .success = false,
                                                        .final_output = std::nullopt,
                                                        .error = std::move(error)},
                              "test")};
  };
  // A WorkflowStarted after a run's end opens a newer run on the same stream.
  auto opened = events::Event::create("run", events::WorkflowStarted{"pipeline: p", 2}, "test");
  struct Case {
    std::vector<events::Event> events;
    NodeStatus b;
    std::optional<std::string> b_error;
  };
  std::vector<Case> cases;
  // The model call of b failed: b recorded no completion, the run's end carries the error.
  cases.push_back({{started("a"), completed("a", true), started("b")}, NodeStatus::Failed, "boom"});
  for (auto& e : end("boom")) cases.back().events.push_back(e);
  // An end without an error text still ends the step.
  cases.push_back({{started("b")}, NodeStatus::Failed, std::nullopt});
  for (auto& e : end(std::nullopt)) cases.back().events.push_back(e);
  // A later run on the same stream that is still going keeps its step running.
  cases.push_back({{started("b")}, NodeStatus::Running, std::nullopt});
  for (auto& e : end("old")) cases.back().events.push_back(e);
  cases.back().events.push_back(opened);
  cases.back().events.push_back(started("b"));
  for (const Case& c : cases) {
    const auto graph = compute_graph_levels(steps, c.events);
    EXPECT_EQ(graph.nodes[1].status, c.b);
    // Only b, which was left open by its start, takes the run's end and its error. In the third
    // case, the old run's error does not follow b into the newer run.
    EXPECT_EQ(graph.nodes[1].error, c.b_error);
    // a either completed or never started, so it never takes the run's error.
    EXPECT_FALSE(graph.nodes[0].error);
  }
}

}  // namespace
}  // namespace velk::cli::observe
