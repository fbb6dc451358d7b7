#pragma once
// `velk run PIPELINE`: one run of one pipeline of the project, in the foreground, to its end.
// The body loads the project, checks the pipeline and the inputs, assembles the runtime, starts
// the approval channels, runs, shuts everything down and prints the outcome.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "approval/approval_channel.hpp"
#include "cli/approval_startup.hpp"
#include "cli/cli_command.hpp"
#include "cli/console.hpp"
#include "cli/serve_signals.hpp"
#include "config/validate.hpp"
#include "runtime/runtime.hpp"

namespace velk::cli {

// A built runtime with the approval channels started on its bus: what `run` and `resume` start
// and must stop again. shutdown stops the connectors and outputs, waiting for the outputs to
// finish delivering what was stored before it (each delivery bounded by its output's retry
// budget), then the MCP servers, then the approval channels one at a time in start order, and
// releases the runtime; a second call does nothing, and the destructor calls it, so no way out of
// a command leaves a server or a task running.
class CommandRuntime {
 public:
  explicit CommandRuntime(std::shared_ptr<runtime::Runtime> runtime);
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;
  ~CommandRuntime();

  // Only before shutdown.
  runtime::Runtime& runtime() { return *runtime_; }
  void shutdown();

 private:
  friend std::expected<std::unique_ptr<CommandRuntime>, std::string> start_command_runtime(
      config::Project, const std::filesystem::path&, const std::optional<std::string>&,
      const std::optional<std::string>&, const ApprovalStartup&);

  std::shared_ptr<runtime::Runtime> runtime_;
  std::vector<approval::ApprovalChannelHandle> channels_;
};

// Builds the runtime of `project` at `root` with the default approval channel that `approval`
// and the project choose, then starts the approval channels on its bus. The builder's and the
// start-up's error texts are returned unchanged; a runtime built before a refused start-up is
// shut down before the error is returned.
std::expected<std::unique_ptr<CommandRuntime>, std::string> start_command_runtime(
    config::Project project, const std::filesystem::path& root,
    const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
    const ApprovalStartup& startup = {});

// The --input values as a map: each split at its first "=", nothing trimmed, a later value for
// a key replacing the earlier one. "invalid input '{}': expected KEY=VALUE format" for a value
// without "=".
std::expected<std::map<std::string, std::string>, std::string> parse_run_inputs(
    const std::vector<std::string>& values);

// Ctrl-C and SIGTERM for as long as a run of `run` or `resume` goes on, when `handle` is set: the
// first asks the run to stop through token() (the run records its end as interrupted, the
// command then closes what it started) and says so on `err`; a second ends the process at once
// with status 130. Without `handle` nothing is installed and the token never stops.
class RunInterruption {
 public:
  RunInterruption(bool handle, std::FILE* err);
  RunInterruption(const RunInterruption&) = delete;
  RunInterruption& operator=(const RunInterruption&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  bool interrupted() const { return stop_.stop_requested(); }
  // The command's error once interrupted: "interrupted: ..." naming what was recorded.
  CommandOutcome outcome(bool run_recorded) const;

 private:
  std::stop_source stop_;
  std::optional<StopSignals> signals_;
  std::optional<std::stop_callback<std::function<void()>>> announce_;
};

// The whole command after the project directory is known. The run's own progress goes to
// standard output through the pipeline's console sink; the header and the outcome go to
// `console.out`.
// With `handle_signals`, Ctrl-C and SIGTERM stop the run as RunInterruption says.
CommandOutcome cmd_run(const CliCommand::Run& run, const std::filesystem::path& project_dir,
                       Console console = {}, bool handle_signals = false);

}  // namespace velk::cli
