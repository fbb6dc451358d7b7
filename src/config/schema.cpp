// The JSON Schemas of the four configuration file kinds: the field tables of project.yml's own
// records and of agents, tools and pipelines (the entries of project.yml's lists are in
// schema_entries.cpp, the way a table becomes a schema in schema_record.hpp), each kind's
// document, and the `schema` command.

#include "config/schema.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/agent_config.hpp"
#include "config/pipeline_config.hpp"
#include "config/policy_config.hpp"
#include "config/project_config.hpp"
#include "config/schema_record.hpp"
#include "config/tool_config.hpp"

namespace velk::config {

namespace schema {

// ---------------------------------------------------------------------------------------------
// project.yml

template <>
struct Named<ProjectConfig> {  // a document's root: its name is the title, it is never referenced
  // Root records carry only a name and a description. The kinds table below reuses this name as
  // the document title.
  static constexpr std::string_view name = "ProjectConfig";
  static constexpr std::string_view description =
      "Top-level project configuration (`project.yml`).";
};
// Each field entry pairs a key string with a pointer to the ProjectConfig member it reads. After
// this table becomes a record, project_config_schema writes the connectors, outputs and approvals
// arrays into its properties.
template <>
struct Fields<ProjectConfig> {
  using R = ProjectConfig;
  // connectors, outputs and approvals are read later by their factories and stay out of the schema.
  static auto list() {
    return std::tuple{
        field("name", &R::name).required(),
        field("schema_version", &R::schema_version)
            .doc("YAML-schema version this project targets. See [`SCHEMA_VERSION`] "
                 "for the "
                 "compatibility contract. Omitting the field is equivalent to \"pinned to whatever "
                 "the running "
                 "velk-core supports\" \u2014 tolerated for backwards compatibility but warned "
                 "about in CLI "
                 "validation (future slice). New projects scaffolded by `velk init` set this field "
                 "explicitly."),
        field("version", &R::version),
        field("variables", &R::variables),
        field("llm", &R::llm),
        field("defaults", &R::defaults),
        field("policy", &R::policy),
        field("contracts", &R::contracts),
        field("runtime", &R::runtime),
        field("services", &R::services),
        field("mcp_servers", &R::mcp_servers)
            .doc("MCP servers to spawn at startup. Each entry produces one subprocess "
                 "whose advertised "
                 "tools are registered in the `ToolCatalog` under `mcp__<name>__<tool>` ids."),
        field("default_approval_channel", &R::default_approval_channel)
            .doc(
                "Project-wide default approval channel name. "
                "Used when a "
                "pipeline does not declare its own `approval_channel:`. `None` means: if "
                "`--approval=` is also "
                "unset and no `approvals:` section is configured, the runtime auto-spawns a "
                "terminal channel "
                "when stdin is attached (zero-config UX); otherwise the orchestrator fail-closes."),
        field("store", &R::store)
            .doc("Override the event store backend. Accepts:\n\n"
                 "* `sqlite` or omitted \u2192 embedded SQLite at `<root>/.velk/events.db` (the "
                 "zero-config "
                 "default).\n"
                 "* `postgres://...`: PostgreSQL event stores are not supported; such a URL is "
                 "refused.\n\n"
                 "Templated like every other secret-bearing field \u2014 write `store: "
                 "${env.DATABASE_URL}` and "
                 "keep the URL out of the YAML."),
    };
  }
};

// Nested records carry a type_path besides name and description. It has the same `::`-separated
// form as the first argument that project_config_schema passes to g.reference.
template <>
struct Named<LlmConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::LlmConfig";
  static constexpr std::string_view name = "LlmConfig";
  static constexpr std::string_view description = "LLM provider configuration.";
};
template <>
struct Fields<LlmConfig> {
  using R = LlmConfig;
  // list is a static function that builds a fresh tuple on every call, so the field tables hold no
  // shared state.
  static auto list() {
    return std::tuple{
        field("provider", &R::provider).required(),
        field("base_url", &R::base_url),
        field("model", &R::model).required(),
        field("api_key", &R::api_key),
    };
  }
};

template <>
struct Named<DefaultsConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::DefaultsConfig";
  static constexpr std::string_view name = "DefaultsConfig";
  static constexpr std::string_view description =
      "Default values inherited by agents unless overridden.";
};
template <>
struct Fields<DefaultsConfig> {
  using R = DefaultsConfig;
  // max_iterations is marked word here just as in Fields<AgentConfig>, which also has timeout_secs
  // and max_iterations.
  static auto list() {
    return std::tuple{
        field("timeout_secs", &R::timeout_secs),
        field("max_iterations", &R::max_iterations).word(),
    };
  }
};

