/*
 * Prints the plan for resuming a recorded stream from one step, and runs the `resume` command. A
 * dry run opens the existing event store, computes the plan from it and prints it, and starts
 * nothing. A full run first installs signal handling, then builds the runtime with its approval
 * channels and plans against that runtime. It then prints warnings and the plan, resumes, shuts
 * the runtime down, and prints the new stream and its outcome. The shutdown comes before any
 * result is reported, so interruption and errors are judged only after everything started has been
 * stopped.
 */
#include "cli/resume_command.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/approval_startup.hpp"
#include "cli/dispatcher.hpp"
#include "cli/run_command.hpp"
#include "cli/store_location.hpp"
#include "events/store/factory.hpp"
#include "assembly/builder.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {
namespace {

constexpr util::OwnText kYellow = "\x1b[33m";
constexpr util::OwnText kGreen = "\x1b[32m";

// errno is read right after the failed put, so the outcome carries that call's error and no later
// call can change it.
CommandOutcome write_all(std::FILE* out, const util::TerminalText& text) {
  if (!put(out, text)) return write_failure_outcome(errno);
  return {};
}

// Works from the store on disk and the loaded project alone; no runtime is built, so no MCP
// server, connector or approval channel is started for a dry run.
CommandOutcome dry_run(const std::string& stream, const std::string& from_step,
                       const config::Project& project, const std::filesystem::path& dir,
                       Console console) {
  auto store = open_existing_store(dir, "Cannot dry-run resume.", &project.config);
  if (!store) return std::unexpected(std::move(store.error()));
  auto plan = handlers::compute_resume_plan(**store, project, stream, from_step);
  if (!plan) return std::unexpected(plan.error());
  return write_all(console.out, resume_plan_text(*plan, true));
}

}  // namespace

util::TerminalText resume_plan_text(const handlers::ResumePlan& plan, bool dry_run) {
  using util::TerminalText;
  // Joins step names with ", " and escapes the result as one line, so {"a", "b"} shows as "a, b";
  // an empty list gives empty text.
  const auto joined = [](const std::vector<std::string>& steps) {
    return TerminalText::line(fmt::format("{}", fmt::join(steps, ", ")));
  };
  TerminalText text;
  if (dry_run) {
    text += TerminalText::format("{}Resume plan{} {}(dry-run){}\n", kBold, kReset, kDim, kReset);
  } else {
    text += TerminalText::format("{}Resume plan{}\n", kBold, kReset);
  }
  text +=
      TerminalText::format("  pipeline: {}    fork at: {}{}{}\n", TerminalText::line(plan.pipeline),
                           kYellow, TerminalText::line(plan.fork_at_step), kReset);
  text += TerminalText::format("  parent:   {}{}{}\n", kDim,
                               TerminalText::line(plan.parent_stream_id), kReset);
  if (plan.frozen_steps.empty()) {
    text += TerminalText::format("  {}frozen:{}        (none — fork step is the first step)\n",
                                 kDim, kReset);
  } else {
    text += TerminalText::format("  {}frozen ({}):{}    {}\n", kDim, plan.frozen_steps.size(),
                                 kReset, joined(plan.frozen_steps));
    text += TerminalText::format(
        "  {}↳ events copied verbatim from parent; current configs NOT applied{}\n", kDim, kReset);
  }
  text += TerminalText::format("  {}re-execute ({}):{} {}\n", kYellow, plan.rerun_steps.size(),
                               kReset, joined(plan.rerun_steps));
  // Only a plan that is about to run gets the blank line, which separates it from the resumed
  // run's own output.
  if (!dry_run) text += "\n";
  return text;
}

CommandOutcome cmd_resume(const std::string& stream, const std::string& from_step,
                          bool dry_run_only, const std::optional<std::string>& approval,
                          const std::optional<std::string>& callback_url,
                          const std::filesystem::path& project_dir, Console console,
                          bool handle_signals) {
  // The stream id is checked before the project is loaded, so a bad id fails without reading the
  // project directory.
  if (auto whole = check_whole_stream_id(stream); !whole) return whole;
  auto project = require_project(project_dir);
  if (!project) return std::unexpected(project.error());
  // The dry run returns before RunInterruption is constructed, so no signal handlers are installed
  // for it.
  if (dry_run_only) return dry_run(stream, from_step, *project, project_dir, console);

  // The runtime's parts and the channels are stopped on every way out of here, not only after
  // a finished resume: a refused --approval or a failed plan leaves no MCP server behind.
  RunInterruption interruption(handle_signals, console.err);
  auto started = start_command_runtime(std::move(*project), project_dir, approval, callback_url);
  if (!started) return std::unexpected(started.error());
  // A signal during the build means nothing was recorded yet (outcome(false)); the unique_ptr's
  // destructor still shuts the runtime down.
  if (interruption.interrupted()) return interruption.outcome(false);
  runtime::Runtime& runtime = (*started)->runtime();

  auto plan = handlers::plan(runtime, stream, from_step);
  if (!plan) return std::unexpected(plan.error());
  for (const std::string& line : assembly::mcp_start_warnings(runtime, plan->pipeline))
    print_warning(console.err, line);
  if (auto shown = write_all(console.out, resume_plan_text(*plan, false)); !shown) return shown;
  // Flushed so the plan reaches the stream before anything the resumed run writes.
  std::fflush(console.out);

  auto outcome = handlers::resume_pipeline(runtime, stream, from_step, interruption.token());
  (*started)->shutdown();
  // The interruption message replaces only an error or a failed result; a resume that succeeded
  // despite a late signal is reported as usual.
  if (interruption.interrupted() && (!outcome || !outcome->result.success))
    return interruption.outcome(true);
  if (!outcome) return std::unexpected(outcome.error());

  const auto& result = outcome->result;
  util::TerminalText block = util::TerminalText::format(
      "---\nNew stream: {}\n", util::TerminalText::line(outcome->stream_id));
  block +=
      result.success
          ? util::TerminalText::format("{}Pipeline completed successfully.{}\n", kGreen, kReset)
          : util::TerminalText::format("{}Pipeline completed with errors.{}\n", kYellow, kReset);
  if (result.final_output) {
    block += util::TerminalText::format("\nFinal output:\n{}\n",
                                        util::TerminalText::lines(*result.final_output));
  }
  if (auto shown = write_all(console.out, block); !shown) return shown;
  // The outcome block is printed first, so failing steps still show the new stream id and any
  // final output.
  if (!result.success) return std::unexpected(std::string("pipeline had failing steps"));
  return {};
}

}  // namespace velk::cli
