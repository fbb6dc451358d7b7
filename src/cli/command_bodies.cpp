/*
 * Builds the table of command bodies once and hands the same table to every caller. Each entry is
 * a lambda that forwards the plain values the dispatcher has already checked to that command's
 * implementation, adding only the fixed arguments and options the command line always uses.
 */
#include "cli/command_bodies.hpp"

#include <fmt/format.h>

#include "cli/observe/observe.hpp"

#include "cli/init_examples.hpp"
#include "cli/mcp_probe_command.hpp"
#include "cli/resume_command.hpp"
#include "cli/run_command.hpp"
#include "cli/runs_command.hpp"
#include "cli/serve_command.hpp"

namespace velk::cli {
namespace {

// The entry of a body this build does not have: it refuses, naming the command.
template <class... Args>
auto not_built(const char* command) {
  return [command](const Args&...) -> CommandOutcome {
    return std::unexpected(fmt::format("`velk {}` is not built in this version", command));
  };
}

CommandBodies make_bodies() {
  CommandBodies bodies;
  // The dispatcher has already resolved `dir` from --dir or the working directory. run and resume
  // both end their calls with an empty braced value and true.
  bodies.run = [](const CliCommand::Run& run, const Path& dir) {
    return cmd_run(run, dir, {}, true);
  };
  bodies.serve = [](config::Project project, const std::string& pipeline, const Path& root,
                    const OptionalText& approval, const OptionalText& callback_url,
                    std::uint64_t poll_interval_ms, std::uint64_t max_runs) {
    // --max-runs arrives as u64 and becomes the router's size_t bound. The dispatcher has already
    // refused 0, so a request for 64 gives a router that admits 64 runs at once.
    ServeOptions options;
    options.router.max_runs = static_cast<std::size_t>(max_runs);
    options.end_process_when_left_behind = true;
    return cmd_serve(std::move(project), pipeline, root, approval, callback_url, poll_interval_ms,
                     options);
  };
  bodies.runs = [](const OptionalText& pipeline, std::uint64_t limit, bool raw,
                   const Path& project_dir) { return cmd_runs(pipeline, limit, raw, project_dir); };
  // The store is resolved before this call, and a SQLite store has been checked to exist as a
  // file. A PostgreSQL URL is passed on unchecked.
  bodies.observe = [](const Path& dir, const events::StoreBackend& store, const OptionalText& run) {
    return observe::cmd_observe(dir, store, run);
  };
  bodies.resume = [](const std::string& stream, const std::string& from_step, bool dry_run,
                     const OptionalText& approval, const OptionalText& callback_url,
                     const Path& dir) {
    return cmd_resume(stream, from_step, dry_run, approval, callback_url, dir, {}, true);
  };
  bodies.mcp_probe = [](const config::McpServerConfig& server, const std::string& name,
                        const std::vector<std::string>& command, std::uint64_t init_timeout_secs,
                        std::uint64_t call_timeout_secs) {
    return cmd_mcp_probe(server, name, command, init_timeout_secs, call_timeout_secs);
  };
  // The three example writers share one signature (InitWriter), so a caller can pick among them by
  // the --example name and call whichever it picked the same way.
  bodies.init_research = [](const Path& dir, const std::string& name) {
    return init_example_research(dir, name);
  };
  bodies.init_mcp = [](const Path& dir, const std::string& name) {
    return init_example_mcp(dir, name);
  };
  bodies.init_telegram = [](const Path& dir, const std::string& name) {
    return init_example_telegram(dir, name);
  };
  return bodies;
}

}  // namespace

const CommandBodies& command_bodies() {
  // A function-local static is built on the first call, once even when threads race, and every
  // later call returns the same reference.
  static const CommandBodies bodies = make_bodies();
  return bodies;
}

}  // namespace velk::cli