template <>
struct Named<PolicyConfig> {
  // This type_path lies outside config::project, like those of FileWriteContract and
  // RateLimitConfig.
  static constexpr std::string_view type_path = "velk_core::policy::PolicyConfig";
  static constexpr std::string_view name = "PolicyConfig";
  static constexpr std::string_view description = "";
};
template <>
struct Fields<PolicyConfig> {
  using R = PolicyConfig;
  // None of these four fields is marked required. The order of glob matching is stated only in the
  // doc text.
  static auto list() {
    return std::tuple{
        field("enabled", &R::enabled),
        field("allow", &R::allow).doc("Commands always allowed (glob patterns). Matched first."),
        field("deny", &R::deny).doc("Commands always denied (glob patterns). Matched second."),
        field("require_approval", &R::require_approval)
            .doc("Commands that require human approval even if allow matches (glob patterns)."),
    };
  }
};

template <>
struct Named<ContractsConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::ContractsConfig";
  static constexpr std::string_view name = "ContractsConfig";
  static constexpr std::string_view description = "Boundary contract configuration.";
};
template <>
struct Fields<ContractsConfig> {
  using R = ContractsConfig;
  static auto list() {
    return std::tuple{
        field("file_write", &R::file_write),
        field("rate_limit", &R::rate_limit),
    };
  }
};

template <>
struct Named<FileWriteContract> {
  static constexpr std::string_view type_path = "velk_core::zuve::contracts::FileWriteContract";
  static constexpr std::string_view name = "FileWriteContract";
  static constexpr std::string_view description =
      "Configuration for file write boundary contracts.";
};
template <>
struct Fields<FileWriteContract> {
  using R = FileWriteContract;
  // Two list fields whose doc text gives example patterns; neither is marked required.
  static auto list() {
    return std::tuple{
        field("allowed_dirs", &R::allowed_dirs)
            .doc("Directory prefixes where writes are allowed (e.g., \"/tmp/\", \"./memory/\"). "
                 "Empty means all "
                 "writes require approval."),
        field("deny_patterns", &R::deny_patterns)
            .doc("Glob patterns for paths that are always denied (e.g., \"*.env\", \"*.key\")."),
    };
  }
};

template <>
struct Named<RateLimitConfig> {
  static constexpr std::string_view type_path = "velk_core::zuve::contracts::RateLimitConfig";
  static constexpr std::string_view name = "RateLimitConfig";
  static constexpr std::string_view description = "Configuration for rate limiting intentions.";
};
template <>
struct Fields<RateLimitConfig> {
  using R = RateLimitConfig;
  static auto list() {
    return std::tuple{
        field("shell_commands_per_minute", &R::shell_commands_per_minute)
            .doc("Maximum shell commands per minute. 0 = unlimited."),
        field("web_requests_per_minute", &R::web_requests_per_minute)
            .doc("Maximum web requests per minute. 0 = unlimited."),
    };
  }
};

template <>
struct Named<RuntimeConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::RuntimeConfig";
  static constexpr std::string_view name = "RuntimeConfig";
  static constexpr std::string_view description =
      "Runtime configuration block (`runtime:` in `project.yml`).";
};
template <>
struct Fields<RuntimeConfig> {
  using R = RuntimeConfig;
  static auto list() {
    return std::tuple{
        field("shell", &R::shell).doc("Persistent shell session settings."),
        field("context", &R::context).doc("Context window management settings."),
    };
  }
};

