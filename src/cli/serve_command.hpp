#pragma once
// `velk serve PIPELINE`: the project as a long-lived service for one pipeline. Its input
// connectors request runs, every request for the served pipeline (from this process or, through
// the store watcher, from any other process writing the same store) is run by the event router
// (assembly/event_router.hpp) with a bounded number of runs in flight, its outputs forward the
// resulting events, and Ctrl-C or SIGTERM stops it in order. One server serves a store at a
// time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.hpp"
#include "config/validate.hpp"
#include "events/store/factory.hpp"
#include "assembly/event_router.hpp"
#include "runtime/runtime.hpp"

namespace velk::cli {

// How long shutdown waits, in all, for the connectors, outputs and runs it stops at once.
inline constexpr std::chrono::seconds kServeStopBudget{6};
// The least the outputs get at the stop, after the runs' ends are recorded, even when the runs
// took the whole budget.
inline constexpr std::chrono::milliseconds kOutputStopGrace{1000};
using assembly::kServiceStoppedError;

// What tests change; the command uses the defaults.
struct ServeOptions {
  Console console;
  // Install the SIGINT/SIGTERM handling for the service's lifetime.
  bool handle_signals = true;
  // A stop that ends the service like a signal does.
  std::stop_token stop;
  // Runs in flight and the waiting requests past which the webhook refuses more.
  assembly::RouterSettings router;
  // After a stop that left runs behind, end the process (status 0) instead of returning: the
  // command line sets it, since those runs must not meet the process's exit.
  bool end_process_when_left_behind = false;
};

// Start-up, strictly in order: the approval channel name, the store location, the lock of the
// store file under any of its names (cli/serve_lock.hpp; held by another server: the error
// "another velk serve (pid N) is already serving the store <path>", nothing started), the store,
// the router's subscription (before any connector can publish), the requests an earlier server left
// open (assembly/run_recovery.hpp), the runtime (MCP servers, tools, connectors and outputs; one
// that fails to start is the command's error), the approval channels (likewise), the store watcher
// (from where the store ended when it was opened), the banner; then the open requests are closed or
// queued. Then it serves until a stop; shutdown cancels the watcher, then every run, connector and
// output at once within kServeStopBudget (a run cut short, or a request still waiting, is recorded
// as failed with kServiceStoppedError; a run that overruns the budget is left behind), then the MCP
// servers and the approval channels. Returns success after an orderly stop; a start-up failure is
// the error of its step.
CommandOutcome cmd_serve(config::Project project, const std::string& pipeline,
                         const std::filesystem::path& root,
                         const std::optional<std::string>& approval,
                         const std::optional<std::string>& callback_url,
                         std::uint64_t poll_interval_ms, const ServeOptions& options = {});

// The console line of a request the router took ("received") or passed by ("ignored", with its
// reason in `tail`), its texts from outside escaped for the terminal.
std::string serve_request_line(std::string_view verb, const assembly::RouterRequest& request,
                               std::string_view tail);

// The watcher settings of a poll interval in milliseconds.
runtime::StoreWatcherSettings serve_watcher_settings(std::uint64_t poll_interval_ms);

// The store as the banner shows it: a file path as it stands, a URL with its password hidden.
std::string serve_store_display(const events::StoreBackend& store);

// One banner line per input connector the service started, in configuration order: its type,
// its name and what it listens on or reads (a webhook's address and path, a timer's period, a
// file's path, a polled address with its password hidden).
std::vector<std::string> serve_input_lines(const config::ProjectConfig& config);

// The banner printed once the service listens, with the input lines before its last line.
std::string serve_banner(const std::string& pipeline, const events::StoreBackend& store,
                         std::uint64_t poll_interval_ms,
                         const std::vector<std::string>& inputs = {});

}  // namespace velk::cli
