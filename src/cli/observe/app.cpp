/*
 * ObserveApp holds the state of the observe view: the run list, the selected run's events and step
 * graph, the selections and a fork popup. reload_runs rebuilds the run list from the event store
 * and decides which run is selected. load_selected_run then reads that run's events, incrementally
 * when the same run is loaded again, and builds the step graph from the pipeline file or, if that
 * fails, from the events. prepare_fork opens the popup for the current run and step, and
 * refresh_fork_progress later finds and rereads the forked run's stream.
 */
#include "cli/observe/app.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/observe/data.hpp"
#include "config/validate.hpp"
#include "runtime/context_window.hpp"

namespace velk::cli::observe {

ObserveApp::ObserveApp(std::filesystem::path root, std::shared_ptr<events::EventStore> store,
                       util::Clock& clock)
    : project_root(std::move(root)), event_store(std::move(store)), clock_(&clock) {}

const RunSummary* ObserveApp::current_run() const {
  // Null when selected_run is past the end, which includes an empty list.
  return selected_run < run_list.size() ? &run_list[selected_run] : nullptr;
}

const GraphNode* ObserveApp::current_step() const {
  if (!graph || selected_step >= graph->nodes.size()) return nullptr;
  return &graph->nodes[selected_step];
}

// The selection follows the same stream and correlation id across reloads; with select_new, the
// newest run missing from the previous list takes it instead. A run that is no longer listed
// leaves the selection at index 0.
AppResult ObserveApp::reload_runs(bool select_new) {
  std::optional<std::pair<std::string, std::optional<util::Uuid>>> remembered;
  if (const auto* run = current_run()) remembered.emplace(run->stream_id, run->correlation_id);
  auto runs = build_run_summaries(*event_store, std::nullopt);
  if (!runs) return std::unexpected(runs.error());
  auto same = [](const RunSummary& a, const RunSummary& b) {
    return a.stream_id == b.stream_id && a.correlation_id == b.correlation_id;
  };
  // The newest of the runs the last reload did not list.
  const RunSummary* newest = nullptr;
  if (select_new)
    for (const RunSummary& run : *runs) {
      if (std::any_of(run_list.begin(), run_list.end(),
                      [&](const RunSummary& old) { return same(old, run); }))
        continue;
      // Strict less-than, so on equal start times the run earlier in list order stays chosen.
      if (newest == nullptr || newest->started_at < run.started_at) newest = &run;
    }
  std::optional<RunSummary> chosen;
  // Copied because newest points into *runs, which is moved into run_list next.
  if (newest) chosen = *newest;
  run_list = std::move(*runs);
  selected_run = 0;
  if (chosen) {
    remembered.emplace(chosen->stream_id, chosen->correlation_id);
  }
  if (remembered) {
    auto it = std::find_if(run_list.begin(), run_list.end(), [&](const RunSummary& r) {
      return r.stream_id == remembered->first && r.correlation_id == remembered->second;
    });
    if (it != run_list.end()) selected_run = static_cast<std::size_t>(it - run_list.begin());
  }
  return {};
}

namespace {

// The file of a pipeline: "<name>.yml" when it exists, else "<name>.yaml" whether or not it does
// (so the loader's complaint names the second spelling).
std::filesystem::path pipeline_file(const std::filesystem::path& root, const std::string& name) {
  const auto dir = root / "pipelines";
  auto yml = dir / fmt::format("{}.yml", name);
  std::error_code ec;
  // The error-code overload does not throw, so a status failure falls through to the ".yaml" name.
  const auto status = std::filesystem::status(yml, ec);
  if (!ec && std::filesystem::exists(status)) return yml;
  return dir / fmt::format("{}.yaml", name);
}

// A chain of the steps the run started, each once, in order of first start.
std::vector<config::PipelineStep> steps_from_events(const std::vector<events::Event>& events) {
  std::vector<config::PipelineStep> steps;
  std::unordered_set<std::string> seen;
  for (const auto& event : events) {
    const auto* started = event.kind.get_if<events::WorkflowNodeStarted>();
    // A step started again is skipped, so each id appears once.
    if (started == nullptr || !seen.insert(started->node_id).second) continue;
    config::PipelineStep step;
    step.id = started->node_id;
    // Each step depends on the one before it, a plain chain: starts a, b, a, c give a, b after a,
    // c after b.
    if (!steps.empty()) step.depends_on.push_back(steps.back().id);
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

AppResult ObserveApp::load_selected_run() {
  const RunSummary* run = current_run();
  // With no run selected, events, loaded marker and graph are all cleared.
  if (run == nullptr) {
    run_events.clear();
    loaded_.reset();
    graph.reset();
    return {};
  }
  // Streams only grow: when the same run is loaded again (follow mode does so every two
  // seconds), only what was appended since is read.
  const bool same_run = loaded_ && loaded_->stream_id == run->stream_id &&
                        loaded_->correlation_id == run->correlation_id;
  // After reading through 40 the next load asks from 41; another run starts from 1.
  const std::uint64_t from = same_run ? loaded_->read_through + 1 : 1;
  auto added = event_store->read_stream(run->stream_id, from);
  if (!added) {
    return std::unexpected(
        fmt::format("failed to read stream {}: {}", run->stream_id, added.error().to_string()));
  }
  // Taken before the correlation filter, so events of other runs on a shared stream are not read
  // again. An empty read keeps the old mark: from 41 gives 40.
  const std::uint64_t read_through = added->empty() ? from - 1 : added->back().sequence;
  // Of a stream that several runs share, only this run's events.
  if (run->runs_on_stream > 1 && run->correlation_id)
    *added = runtime::events_of_run(*added, *run->correlation_id);
  // A different run replaces the events; the same run extends them.
  if (!same_run) run_events.clear();
  run_events.insert(run_events.end(), std::make_move_iterator(added->begin()),
                    std::make_move_iterator(added->end()));
  loaded_ = LoadedRun{run->stream_id, run->correlation_id, read_through};
  // Event selection and expansions reset on every load, follow reloads included.
  selected_event = 0;
  expanded.clear();

  config_error.reset();
  auto pipeline = config::load_pipeline_file(pipeline_file(project_root, run->pipeline),
                                             config::TemplateVariables{});
  if (pipeline) {
    graph = compute_graph_levels(pipeline->steps, run_events);
  } else {
    config_error = fmt::format("pipeline config not loadable: {}", pipeline.error().message());
    // The graph then comes from the chain of started steps instead.
    const auto steps = steps_from_events(run_events);
    graph = compute_graph_levels(steps, run_events);
  }
  selected_step = 0;
  // Follow mode keeps the last event selected.
  if (follow) selected_event = run_events.empty() ? 0 : run_events.size() - 1;
  return {};
}

void ObserveApp::prepare_fork() {
  const RunSummary* run = current_run();
  const GraphNode* step = current_step();
  if (run == nullptr || step == nullptr) return;
  // opened_at lets refresh_fork_progress ignore forks of the same step that started before the
  // popup.
  fork_popup = ForkPopup{.parent_stream_id = run->stream_id,
                         .fork_at_step = step->id,
                         .live_events = {},
                         .watched_stream_id = std::nullopt,
                         .phase = ForkConfirm{},
                         .opened_at = clock_->now()};
}

AppResult ObserveApp::refresh_fork_progress() {
  // Only a running fork is tracked; other phases return success untouched.
  if (!fork_popup || !std::holds_alternative<ForkRunning>(fork_popup->phase)) return {};
  ForkPopup& popup = *fork_popup;
  if (!popup.watched_stream_id) {
    auto runs = build_run_summaries(*event_store, std::nullopt);
    if (!runs) return std::unexpected(runs.error());
    auto it = std::find_if(runs->begin(), runs->end(), [&](const RunSummary& r) {
      return r.fork && r.fork->parent_stream_id == popup.parent_stream_id &&
             r.fork->fork_at_step == popup.fork_at_step && r.started_at >= popup.opened_at;
    });
    // No matching run yet: success, and the search repeats on the next call.
    if (it == runs->end()) return {};
    popup.watched_stream_id = it->stream_id;
  }
  // The whole stream is read each time and replaces live_events.
  auto events = read_stream_events(*event_store, *popup.watched_stream_id);
  if (!events) return std::unexpected(events.error());
  popup.live_events = std::move(*events);
  return {};
}

void ObserveApp::toggle_expanded() {
  // expanded holds event indices; the selected one is removed if present, else added.
  auto it = std::find(expanded.begin(), expanded.end(), selected_event);
  if (it != expanded.end()) {
    expanded.erase(it);
  } else {
    expanded.push_back(selected_event);
  }
}

void ObserveApp::jump_to_step_event() {
  const GraphNode* step = current_step();
  if (step == nullptr) return;
  // Selects the first start event of the step and moves focus to the events panel; a step that
  // never started changes nothing.
  for (std::size_t i = 0; i < run_events.size(); ++i) {
    const auto* started = run_events[i].kind.get_if<events::WorkflowNodeStarted>();
    if (started != nullptr && started->node_id == step->id) {
      selected_event = i;
      focus = FocusPanel::EventsPanel;
      return;
    }
  }
}

// Clamped to the list: current 3, length 5, delta -10 gives 0, delta +10 gives 4; an empty list
// gives 0.
std::size_t move_index(std::size_t current, std::size_t length, int delta) {
  if (length == 0) return 0;
  // In 32-bit signed arithmetic, as the selections are small: clamp, never wrap.
  const std::int64_t moved = static_cast<std::int64_t>(static_cast<std::int32_t>(current)) + delta;
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(moved, 0, static_cast<std::int64_t>(length) - 1));
}

}  // namespace velk::cli::observe