template <>
struct Named<ShellConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::ShellConfig";
  static constexpr std::string_view name = "ShellConfig";
  // One description string with a blank line between its two sentences.
  static constexpr std::string_view description =
      "Configuration for persistent shell sessions.\n\n"
      "Controls the `ShellSessionPool` that backs `execute_shell_command` and declarative `kind: "
      "shell` tools.";
};
template <>
struct Fields<ShellConfig> {
  using R = ShellConfig;
  static auto list() {
    return std::tuple{
        field("idle_timeout_seconds", &R::idle_timeout_seconds)
            .doc("Seconds a session can be idle before the reaper kills it."),
        field("max_sessions", &R::max_sessions)
            .word()
            .doc("Maximum number of concurrent shell sessions. When exceeded the "
                 "least-recently-used session is "
                 "evicted."),
        field("shell_path", &R::shell_path)
            .doc("Path to the shell binary. Falls back to `sh` if the configured path is not "
                 "executable."),
        field("interactive", &R::interactive)
            .doc("Pass `-i` (interactive) to the shell on spawn. When `true`, the user's shell "
                 "init (PS1, "
                 "aliases) runs \u2014 useful for coding agents that need a realistic shell, but "
                 "slower to start."),
    };
  }
};

template <>
struct Named<ContextWindowConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::ContextWindowConfig";
  static constexpr std::string_view name = "ContextWindowConfig";
  static constexpr std::string_view description =
      "Context window management configuration.\n\n"
      "Controls observation masking, soft/hard caps, and compaction behaviour. Values here map 1:1 "
      "to "
      "[`ContextConfig`](velk::runtime::ContextConfig).";
};
template <>
struct Fields<ContextWindowConfig> {
  using R = ContextWindowConfig;
  // All four count fields are marked word, like max_iterations, max_sessions and batch_size. None
  // of the fields in this file named for seconds or timeouts carries that mark.
  static auto list() {
    return std::tuple{
        field("observation_window", &R::observation_window)
            .word()
            .doc("Number of recent turns whose tool results are kept verbatim. Older observations "
                 "are replaced "
                 "with a compact placeholder."),
        field("soft_cap_chars", &R::soft_cap_chars)
            .word()
            .doc("Character count that triggers hybrid compaction (LLM summarization of the oldest "
                 "masked "
                 "batch). Only fires when a provider is wired."),
        field("hard_cap_chars", &R::hard_cap_chars)
            .word()
            .doc("Absolute character limit. Exceeding this after compaction is a fatal "
                 "`HardCapExceeded` error "
                 "that stops the agent step."),
        field("min_tail_turns", &R::min_tail_turns)
            .word()
            .doc("Minimum recent turns preserved even under compaction pressure."),
    };
  }
};

template <>
struct Named<ServicesConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::ServicesConfig";
  static constexpr std::string_view name = "ServicesConfig";
  static constexpr std::string_view description =
      "Services configuration \u2014 external integrations that subscribe to the event bus.";
};
template <>
struct Fields<ServicesConfig> {
  using R = ServicesConfig;
  // Written on one line because the tuple has a single field.
  static auto list() { return std::tuple{field("langfuse", &R::langfuse)}; }
};

template <>
struct Named<LangfuseConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::LangfuseConfig";
  static constexpr std::string_view name = "LangfuseConfig";
  static constexpr std::string_view description = "LangFuse observability service configuration.";
};
template <>
struct Fields<LangfuseConfig> {
  using R = LangfuseConfig;
  static auto list() {
    // public_key and secret_key are the only fields in this table marked required.
    return std::tuple{
        field("base_url", &R::base_url).doc("LangFuse API base URL."),
        field("public_key", &R::public_key)
            .required()
            .doc("Public key for Basic auth (supports `${env.*}` templates)."),
        field("secret_key", &R::secret_key)
            .required()
            .doc("Secret key for Basic auth (supports `${env.*}` templates)."),
        field("batch_size", &R::batch_size)
            .word()
            .doc("Max events to buffer before flushing to LangFuse."),
        field("flush_interval_secs", &R::flush_interval_secs).doc("Max seconds between flushes."),
    };
  }
};

