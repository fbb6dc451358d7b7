/*
 * Declares the whole `velk` grammar as constexpr tables that parsing, usage lines and help pages
 * read. Small constructor functions fill only the ArgSpec fields an argument needs and leave the
 * rest at their defaults. Each command's argument array is bound to a CommandSpec with its length,
 * the `mcp` group nests its own table, and the root spec holds the eleven commands. Argument ids
 * are the keys extraction reads back into CliCommand's record fields, so an id renamed here must
 * be renamed there too.
 */
#include "cli/command_tree.hpp"

#include <iterator>

#include "util/version.hpp"

namespace velk::cli {
namespace {

// run, serve and resume take the second text. events, verify, pipelines, runs and observe take the
// first.
constexpr std::string_view kDirHelp = "Project root directory";
constexpr std::string_view kDirHelpCwd = "Project root directory (defaults to cwd)";
constexpr std::string_view kApprovalHelp =
    "Send every approval to a prompt on this terminal, whatever `approvals:` in project.yml "
    "says. When omitted, the `approvals:` section routes them (a terminal prompt when that "
    "section is absent)";
// The one routing an approval can be forced to; any other value is refused before the command
// starts.
constexpr std::string_view kApprovalChoices[] = {"terminal"};

// Every --dir uses the same id "dir" and the same -d/--dir spelling. This is what lets
// CliCommand::dir read any command's directory by one id. The value is parsed as a Path.
constexpr ArgSpec dir_option(std::string_view help) {
  return {.id = "dir",
          .kind = ArgKind::Option,
          .type = ValueType::Path,
          .short_name = 'd',
          .long_name = "dir",
          .value_name = "DIR",
          .help = help};
}
// Leaves `type` at its default, so the value stays text. Callers pass 0 as short_name for the
// options given no one-letter form, such as --example and --callback-url.
constexpr ArgSpec text_option(std::string_view id, char short_name, std::string_view long_name,
                              std::string_view value_name, std::string_view help) {
  return {.id = id,
          .kind = ArgKind::Option,
          .short_name = short_name,
          .long_name = long_name,
          .value_name = value_name,
          .help = help};
}
// Kept so that scripts which pass it still run: no approval channel reads it.
constexpr std::string_view kCallbackHelp = "Accepted and ignored: it has no effect";
// Shared by run, serve and resume so that all three accept the flag with the same spelling and
// help text.
constexpr ArgSpec callback_url_option() {
  return text_option("callback_url", 0, "callback-url", "CALLBACK_URL", kCallbackHelp);
}
// Long form only. `choices` limits the value to kApprovalChoices, so `--approval terminal` is
// accepted and any other word is refused at parse time.
constexpr ArgSpec approval_option() {
  return {.id = "approval",
          .kind = ArgKind::Option,
          .long_name = "approval",
          .value_name = "APPROVAL",
          .help = kApprovalHelp,
          .choices = kApprovalChoices};
}
// Sets the type to U64 and gives the default as text. The defaults used below (50, 100, 64, 15,
// 30) equal the initial values of the matching record fields, so a record built without parsing
// agrees with one parsed from a bare command.
constexpr ArgSpec number_option(std::string_view id, char short_name, std::string_view long_name,
                                std::string_view value_name, std::string_view default_value,
                                std::string_view help) {
  return {.id = id,
          .kind = ArgKind::Option,
          .type = ValueType::U64,
          .short_name = short_name,
          .long_name = long_name,
          .value_name = value_name,
          .default_value = default_value,
          .help = help};
}
// A Flag takes no value. Its presence sets the matching bool field, such as `raw` or `dry_run`.
constexpr ArgSpec flag(std::string_view id, char short_name, std::string_view long_name,
                       std::string_view help) {
  return {.id = id,
          .kind = ArgKind::Flag,
          .short_name = short_name,
          .long_name = long_name,
          .help = help};
}
// `required` is false only for schema's KIND, which may be left out in favour of --all.
constexpr ArgSpec positional(std::string_view id, std::string_view value_name, bool required,
                             std::string_view help) {
  return {.id = id,
          .kind = ArgKind::Positional,
          .value_name = value_name,
          .required = required,
          .help = help};
}

// No dir option here, so the Init record has no --dir for dispatch to resolve.
constexpr ArgSpec init_args[] = {
    text_option("name", 'n', "name", "NAME", "Project name (defaults to directory name)"),
    text_option("example", 0, "example", "EXAMPLE",
                "Scaffold from a built-in example (e.g. \"research\")"),
};

// The id is "inputs" while the spelling is --input/-i. `repeatable` lets `-i a=1 -i b=2` collect
// both values into RunCommand::inputs in the order given.
constexpr ArgSpec run_args[] = {
    positional("pipeline", "PIPELINE", true, "Pipeline name to execute"),
    {.id = "inputs",
     .kind = ArgKind::Option,
     .short_name = 'i',
     .long_name = "input",
     .value_name = "KEY=VALUE",
     .repeatable = true,
     .help = "Pipeline input in KEY=VALUE format (repeatable)"},
    approval_option(),
    callback_url_option(),
    dir_option(kDirHelpCwd),
};

// --limit counts only the events that pass the --kind filter, as its help says, so `--kind X
// --limit 5` shows up to five X events.
constexpr ArgSpec events_args[] = {
    text_option("stream", 's', "stream", "STREAM", "Filter by stream ID"),
    text_option("kind", 'k', "kind", "KIND", "Filter by event kind tag"),
    number_option("limit", 'l', "limit", "LIMIT", "50",
                  "Maximum number of events to show, counted among those --kind selects"),
    flag("raw", 0, "raw", "Emit raw output (one JSON event per line, pipe-friendly)"),
    flag("verbose", 'v', "verbose", "Show extended detail for each event"),
    dir_option(kDirHelp),
};

constexpr ArgSpec verify_args[] = {
    text_option("stream", 's', "stream", "STREAM",
                "Verify a specific stream (otherwise all streams)"),
    dir_option(kDirHelp),
};

// Neither number option has a short form. --max-runs 0 passes the parser as a valid u64, and
// serve's dispatch branch refuses it before loading the project.
constexpr ArgSpec serve_args[] = {
    positional("pipeline", "PIPELINE", true, "Pipeline name to serve"),
    number_option("poll_interval_ms", 0, "poll-interval-ms", "POLL_INTERVAL_MS", "100",
                  "Polling interval for the cross-process store watcher (ms)"),
    number_option("max_runs", 0, "max-runs", "MAX_RUNS", "64",
                  "Runs in flight at most; later requests wait in a bounded queue"),
    approval_option(),
    callback_url_option(),
    dir_option(kDirHelpCwd),
};

constexpr ArgSpec pipelines_args[] = {
    dir_option(kDirHelp),
};

constexpr ArgSpec runs_args[] = {
    text_option("pipeline", 'p', "pipeline", "PIPELINE", "Filter by pipeline name"),
    number_option("limit", 'l', "limit", "LIMIT", "50", "Maximum number of runs to show"),
    flag("raw", 0, "raw", "Emit raw JSON output (one run per line)"),
    dir_option(kDirHelp),
};

constexpr ArgSpec observe_args[] = {
    text_option("run", 'r', "run", "RUN", "Pre-select a run by stream id"),
    dir_option(kDirHelp),
};

// --from-step is the only option in the tree marked required. It is given with its long name, not
// as a second positional.
constexpr ArgSpec resume_args[] = {
    positional("stream", "STREAM", true, "Parent stream id (see `velk runs` / `velk observe`)"),
    {.id = "from_step",
     .kind = ArgKind::Option,
     .long_name = "from-step",
     .value_name = "FROM_STEP",
     .required = true,
     .help = "Step id at which to fork — this step and everything downstream re-run"},
    flag("dry_run", 0, "dry-run",
         "Print the resume plan (frozen vs re-executed steps) and exit without writing any new "
         "events"),
    approval_option(),
    callback_url_option(),
    dir_option(kDirHelpCwd),
};

// `command` is Trailing and collects the words after `--`, program first. It is not required, so
// an empty list reaches dispatch, which refuses it with its own usage hint. --env values stay
// KEY=VALUE text here and are split later by probe_env_map.
constexpr ArgSpec probe_args[] = {
    positional("name", "NAME", true,
               "Name used in the handshake (cosmetic — doesn't have to match project.yml)"),
    {.id = "env",
     .kind = ArgKind::Option,
     .long_name = "env",
     .value_name = "KEY=VALUE",
     .repeatable = true,
     .help = "Extra env var for the child process, repeatable. Only PATH is auto-forwarded from "
             "the parent; everything else stays out of the child unless named here"},
    number_option("init_timeout_secs", 0, "init-timeout-secs", "INIT_TIMEOUT_SECS", "15",
                  "Handshake deadline in seconds"),
    number_option("call_timeout_secs", 0, "call-timeout-secs", "CALL_TIMEOUT_SECS", "30",
                  "Per-call deadline in seconds (affects tools/list here)"),
    {.id = "command",
     .kind = ArgKind::Trailing,
     .value_name = "COMMAND",
     .help = "Command and args for the MCP server (prefix with `--`)"},
};

// Both arguments are optional, so `velk schema`, `velk schema agent` and `velk schema --all` all
// parse.
constexpr ArgSpec schema_args[] = {
    positional("kind", "KIND", false, "Config kind: project, agent, pipeline, tool"),
    flag("all", 0, "all", "Print schemas for all config kinds"),
};

// probe is the only subcommand, which matches McpCommand's variant holding only Probe.
constexpr CommandSpec mcp_commands[] = {
    {.name = "probe",
     .about = "Spawn an MCP server, handshake, list its tools, and shut down",
     .long_about =
         "Spawn an MCP server, handshake, list its tools, and shut down.\n\n"
         "Does not require a project directory or an LLM — use it to discover what a server "
         "advertises before writing an `allow:` whitelist.\n\n"
         "Example: velk mcp probe fs -- npx -y @modelcontextprotocol/server-filesystem /tmp "
         "velk mcp probe fetch -- uvx mcp-server-fetch",
     .args = probe_args,
     .arg_count = std::size(probe_args)},
};

// N is deduced from the array reference, so arg_count always equals the array's length and cannot
// drift when an argument is added.
template <std::size_t N>
constexpr CommandSpec leaf(std::string_view name, std::string_view about, const ArgSpec (&args)[N],
                           std::string_view long_about = {}) {
  return {.name = name, .about = about, .long_about = long_about, .args = args, .arg_count = N};
}

// The order here is the order of CliCommand's variant alternatives (init first, schema last), and
// command_tree.hpp lists it the same way. Keep all three in step when a command is added.
constexpr CommandSpec velk_commands[] = {
    leaf("init", "Initialize a new velk project in the current directory", init_args),
    leaf("run", "Run a pipeline", run_args),
    leaf("events", "List and inspect events from the store", events_args),
    leaf("verify", "Verify hash chain integrity of the event store", verify_args),
    leaf("serve", "Run a pipeline as a long-lived service that reacts to PipelineRequested events",
         serve_args),
    leaf("pipelines", "List the project's pipelines and check the whole project as a run loads it",
         pipelines_args),
    leaf("runs", "List pipeline runs recorded in the event store", runs_args),
    leaf("observe", "Interactive TUI for browsing runs, pipeline graph, and event timeline",
         observe_args),
    leaf("resume", "Fork-resume a previous pipeline run from a chosen step", resume_args,
         "Fork-resume a previous pipeline run from a chosen step.\n\n"
         "Steps upstream of `--from-step` are frozen — their events from the parent stream are "
         "copied to a new stream and they are not re-executed. The fork step and its "
         "DAG-descendants run from scratch using the current pipelines/agents config from disk."),
    {.name = "mcp",
     .about = "MCP server utilities (probe a server, inspect tools)",
     .subcommands = mcp_commands,
     .subcommand_count = std::size(mcp_commands),
     .subcommand_required = true},
    leaf("schema", "Print JSON Schema for a config kind (project, agent, pipeline, tool)",
         schema_args),
};

// The root spec: it carries the version text from util/version.hpp and requires a subcommand, as
// the `mcp` group does.
constexpr CommandSpec velk = {
    .name = "velk",
    .about =
        "Event-sourced agent engine with boundary contracts, hash-chain audit, and "
        "declarative pipelines",
    .subcommands = velk_commands,
    .subcommand_count = std::size(velk_commands),
    .version = kVersion,
    .subcommand_required = true,
};

}  // namespace

// Returns a reference to a namespace-scope constexpr object, valid for the whole program.
const CommandSpec& velk_command() {
  return velk;
}

}  // namespace velk::cli
