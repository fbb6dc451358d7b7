/*
 * Turns a parsed CliCommand into a run of its command. run_command loads the dotenv for the
 * command's --dir and then visits the variant. Each branch resolves the project directory and
 * makes that command's checks before calling either a table body or a command function directly.
 * dispatch_command runs against the built-in table and returns only on success. On any error,
 * error_report turns the text into a printed line and an exit status, and the process ends through
 * end_process.
 */
#include "cli/dispatcher.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "cli/dotenv.hpp"
#include "cli/events_command.hpp"
#include "cli/init_command.hpp"
#include "cli/pipelines_command.hpp"
#include "cli/store_location.hpp"
#include "cli/verify_command.hpp"
#include "config/schema.hpp"

namespace velk::cli {
namespace {

using std::filesystem::path;

CommandOutcome serve_branch(const CliCommand::Serve& serve, const CommandBodies& bodies) {
  // Checked first, so `--max-runs 0` fails before the directory or project is read.
  if (serve.max_runs == 0) return std::unexpected(std::string("--max-runs must be at least 1"));
  auto dir = resolve_project_dir(serve.dir);
  if (!dir) return std::unexpected(dir.error());
  auto project = require_project(*dir);
  if (!project) return std::unexpected(project.error());
  // Builds the list shown in the error. Pipelines "a" and "b" give "Available: a, b", in the
  // container's iteration order, and a project with none gives "Available: (none)".
  if (!project->pipelines.contains(serve.pipeline)) {
    std::string available;
    for (const auto& [name, pipeline] : project->pipelines) {
      if (!available.empty()) available += ", ";
      available += name;
    }
    if (available.empty()) available = "(none)";
    return std::unexpected(
        fmt::format("pipeline '{}' not found. Available: {}", serve.pipeline, available));
  }
  // The loaded project is moved into the body. The directory and options are passed as they are.
  return bodies.serve(std::move(*project), serve.pipeline, *dir, serve.approval, serve.callback_url,
                      serve.poll_interval_ms, serve.max_runs);
}

CommandOutcome observe_branch(const CliCommand::Observe& observe, const CommandBodies& bodies) {
  auto dir = resolve_project_dir(observe.dir);
  if (!dir) return std::unexpected(dir.error());
  auto store = resolve_store_path(*dir);
  if (!store) return std::unexpected(store.error());
  // Only a SQLite store is checked to exist. A PostgreSQL backend passes through for the body to
  // connect to.
  if (auto* sqlite = std::get_if<events::SqliteBackend>(&*store)) {
    if (!path_exists(sqlite->path)) return std::unexpected(no_store_message(sqlite->path));
  }
  return bodies.observe(*dir, *store, observe.run);
}

CommandOutcome probe_branch(const McpCommand::Probe& probe, const CommandBodies& bodies) {
  // The trailing command is not required by the parser, so an empty one is refused here.
  if (probe.command.empty()) {
    return std::unexpected(
        std::string("missing command (usage: velk mcp probe <name> -- <cmd> [args...])"));
  }
  // Key errors in --env stop the command before a server config is built.
  auto env = probe_env_map(probe.env);
  if (!env) return std::unexpected(env.error());
  config::McpServerConfig server;
  server.name = probe.name;
  server.command = probe.command;
  server.env = std::move(*env);
  return bodies.mcp_probe(server, probe.name, probe.command, probe.init_timeout_secs,
                          probe.call_timeout_secs);
}

// Runs `body` with the project directory of a command that has --dir.
template <class Body>
CommandOutcome with_dir(const CliCommand::Path& dir, Body&& body) {
  auto resolved = resolve_project_dir(dir);
  if (!resolved) return std::unexpected(resolved.error());
  return body(*resolved);
}

}  // namespace

// An explicit --dir is returned as given, without any existence check. Only a missing --dir falls
// back to the working directory.
std::expected<path, std::string> resolve_project_dir(const CliCommand::Path& dir) {
  if (dir) return *dir;
  std::error_code error;
  path current = std::filesystem::current_path(error);
  if (error) return std::unexpected("cannot determine current directory: " + error.message());
  return current;
}

std::expected<config::Project, std::string> require_project(const path& dir) {
  // Existence is checked before loading, so a missing file gets the hint to run `velk init`
  // instead of a load error.
  if (!path_exists(dir / "project.yml")) {
    return std::unexpected(
        fmt::format("no project.yml found in {}. Run `velk init` first.", dir.string()));
  }
  auto project = config::load_project(dir);
  if (!project) return std::unexpected("failed to load project: " + project.error().message());
  return std::move(*project);
}

std::expected<std::map<std::string, std::string>, std::string> probe_env_map(
    const std::vector<std::string>& values) {
  std::map<std::string, std::string> env;
  for (const std::string& value : values) {
    // Splits at the first '='. "A=b=c" gives key "A" and value "b=c", and "A=" gives an empty
    // value. "A" and "=x" are refused. A repeated key keeps the last value given.
    std::size_t equals = value.find('=');
    if (equals == std::string::npos) {
      return std::unexpected(fmt::format("--env expects KEY=VALUE, got '{}'", value));
    }
    if (equals == 0) return std::unexpected(fmt::format("--env key is empty in '{}'", value));
    env.insert_or_assign(value.substr(0, equals), value.substr(equals + 1));
  }
  return env;
}

CommandOutcome run_command(const CliCommand& command, const CommandBodies& bodies,
                           Console console) {
  // The dotenv is loaded before any branch runs. It uses the command's --dir, which is none for
  // init, mcp probe and schema.
  load_dotenv(command.dir());
  using C = CliCommand;
  return std::visit(
      [&](const auto& record) -> CommandOutcome {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, C::Init>) {
          return cmd_init(record.name, record.example, bodies, console);
        } else if constexpr (std::is_same_v<T, C::Run>) {
          return with_dir(record.dir, [&](const path& dir) { return bodies.run(record, dir); });
        } else if constexpr (std::is_same_v<T, C::Events>) {
          return with_dir(record.dir,
                          [&](const path& dir) { return cmd_events(record, dir, console); });
        } else if constexpr (std::is_same_v<T, C::Verify>) {
          return with_dir(record.dir,
                          [&](const path& dir) { return cmd_verify(record, dir, console); });
        } else if constexpr (std::is_same_v<T, C::Serve>) {
          return serve_branch(record, bodies);
        } else if constexpr (std::is_same_v<T, C::Pipelines>) {
          return with_dir(record.dir, [&](const path& dir) { return cmd_pipelines(dir, console); });
        } else if constexpr (std::is_same_v<T, C::Runs>) {
          return with_dir(record.dir, [&](const path& dir) {
            return bodies.runs(record.pipeline, record.limit, record.raw, dir);
          });
        } else if constexpr (std::is_same_v<T, C::Observe>) {
          return observe_branch(record, bodies);
        } else if constexpr (std::is_same_v<T, C::Resume>) {
          return with_dir(record.dir, [&](const path& dir) {
            return bodies.resume(record.stream, record.from_step, record.dry_run, record.approval,
                                 record.callback_url, dir);
          });
        } else if constexpr (std::is_same_v<T, C::Mcp>) {
          // McpCommand's variant holds only Probe, so this std::get cannot throw.
          return probe_branch(std::get<McpCommand::Probe>(record.command.value), bodies);
        } else {
          // Compilation fails here if CliCommand gains an alternative that has no branch above.
          static_assert(std::is_same_v<T, C::Schema>);
          return config::cmd_schema(record.kind, record.all, console.out);
        }
      },
      command.value);
}

// The mark picks the status: a usage error gives 2 plus the --help hint line, an interrupted
// command gives 130, and anything else gives 1.
ErrorReport error_report(std::string_view error) {
  if (auto usage = usage_error_message(error))
    return {.text = error_line(*usage) + "\nFor more information, try '--help'.\n", .status = 2};
  if (auto interrupted = interrupted_error_message(error))
    return {.text = error_line(*interrupted), .status = 130};
  return {.text = error_line(error), .status = 1};
}

void dispatch_command(CliCommand command) {
  CommandOutcome outcome = run_command(command, command_bodies());
  if (outcome) {
    // What the command printed goes out before the host writes anything of its own. A reader
    // that has gone away is no failure of the command.
    if (std::fflush(stdout) != 0) outcome = write_failure_outcome(errno);
    if (outcome) return;
  }
  // Any stdout the command wrote goes out before the error line on stderr.
  std::fflush(stdout);
  const ErrorReport report = error_report(outcome.error());
  put(stderr, report.text);
  // Errors end the process here through _exit, so dispatch_command returns only after success.
  end_process(report.status);
}

}  // namespace velk::cli