template <>
struct Named<McpServerConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::McpServerConfig";
  static constexpr std::string_view name = "McpServerConfig";
  static constexpr std::string_view description = "One entry in the top-level `mcp_servers:` list.";
};
template <>
struct Fields<McpServerConfig> {
  using R = McpServerConfig;
  static auto list() {
    // The allow/deny exclusivity appears only in the doc text. This table gives the schema no
    // entry tying the two fields together.
    return std::tuple{
        field("name", &R::name)
            .required()
            .doc("Logical server name. Becomes the `<server>` segment of every catalog id produced "
                 "for this "
                 "server. Must not contain `__`."),
        field("command", &R::command)
            .required()
            .doc("argv for the server subprocess. First element is the program."),
        field("env", &R::env)
            .doc("Explicit environment variables. Parent env is **not** inherited by default "
                 "(only the variables named here reach the server)."),
        field("allow", &R::allow)
            .doc("Allow-list of tool names to import. Mutually exclusive with `deny`. Omitting "
                 "both loads zero "
                 "tools from the server with a startup warning (opt-in UX)."),
        field("deny", &R::deny)
            .doc("Deny-list of tool names to skip. Mutually exclusive with `allow`."),
        field("requires_approval", &R::requires_approval)
            .doc("If `true`, every tool imported from this server requires human approval by "
                 "default (per-tool "
                 "overrides still go through the policy engine). Defaults to `false`."),
        field("init_timeout_secs", &R::init_timeout_secs)
            .doc("Timeout for the `initialize` handshake. Defaults to 10s."),
        field("call_timeout_secs", &R::call_timeout_secs)
            .doc("Timeout for individual `tools/list` / `tools/call` requests. Defaults to 60s."),
        field("restart", &R::restart)
            .doc("Restart policy on subprocess crash. Absent = no auto-restart: a transport "
                 "failure surfaces to "
                 "the caller and the server stays down until the runtime is restarted."),
    };
  }
};

template <>
struct Named<McpRestartConfig> {
  static constexpr std::string_view type_path = "velk_core::config::project::McpRestartConfig";
  static constexpr std::string_view name = "McpRestartConfig";
  // The description is built from five adjacent literals that join into one text.
  static constexpr std::string_view description =
      "Per-server restart policy. Reactive: a crash is detected on the "
      "first "
      "`tools/call` after the subprocess exits, and the registry re-spawns + re-handshakes before "
      "retrying the "
      "call.";
};
template <>
struct Fields<McpRestartConfig> {
  using R = McpRestartConfig;
  static auto list() {
    return std::tuple{
        field("max_restarts", &R::max_restarts)
            .doc("Maximum number of restart attempts over the lifetime of the runtime. `0` or "
                 "unset is equivalent "
                 "to omitting `restart:`."),
        field("backoff_secs", &R::backoff_secs)
            .doc("Per-attempt backoff in seconds. `[1, 5, 30]` means attempt 1 waits 1s, attempt 2 "
                 "waits 5s, "
                 "attempt 3 (and later, if any) waits 30s. Empty or unset defaults to `[1]`."),
    };
  }
};

// ---------------------------------------------------------------------------------------------
// agents/*.yml

template <>
struct Named<AgentConfig> {  // a document's root: its name is the title, it is never referenced
  static constexpr std::string_view name = "AgentConfig";
  static constexpr std::string_view description = "Agent configuration (`agents/*.yml`).";
};
template <>
struct Fields<AgentConfig> {
  using R = AgentConfig;
  static auto list() {
    // Only name is marked required in this table.
    return std::tuple{
        field("name", &R::name).required(),
        field("description", &R::description),
        field("model", &R::model),
        field("system_prompt", &R::system_prompt),
        field("tools", &R::tools),
        field("max_iterations", &R::max_iterations).word(),
        field("timeout_secs", &R::timeout_secs),
        field("policy", &R::policy),
    };
  }
};

// ---------------------------------------------------------------------------------------------
// tools/*.yml

