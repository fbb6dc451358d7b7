#pragma once
// `velk observe`: the interactive run observer. It opens the store, builds the observer state,
// takes the terminal over, and runs one loop that redraws, waits for the first of a key, a
// follow tick (2 s), a fork tick (500 ms) or a fork outcome, and applies it; then it gives the
// terminal back through the terminal's destructor, whichever way the loop ended
// (tests/cli/observe/tmux_observe.sh shows it after a quit), and returns.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/console.hpp"
#include "cli/observe/app.hpp"
#include "cli/observe/fork.hpp"
#include "cli/observe/terminal.hpp"
#include "events/store/factory.hpp"

namespace velk::cli::observe {

// Starts a fork of (parent stream, fork step) in the background and returns at once.
using ForkLauncher =
    std::function<void(const std::string& parent_stream_id, const std::string& fork_at_step)>;

// Applies one key: to the popup while it is open, else to the focused panel. Its one failure is
// a store read of its own that fails (ObserveKeys.StoreFailureDuringAKeyIsTheKeysError).
AppResult handle_key(ObserveApp& app, const Key& key, const ForkLauncher& launch);

// Applies one fork outcome: the run list is reloaded for each outcome; the popup moves to
// Forked or ForkFailed when it is Forking for the same run and step, and stays as it is
// otherwise (ObserveKeys.ForkPopupPhasesAndTheirKeys).
AppResult apply_fork_outcome(ObserveApp& app, const ForkOutcome& outcome);

// The loop over a terminal that is already taken over, until a quit key, the end of input or a
// failure ("draw error: {}", "input error: {}", or a store read's text).
// Its follow and fork timers run on the app's clock.
CommandOutcome run_observe_loop(ObserveApp& app, Terminal& terminal, ForkChannel& channel,
                                const ForkLauncher& launch);

// The whole command. `runner` does the forks (run_fork_resume by default).
CommandOutcome cmd_observe(const std::filesystem::path& project_root,
                           const events::StoreBackend& store, const std::optional<std::string>& run,
                           ForkRunner runner = {});

}  // namespace velk::cli::observe
