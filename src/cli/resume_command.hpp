#pragma once
// `velk resume STREAM --from-step STEP`: runs an earlier pipeline run again from one step in a
// new stream. The steps upstream of the fork keep their recorded outputs; the fork step and
// everything that depends on it run again against the project as it is on disk now. With
// --dry-run only the plan is printed and nothing is written or started.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/console.hpp"
#include "handlers/resume_pipeline.hpp"

namespace velk::cli {

// The plan block: a title ("(dry-run)" after it for a dry run), the pipeline and fork step, the
// parent stream, the frozen steps (or the note that the fork is the first step), the steps to
// run again, and an empty line after a plan that is about to run. Colour sequences are written
// whether or not the stream is a terminal.
util::TerminalText resume_plan_text(const handlers::ResumePlan& plan, bool dry_run);

// The whole command. Dry run: resolves the store of the project directory, refuses a missing
// SQLite file ("no event store found at {}. Cannot dry-run resume.", creating nothing), opens the
// store ("failed to open event store: {}"), plans and prints the plan; no runtime, approval
// channel or MCP server is started. Full run: builds the runtime, starts the approval channels,
// plans, prints the plan, resumes, stops the approval channels, then the runtime's connectors,
// outputs and MCP servers, and prints the outcome ("pipeline had failing steps" when a step
// failed). What was started is stopped before the command returns, on the ways out that end
// early too (the started runtime's owner stops it when it goes). With `handle_signals`, Ctrl-C and
// SIGTERM stop the resumed run as RunInterruption says. Errors of the project check, the
// store, the build, the approval start-up, the plan and the resume are returned unchanged.
CommandOutcome cmd_resume(const std::string& stream, const std::string& from_step, bool dry_run,
                          const std::optional<std::string>& approval,
                          const std::optional<std::string>& callback_url,
                          const std::filesystem::path& project_dir, Console console = {},
                          bool handle_signals = false);

}  // namespace velk::cli