template <>
struct Named<ToolConfig> {  // a document's root: its name is the title, it is never referenced
  static constexpr std::string_view name = "ToolConfig";
  static constexpr std::string_view description = "Custom tool configuration (`tools/*.yml`).";
};
template <>
struct Fields<ToolConfig> {
  using R = ToolConfig;
  static auto list() {
    // Four of the five fields are marked required. requires_approval is the exception, and its doc
    // defers to the implementation kind.
    return std::tuple{
        field("name", &R::name).required(),
        field("description", &R::description).required(),
        field("parameters", &R::parameters)
            .required()
            .doc("JSON Schema for the tool's parameters (sent to the LLM)."),
        field("requires_approval", &R::requires_approval)
            .doc("Whether this tool requires human approval before execution. Defaults depend on "
                 "implementation "
                 "kind (see [`ImplementationConfig`])."),
        field("implementation", &R::implementation)
            .required()
            .doc("The implementation backend for this tool."),
    };
  }
};

// HttpImplementation has no Named specialisation. In this file it becomes a schema only through
// tagged_variant, which merges its fields into the variant's own object.
template <>
struct Fields<HttpImplementation> {
  using R = HttpImplementation;
  static auto list() {
    return std::tuple{
        field("url", &R::url).required(),
        field("method", &R::method).required(),
        field("headers", &R::headers),
        field("body_template", &R::body_template),
        field("timeout_secs", &R::timeout_secs)
            .doc("Time limit of the whole request in seconds (default: 30)."),
    };
  }
};

// Like HttpImplementation, this record has no Named specialisation and reaches the schema only
// through tagged_variant, under kind shell.
template <>
struct Fields<ShellImplementation> {
  using R = ShellImplementation;
  static auto list() {
    return std::tuple{
        field("command_template", &R::command_template)
            .required()
            .doc("Command template with `${args.X}` placeholders."),
        field("timeout_secs", &R::timeout_secs)
            .doc("Per-command timeout in seconds (default: 30)."),
    };
  }
};

namespace {

// Internally tagged by `kind`: one object per variant, the tag's one word first among its keys.
template <class Variant>
Json tagged_variant(Generator& g, std::string_view word, std::string_view description) {
  // Builds the object key by key: the kind property first, then the fields from record_fields for
  // the variant, and finally finish adds the description.
  RecordSchema variant;
  // A single word gives string_enum_schema a one-value enum, so `kind: shell` can match only the
  // shell branch. Neither variant's field table has a kind member; the tag exists only here.
  variant.required("kind", string_enum_schema({word}));
  variant.merge(record_fields<Variant>(g));
  return variant.finish(description);
}

}  // namespace

// The two branches differ in their kind enum, so a value can satisfy at most one oneOf branch. For
// example, `{kind: http, url: ..., method: GET}` matches only the first.
Json implementation_config_schema(Generator& g) {
  Json one_of = Json::array();
  one_of.push_back(
      tagged_variant<HttpImplementation>(g, "http",
                                         "HTTP request. `${args.X}` placeholders in url, headers, "
                                         "and body_template are resolved at call time from "
                                         "the LLM's arguments."));
  one_of.push_back(tagged_variant<ShellImplementation>(
      g, "shell",
      "Shell command. `${args.X}` placeholders in `command_template` are resolved at call time. "
      "Runs through the "
      "persistent [`ShellSessionPool`](velk::runtime::ShellSessionPool) (same pool as the built-in "
      "`execute_shell_command`).\n\n"
      "**Default `requires_approval: true`**."));
  // At this level the result has only description and oneOf, with no type or title. Each branch
  // carries its own object schema.
  return {{"description", "Implementation backend for a declarative tool."},
          {"oneOf", std::move(one_of)}};
}

// ---------------------------------------------------------------------------------------------
// pipelines/*.yml

