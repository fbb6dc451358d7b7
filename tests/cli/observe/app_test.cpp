/*
 * Tests drive ObserveApp over a store filled through ObserveFixture's add_run, add and write
 * helpers, then check the state fields the panels read: the run list, the selected run, its events
 * and graph, the selections, focus and the fork popup. The order is reload_runs first, to refresh
 * the run list, then load_selected_run, to read that run's events and build its graph from the
 * pipeline file or from the events. The cases cover the empty store, keeping the selection across
 * reloads, incremental loading, the choice of pipeline file and its fallbacks, event expansion and
 * jumping, index movement, and finding a fork's progress.
 */
#include "cli/observe/app.hpp"

#include <gtest/gtest.h>

#include "observe_fixture.hpp"

namespace velk::cli::observe {
namespace {

using testing::ObserveFixture;

// A separate fixture name is needed because ObserveApp already names the class under test in this
// namespace.
class ObserveApp_ : public ObserveFixture {};

// Dereferences app.graph, so it may only be called after a load that built a graph.
std::vector<std::string> node_ids(const ObserveApp& app) {
  std::vector<std::string> ids;
  for (const auto& node : app.graph->nodes) ids.push_back(node.id);
  return ids;
}

// With nothing stored, both calls succeed and leave no graph. prepare_fork and jump_to_step_event
// then change nothing: no popup opens and focus stays on the runs panel.
TEST_F(ObserveApp_, EmptyStoreGivesEmptyPanelsAndInertOperations) {
  auto app = make_app();
  ASSERT_TRUE(app.reload_runs());
  ASSERT_TRUE(app.load_selected_run());
  EXPECT_TRUE(app.run_list.empty());
  EXPECT_EQ(app.selected_run, 0u);
  EXPECT_TRUE(app.run_events.empty());
  EXPECT_FALSE(app.graph.has_value());
  app.prepare_fork();
  app.jump_to_step_event();
  EXPECT_FALSE(app.fork_popup.has_value());
  EXPECT_EQ(app.focus, FocusPanel::RunsPanel);
}

// The list is ordered newest first, so run-a sits at index 1 of two runs. After run-c is added,
// the selection follows run-a by stream id to index 2. An index of 7, outside the list, falls back
// to 0.
TEST_F(ObserveApp_, ReloadKeepsTheSelectedRunByStreamAndFallsBackToTheFirst) {
  add_run("run-a", 0, {"gather"});
  add_run("run-b", 10, {"gather"});
  auto app = make_app();
  ASSERT_TRUE(app.reload_runs());
  ASSERT_EQ(app.run_list.size(), 2u);
  app.selected_run = 1;  // run-a: newest first
  ASSERT_EQ(app.run_list[1].stream_id, "run-a");
  add_run("run-c", 20, {"gather"});
  ASSERT_TRUE(app.reload_runs());
  EXPECT_EQ(app.run_list[app.selected_run].stream_id, "run-a");
  EXPECT_EQ(app.selected_run, 2u);

  app.selected_run = 7;  // outside the list: nothing remembered
  ASSERT_TRUE(app.reload_runs());
  EXPECT_EQ(app.selected_run, 0u);

  // Following, a run that has appeared since moves the selection to it; with none new, the
  // selection stays.
  app.selected_run = 2;  // run-a
  add_run("run-d", 30, {"gather"});
  ASSERT_TRUE(app.reload_runs(/*select_new=*/true));
  EXPECT_EQ(app.run_list[app.selected_run].stream_id, "run-d");
  app.selected_run = 3;  // run-a
  ASSERT_TRUE(app.reload_runs(/*select_new=*/true));
  EXPECT_EQ(app.run_list[app.selected_run].stream_id, "run-a");
}

// The graph's four nodes and their levels 1, 2 and 1 come from the fixture's pipeline file. The
// steps' statuses come from the events: left failed and right is still pending.
TEST_F(ObserveApp_, LoadBuildsTheGraphFromThePipelineFileAndResetsSelections) {
  add_run("run-a", 0, {"gather", "left"}, false, {"left"});
  auto app = make_app();
  ASSERT_TRUE(app.reload_runs());
  app.selected_event = 4;
  app.selected_step = 2;
  app.expanded = {1, 2};
  app.config_error = "stale";
  ASSERT_TRUE(app.load_selected_run());
  EXPECT_EQ(app.run_events.size(), 8u);
  EXPECT_EQ(app.selected_event, 0u);
  EXPECT_EQ(app.selected_step, 0u);
  EXPECT_TRUE(app.expanded.empty());
  EXPECT_FALSE(app.config_error.has_value());
  EXPECT_EQ(node_ids(app), (std::vector<std::string>{"gather", "left", "right", "write"}));
  EXPECT_EQ(app.graph->level_counts, (std::vector<std::uint64_t>{1, 2, 1}));
  EXPECT_EQ(app.graph->nodes[1].status, NodeStatus::Failed);
  EXPECT_EQ(app.graph->nodes[2].status, NodeStatus::Pending);

  app.follow = true;
  // With follow set, loading selects the last of the 8 events, at index 7.
  ASSERT_TRUE(app.load_selected_run());
  EXPECT_EQ(app.selected_event, 7u);

  // Loading the same run again picks up what was appended since, and nothing twice.
  add("run-a", events::WorkflowNodeCompleted{"right", true}, 9);
  app.expanded = {3};
  ASSERT_TRUE(app.load_selected_run());
  ASSERT_EQ(app.run_events.size(), 9u);
  // The sequences 1 through 9 with no gaps show that the reload added only the new event and read
  // nothing twice.
  for (std::size_t i = 0; i < app.run_events.size(); ++i) {
    EXPECT_EQ(app.run_events[i].sequence, i + 1);
  }
  EXPECT_EQ(app.selected_event, 8u);
  EXPECT_TRUE(app.expanded.empty());
  EXPECT_EQ(app.graph->nodes[2].status, NodeStatus::Ok);
}

// research.yaml defines one step, but the graph has four nodes, so the fixture's research.yml was
// used.
TEST_F(ObserveApp_, PipelineFileChoiceAndTheFallbackChainFromStartedSteps) {
  // A ".yml" file wins over a ".yaml" one of the same name.
  write("pipelines/research.yaml", "name: research\nsteps:\n  - {id: only, agent: a, task: t}\n");
  add(std::string("run-a"), events::PipelineRequested{"research", {}}, 0);
  auto app = make_app();
  ASSERT_TRUE(app.reload_runs());
  ASSERT_TRUE(app.load_selected_run());
  EXPECT_EQ(node_ids(app).size(), 4u);

  // Neither file: the complaint names the ".yaml" path and the steps come from the events.
  std::filesystem::remove(root_ / "pipelines" / "research.yml");
  std::filesystem::remove(root_ / "pipelines" / "research.yaml");
  for (const char* step : {"a", "b", "a", "c"}) {
    add("run-a", events::WorkflowNodeStarted{step, ""}, 1);
  }
  ASSERT_TRUE(app.load_selected_run());
  ASSERT_TRUE(app.config_error.has_value());
  EXPECT_EQ(app.config_error->rfind("pipeline config not loadable: ", 0), 0u) << *app.config_error;
  EXPECT_NE(app.config_error->find("research.yaml"), std::string::npos) << *app.config_error;
  // The started steps a, b, a, c become the nodes a, b, c in the order they first started, with
  // one node on each level and no agent known.
  EXPECT_EQ(node_ids(app), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(app.graph->level_counts, (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(app.graph->nodes[0].agent, "");

  // No file and no started step: a graph without nodes, and nothing to select.
  add(std::string("run-b"), events::PipelineRequested{"research", {}}, 50);
  ASSERT_TRUE(app.reload_runs());
  app.selected_run = 0;
  ASSERT_TRUE(app.load_selected_run());
  ASSERT_TRUE(app.graph.has_value());
  EXPECT_TRUE(app.graph->nodes.empty());
  EXPECT_EQ(app.current_step(), nullptr);
}

TEST_F(ObserveApp_, ToggleJumpAndMove) {
  add_run("run-a", 0, {"gather", "left"});
  auto app = make_app();
  ASSERT_TRUE(app.reload_runs());
  ASSERT_TRUE(app.load_selected_run());
  // Index 3 is toggled twice and so drops out, which leaves only 1 expanded.
  for (std::size_t i : {3u, 1u, 3u}) {
    app.selected_event = i;
    app.toggle_expanded();
  }
  EXPECT_EQ(app.expanded, (std::vector<std::size_t>{1}));

  app.selected_step = 1;  // left: its WorkflowNodeStarted is event 5
  app.jump_to_step_event();
  EXPECT_EQ(app.selected_event, 5u);
  EXPECT_EQ(app.focus, FocusPanel::EventsPanel);

  app.focus = FocusPanel::PipelinePanel;
  // A step with no start event leaves both the selected event and the focus as they were.
  app.selected_step = 3;  // write never started
  app.jump_to_step_event();
  EXPECT_EQ(app.selected_event, 5u);
  EXPECT_EQ(app.focus, FocusPanel::PipelinePanel);

  struct Move {
    std::size_t current, length;
    int delta;
    std::size_t expected;
  };
  // The index stays within 0 and length minus 1 and does not wrap: an empty list gives 0, and 9 in
  // a list of 5 moved by -1 gives 4.
  for (const auto& m : {Move{0, 0, -1, 0}, Move{0, 0, 1, 0}, Move{4, 5, 1, 4}, Move{0, 5, -1, 0},
                        Move{2, 5, 1, 3}, Move{9, 5, -1, 4}}) {
    EXPECT_EQ(move_index(m.current, m.length, m.delta), m.expected)
        << m.current << " " << m.length << " " << m.delta;
  }
}

// fork-old forks the same run and step but is older. fork-other forks a different step. Only
// fork-new, added later, may be picked up as the watched fork.
TEST_F(ObserveApp_, ForkProgressFindsOnlyANewForkOfTheSameRunAndStep) {
  add_run("run-a", 0, {"gather", "left"});
  // An earlier fork of the same run and step, and one of another step.
  add(std::string("fork-old"), events::PipelineRequested{"research", {}}, 10);
  add(std::string("fork-old"), events::ResumeForked{"run-a", util::Uuid{}, "left"}, 10);
  add(std::string("fork-other"), events::PipelineRequested{"research", {}}, 100);
  add(std::string("fork-other"), events::ResumeForked{"run-a", util::Uuid{}, "gather"}, 100);
  util::ManualClock clock(util::Timestamp(1'772'359'200 + 50, 0));
  ObserveApp app(root_, store_, clock);
  ASSERT_TRUE(app.reload_runs());
  // The runs sort newest first (fork-other, fork-old, run-a), which puts run-a at index 2.
  app.selected_run = 2;
  ASSERT_EQ(app.run_list[2].stream_id, "run-a");
  ASSERT_TRUE(app.load_selected_run());
  app.selected_step = 1;
  app.prepare_fork();
  ASSERT_TRUE(app.fork_popup.has_value());
  EXPECT_EQ(app.fork_popup->parent_stream_id, "run-a");
  EXPECT_EQ(app.fork_popup->fork_at_step, "left");

  // Confirm: nothing is looked for yet.
  ASSERT_TRUE(app.refresh_fork_progress());
  EXPECT_FALSE(app.fork_popup->watched_stream_id.has_value());
  app.fork_popup->phase = ForkRunning{};
  ASSERT_TRUE(app.refresh_fork_progress());
  EXPECT_FALSE(app.fork_popup->watched_stream_id.has_value());
  EXPECT_TRUE(app.fork_popup->live_events.empty());

  add(std::string("fork-new"), events::PipelineRequested{"research", {}}, 60);
  add(std::string("fork-new"), events::ResumeForked{"run-a", util::Uuid{}, "left"}, 60);
  ASSERT_TRUE(app.refresh_fork_progress());
  EXPECT_EQ(app.fork_popup->watched_stream_id, "fork-new");
  EXPECT_EQ(app.fork_popup->live_events.size(), 2u);
  EXPECT_EQ(app.run_list.size(), 3u);  // the list itself is not replaced
}

}  // namespace
}  // namespace velk::cli::observe
