#pragma once
// The whole state of the run observer and the operations its loop applies to it. The loop owns
// the one instance and uses it from its own thread; the state takes no lock, so no other thread
// may touch it. The screen reads it. An index may lie outside its list (an empty list, a list
// that shrank): whatever reads an entry checks the bound first and takes an index outside as no
// selection (ObserveApp_.EmptyStoreGivesEmptyPanelsAndInertOperations).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/observe/graph.hpp"
#include "cli/runs_data.hpp"
#include "events/store/event_store.hpp"
#include "util/clock.hpp"

namespace velk::cli::observe {

// In Tab order.
enum class FocusPanel : std::uint8_t { RunsPanel, PipelinePanel, EventsPanel };

struct ForkConfirm {
  bool operator==(const ForkConfirm&) const = default;
};
struct ForkRunning {
  bool operator==(const ForkRunning&) const = default;
};
struct ForkDone {
  std::string new_stream_id;
  std::string note;  // "Forked to new stream."
  bool operator==(const ForkDone&) const = default;
};
struct ForkFailed {
  std::string error_text;
  bool operator==(const ForkFailed&) const = default;
};
// Confirm (waits for Enter or Esc), Forking (the fork runs), Forked, ForkFailed.
using ForkPhase = std::variant<ForkConfirm, ForkRunning, ForkDone, ForkFailed>;

inline constexpr const char* kForkedNote = "Forked to new stream.";

struct ForkPopup {
  std::string parent_stream_id;
  std::string fork_at_step;
  std::vector<events::Event> live_events;  // the new run's events, replaced at each refresh
  std::optional<std::string> watched_stream_id;
  ForkPhase phase = ForkConfirm{};
  util::Timestamp opened_at;  // a run that started before it is not the new run
};

using AppResult = std::expected<void, std::string>;

class ObserveApp {
 public:
  ObserveApp(std::filesystem::path project_root, std::shared_ptr<events::EventStore> store,
             util::Clock& clock = util::system_clock());

  std::filesystem::path project_root;
  std::vector<RunSummary> run_list;
  std::vector<events::Event> run_events;
  std::vector<std::size_t> expanded;  // indexes into run_events, in the order expanded
  std::optional<PipelineGraph> graph;
  std::optional<std::string> config_error;
  std::optional<ForkPopup> fork_popup;
  std::shared_ptr<events::EventStore> event_store;
  std::size_t selected_run = 0;
  std::size_t selected_event = 0;
  std::size_t selected_step = 0;
  bool follow = false;
  bool should_quit = false;
  FocusPanel focus = FocusPanel::RunsPanel;

  // Rebuilds run_list and keeps the same run selected (by stream and correlation id; the first
  // run when it is gone), or, with `select_new`, selects the newest run the last list did not
  // hold, when there is one (follow mode). On failure nothing changes.
  AppResult reload_runs(bool select_new = false);
  // Reads the selected run's events (of a stream that several runs share, the run's own alone)
  // and builds its graph from its pipeline file, or from the steps its events name when that
  // file does not load (config_error then says why). Resets the event and step selections and
  // the expansions. When the same run is loaded again, the read starts where the last one ended,
  // so it adds what its stream gained and nothing twice
  // (ObserveApp_.LoadBuildsTheGraphFromThePipelineFileAndResetsSelections). On a store failure
  // nothing changes.
  AppResult load_selected_run();
  // Opens the popup in Confirm for the selected run and step; nothing without both.
  void prepare_fork();
  // While the popup is Forking: finds the new run (a fork of the popup's run at its step that
  // started at or after the popup opened) and refreshes its live log.
  AppResult refresh_fork_progress();
  // Expands or collapses the selected event.
  void toggle_expanded();
  // Selects the selected step's first WorkflowNodeStarted event and focuses the Events panel;
  // nothing when the step has not started.
  void jump_to_step_event();

  const RunSummary* current_run() const;
  const GraphNode* current_step() const;
  // The clock the popup's times and the observer loop's timers read.
  util::Clock& clock() const { return *clock_; }

 private:
  // The run that run_events holds and how far its stream has been read.
  struct LoadedRun {
    std::string stream_id;
    std::optional<util::Uuid> correlation_id;
    std::uint64_t read_through = 0;
  };

  util::Clock* clock_;
  std::optional<LoadedRun> loaded_;
};

// One selection step (delta -1 or +1), clamped to the list, not wrapping; 0 for an empty list
// (ObserveApp_.ToggleJumpAndMove).
std::size_t move_index(std::size_t current, std::size_t length, int delta);

}  // namespace velk::cli::observe