template <>
struct Named<PipelineConfig> {  // a document's root: its name is the title, it is never referenced
  static constexpr std::string_view name = "PipelineConfig";
  static constexpr std::string_view description = "Pipeline configuration (`pipelines/*.yml`).";
};
template <>
struct Fields<PipelineConfig> {
  using R = PipelineConfig;
  static auto list() {
    return std::tuple{
        field("name", &R::name).required(),
        field("description", &R::description),
        field("inputs", &R::inputs),
        field("steps", &R::steps).required(),
        field("output", &R::output),
        field("approval_channel", &R::approval_channel)
            .doc("Per-pipeline approval channel override. "
                 "When set, takes "
                 "precedence over the project's `default_approval_channel:`. The value must match "
                 "the `name:` of "
                 "an entry under `project.yml::approvals:`."),
    };
  }
};

template <>
struct Named<PipelineInput> {
  static constexpr std::string_view type_path = "velk_core::config::pipeline::PipelineInput";
  static constexpr std::string_view name = "PipelineInput";
  static constexpr std::string_view description = "A declared input parameter for the pipeline.";
};
template <>
struct Fields<PipelineInput> {
  using R = PipelineInput;
  static auto list() {
    return std::tuple{
        field("name", &R::name).required(),
        field("type", &R::type),
        field("required", &R::required),
    };
  }
};

template <>
struct Named<PipelineStep> {
  static constexpr std::string_view type_path = "velk_core::config::pipeline::PipelineStep";
  static constexpr std::string_view name = "PipelineStep";
  static constexpr std::string_view description = "A single step in the pipeline DAG.";
};
template <>
struct Fields<PipelineStep> {
  using R = PipelineStep;
  static auto list() {
    return std::tuple{
        field("id", &R::id).required(),
        field("agent", &R::agent).required(),
        field("task", &R::task).required(),
        field("depends_on", &R::depends_on),
    };
  }
};

template <>
struct Named<PipelineOutput> {
  static constexpr std::string_view type_path = "velk_core::config::pipeline::PipelineOutput";
  static constexpr std::string_view name = "PipelineOutput";
  static constexpr std::string_view description =
      "Declares which step produces the final pipeline output.";
};
template <>
struct Fields<PipelineOutput> {
  using R = PipelineOutput;
  static auto list() { return std::tuple{field("step", &R::step).required()}; }
};

}  // namespace schema

namespace {

using schema::approval_entry_schema;
using schema::connector_entry_schema;
using schema::default_json;
using schema::Generator;
using schema::Json;
using schema::Named;
using schema::output_entry_schema;
using schema::record_schema;

// ---------------------------------------------------------------------------------------------
// Documents

Json project_config_schema(Generator& g) {
  // The root comes from Fields<ProjectConfig>. The lambda below then adds three array properties
  // to its properties map.
  Json root = record_schema<ProjectConfig>(g);
  // Each list's default is read from this object under the same key the lambda writes. The key
  // strings passed below must therefore match the keys default_json produces.
  const Json defaults = default_json<ProjectConfig>();
  // Captures root and defaults by reference. Each call wraps items with array_schema, sets default
  // and description, and assigns root["properties"][key], replacing any property already there
  // under that key.
  const auto entries = [&](std::string_view key, Json items, std::string_view description) {
    Json list = schema::array_schema(std::move(items));
    list["default"] = defaults.at(std::string(key));
    list["description"] = std::string(description);
    root["properties"][std::string(key)] = std::move(list);
  };
  // Each g.reference call gets a type path, a name and the function that builds the entry schema.
  // All three calls use the one Generator this document is built with.
  entries("connectors",
          g.reference("velk_core::config::connector::ConnectorEntry", "ConnectorEntry",
                      connector_entry_schema),
          "Input connectors: each requests pipeline runs from outside (a timer, standard input, a "
          "file, a polled URL, a webhook). `velk serve PIPELINE` runs the requests for its "
          "pipeline.");
  entries("outputs",
          g.reference("velk_core::config::output::OutputEntry", "OutputEntry", output_entry_schema),
          "Outputs: each forwards the events it is set to, rendered by its template, to "
          "standard output, a file or an HTTP endpoint.");
  entries("approvals",
          g.reference("velk_core::config::approval::ApprovalEntry", "ApprovalEntry",
                      approval_entry_schema),
          "Approval channels through which a human answers approval requests: the console "
          "(`terminal`) or a Telegram bot (`telegram`). Without any, the console asks.");
  // Whatever the reference calls left in g stays there for schema_for_kind to pass to
  // finish_document.
  return root;
}
// The agent, pipeline and tool documents need no patching, so their builders only wrap
// record_schema.
Json agent_config_schema(Generator& g) {
  return record_schema<AgentConfig>(g);
}
Json pipeline_config_schema(Generator& g) {
  return record_schema<PipelineConfig>(g);
}
Json tool_config_schema(Generator& g) {
  return record_schema<ToolConfig>(g);
}

// One row per document kind. word is compared with the command argument, title goes to
// finish_document, and build fills the Generator and returns the root.
struct Kind {
  std::string_view word;
  std::string_view title;
  Json (*build)(Generator&);
};

// Titles reuse the Named names, so each document's title equals its root record's name.
constexpr Kind kinds[] = {
    {"project", Named<ProjectConfig>::name, project_config_schema},
    {"agent", Named<AgentConfig>::name, agent_config_schema},
    {"pipeline", Named<PipelineConfig>::name, pipeline_config_schema},
    {"tool", Named<ToolConfig>::name, tool_config_schema},
};

// Joins config_kinds, not the kinds table. Both the unknown-kind error and the no-kind error list
// this text.
std::string kind_list() {
  return fmt::format("{}", fmt::join(config_kinds, ", "));
}

// Appends the trailing newline. A nlohmann::json exception from pretty_text becomes an error
// string instead of propagating out of cmd_schema.
std::expected<std::string, std::string> pretty_line(const Json& value) {
  try {
    return schema::pretty_text(value) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("serialisation error: {}", e.what()));
  }
}

}  // namespace

