#include "cli/run_command.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "cli/dispatcher.hpp"
#include "config/run_inputs.hpp"
#include "handlers/run_pipeline.hpp"
#include "assembly/builder.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {
namespace {

std::string available_pipelines(const config::Project& project) {
  std::string names;
  for (const auto& [name, pipeline] : project.pipelines) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names.empty() ? "(none)" : names;
}

CommandOutcome write_all(std::FILE* out, const util::TerminalText& text) {
  if (!put(out, text)) return write_failure_outcome(errno);
  return {};
}

}  // namespace

RunInterruption::RunInterruption(bool handle, std::FILE* err) {
  if (!handle) return;
  announce_.emplace(
      stop_.get_token(), std::function<void()>([err] {
        put(err,
            "\nvelk: interrupted: stopping the run, recording its end and closing its "
            "shell sessions and MCP servers (press Ctrl-C again to quit at once)\n");
        std::fflush(err);
      }));
  signals_.emplace(stop_, SecondSignal::end_at_once);
  // Without handlers a signal ends the process as it always would.
  if (!signals_->installed()) signals_.reset();
}

CommandOutcome RunInterruption::outcome(bool run_recorded) const {
  if (run_recorded)
    return interrupted_error("interrupted: the run's end is recorded as failed (see `velk runs`)");
  return interrupted_error("interrupted before the run started: nothing was recorded");
}

CommandRuntime::CommandRuntime(std::shared_ptr<runtime::Runtime> runtime)
    : runtime_(std::move(runtime)) {}

CommandRuntime::~CommandRuntime() {
  shutdown();
}

namespace {

// Outside the service an output's stop finishes every delivery of what the run stored, each
// through its whole retry budget: the command waits for them rather than leaving them to a
// process that is about to end, and says so when that takes longer than the usual stop.
void finish_outputs(runtime::Runtime& runtime) {
  std::vector<connectors::ConnectorHandle> running;
  {
    util::MutexLock lock(runtime.lingering_mutex);
    running.swap(runtime.lingering);
  }
  if (running.empty()) return;
  std::string names;
  for (const auto& handle : running)
    names += (names.empty() ? "'" : ", '") + util::terminal_line(handle.name) + "'";
  std::fprintf(stderr,
               "velk: waiting for %s to finish delivering what the run stored (Ctrl-C twice to "
               "quit at once)\n",
               names.c_str());
  std::fflush(stderr);
  for (auto& handle : running) handle.task.join();
}

}  // namespace

void CommandRuntime::shutdown() {
  if (!runtime_) return;
  runtime::shutdown_plugin_handles(*runtime_);
  finish_outputs(*runtime_);
  runtime::shutdown_mcp_registry(*runtime_);
  stop_approval_channels(channels_);
  runtime_.reset();
}

std::expected<std::unique_ptr<CommandRuntime>, std::string> start_command_runtime(
    config::Project project, const std::filesystem::path& root,
    const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
    const ApprovalStartup& startup) {
  // The project goes to the builder; the channels are started from this copy of its settings.
  config::ProjectConfig settings = project.config;
  std::optional<std::string> channel = default_approval_channel(approval, settings);
  assembly::RuntimeBuilder builder;
  builder.project = std::move(project);
  builder.project_root = root;
  builder.approval_channel = std::move(channel);
  auto built = assembly::RuntimeBuilder::build_async(std::move(builder));
  if (!built) return std::unexpected(std::move(built.error()));
  auto started = std::make_unique<CommandRuntime>(std::move(*built));
  auto channels =
      start_approval_channels(settings, started->runtime().bus, approval, callback_url, startup);
  // A refused start-up still stops what the build started (MCP servers, connectors, outputs):
  // `started` shuts down as it goes.
  if (!channels) return std::unexpected(std::move(channels.error()));
  started->channels_ = std::move(*channels);
  return started;
}

std::expected<std::map<std::string, std::string>, std::string> parse_run_inputs(
    const std::vector<std::string>& values) {
  std::map<std::string, std::string> inputs;
  for (const std::string& value : values) {
    std::size_t equals = value.find('=');
    if (equals == std::string::npos) {
      return std::unexpected(fmt::format("invalid input '{}': expected KEY=VALUE format", value));
    }
    inputs.insert_or_assign(value.substr(0, equals), value.substr(equals + 1));
  }
  return inputs;
}

CommandOutcome cmd_run(const CliCommand::Run& run, const std::filesystem::path& project_dir,
                       Console console, bool handle_signals) {
  auto project = require_project(project_dir);
  if (!project) return std::unexpected(project.error());
  auto found = project->pipelines.find(run.pipeline);
  if (found == project->pipelines.end()) {
    return std::unexpected(fmt::format("pipeline '{}' not found. Available: {}", run.pipeline,
                                       available_pipelines(*project)));
  }
  auto inputs = parse_run_inputs(run.inputs);
  if (!inputs) return std::unexpected(inputs.error());
  // Refused before anything is shown or recorded.
  if (auto checked = config::check_run_inputs(found->second, *inputs); !checked)
    return usage_error(checked.error());
  // A run calls a model: a model section it cannot use is refused before the header too.
  if (project->unresolved_llm_setting) return std::unexpected(*project->unresolved_llm_setting);
  util::TerminalText header =
      util::TerminalText::format("Pipeline: {}\n", util::TerminalText::line(found->second.name));
  if (found->second.description) {
    header +=
        util::TerminalText::format("  {}\n", util::TerminalText::line(*found->second.description));
  }
  header += "\n";
  if (auto shown = write_all(console.out, header); !shown) return shown;

  // Installed before the build, so a Ctrl-C while MCP servers start still stops them in order.
  RunInterruption interruption(handle_signals, console.err);
  auto started =
      start_command_runtime(std::move(*project), project_dir, run.approval, run.callback_url);
  if (!started) return std::unexpected(started.error());
  if (interruption.interrupted()) return interruption.outcome(false);
  for (const std::string& line : assembly::mcp_start_warnings((*started)->runtime(), run.pipeline))
    print_warning(console.err, line);
  // The run's progress is written straight to standard output: what is buffered goes first.
  std::fflush(console.out);
  auto result = handlers::run_pipeline(
      (*started)->runtime(), handlers::RunPipelineRequest::create(run.pipeline, std::move(*inputs)),
      handlers::console_progress(), interruption.token());
  (*started)->shutdown();
  if (interruption.interrupted() && (!result || !result->success))
    return interruption.outcome(true);
  if (!result) return std::unexpected(result.error());

  util::TerminalText outcome = util::OwnText("---\n");
  outcome += result->success ? util::OwnText("Pipeline completed successfully.\n")
                             : util::OwnText("Pipeline completed with errors.\n");
  if (result->final_output) {
    outcome += util::TerminalText::format("\nFinal output:\n{}\n",
                                          util::TerminalText::lines(*result->final_output));
  }
  if (auto shown = write_all(console.out, outcome); !shown) return shown;
  if (!result->success) return std::unexpected(std::string("pipeline had failing steps"));
  return {};
}

}  // namespace velk::cli