// The match is exact and case-sensitive: `Agent` or `agents` falls through to the error. A fresh
// Generator per call keeps one document's definitions out of another.
std::expected<nlohmann::json, std::string> schema_for_kind(std::string_view kind) {
  for (const Kind& k : kinds) {
    if (k.word != kind) continue;
    Generator generator;
    Json root = k.build(generator);
    // finish_document receives the root, the title from the kind's row, and the same generator
    // that build filled.
    return schema::finish_document(std::move(root), k.title, generator);
  }
  return std::unexpected(
      fmt::format("unknown config kind '{}'; expected one of: {}", kind, kind_list()));
}

std::expected<std::string, std::string> schema_command_output(
    const std::optional<std::string>& kind, bool all) {
  // all takes precedence: with --all, any given kind is ignored.
  if (all) {
    Json documents = Json::object();  // ordered by key: agent, pipeline, project, tool
    // Each word from config_kinds goes through schema_for_kind. A word with no row in kinds makes
    // the whole --all call return the unknown-kind error, with no partial output.
    for (std::string_view word : config_kinds) {
      auto document = schema_for_kind(word);
      if (!document) return std::unexpected(document.error());
      documents[std::string(word)] = std::move(*document);
    }
    // All documents are serialised together as one object, giving a single JSON text with one
    // trailing newline.
    return pretty_line(documents);
  }
  // Neither a kind nor --all is an error that lists the valid words.
  if (!kind)
    return std::unexpected(fmt::format("specify a config kind ({}), or use --all", kind_list()));
  auto document = schema_for_kind(*kind);
  if (!document) return std::unexpected(document.error());
  return pretty_line(*document);
}

std::expected<void, std::string> cmd_schema(const std::optional<std::string>& kind, bool all,
                                            std::FILE* out) {
  // The whole text is built before anything is written, so a schema or serialisation error leaves
  // out untouched.
  auto text = schema_command_output(kind, all);
  if (!text) return std::unexpected(text.error());
  // The full text goes out in one fwrite. A short write and a failed fflush give the same error,
  // and the flush makes sure buffered bytes have been handed on before success is returned.
  if (std::fwrite(text->data(), 1, text->size(), out) != text->size() || std::fflush(out) != 0)
    return std::unexpected(std::string("failed to write schema to standard output"));
  return {};
}

}  // namespace velk::config
