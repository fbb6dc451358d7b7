#pragma once

// Project loading: a project directory becomes a validated Project, or the first ConfigError.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.hpp"
#include "config/errors.hpp"
#include "config/pipeline_config.hpp"
#include "config/project_config.hpp"
#include "config/template.hpp"
#include "config/tool_config.hpp"

namespace velk::config {

// The validated bundle of one project. Owns everything in it; read-only after loading. Each map is
// keyed by the record's own `name` (not the file name); the three name spaces are separate.
struct Project {
  ProjectConfig config;
  std::map<std::string, AgentConfig> agents;
  std::map<std::string, PipelineConfig> pipelines;
  std::map<std::string, ToolConfig> tools;
  // Set when the `llm` section of project.yml cannot serve a model call: a placeholder with no
  // value (an unset environment variable), a model address that is no web address, or a section
  // that does not read (the project is then read without it). The refusal of every command that
  // calls a model, naming the setting and the file. Commands that call no model load such a
  // project without a word.
  std::optional<std::string> unresolved_llm_setting;
};

// The tool names an agent may list: the built-ins, the project's declarative tools, and
// mcp__<server>__<tool> for a configured MCP server (any non-empty tool part).
class KnownTools {
 public:
  static constexpr std::string_view builtin[] = {"execute_shell_command", "write_file", "read_file",
                                                 "write_memory", "spawn_sub_agent"};

  KnownTools(std::vector<std::string> custom_tools, std::vector<std::string> mcp_servers);

  bool contains(std::string_view name) const;
  // "known tools: " and every name above (servers without their prefix), joined with ", ".
  std::string hint() const;
  // The built-ins and the custom tools, in that order (the names a slip is measured against).
  std::vector<std::string_view> names() const;
  const std::vector<std::string>& mcp_servers() const { return mcp_servers_; }

 private:
  std::vector<std::string> custom_tools_;
  std::vector<std::string> mcp_servers_;
};

// The validation error of an agent's tool that `known` does not hold, in agents/<agent>.yml:
// "agent `<agent>` references unknown tool `<tool>`", then the nearest known name ("; did you
// mean `read_file`?") or, for a name of the MCP form, how MCP tools are named; the hint lists
// every known tool.
ConfigError unknown_tool_error(std::string_view agent, std::string_view tool,
                               const KnownTools& known);

// An agent's tool that names no built-in, declarative tool or configured MCP server, in a
// project with Python tool files: only running those files tells whether it names one of theirs.
struct OpenToolReference {
  std::string agent;
  std::string tool;
};
struct OpenToolReferences {
  std::vector<std::string> custom_tools;  // the declarative tools
  std::vector<std::string> mcp_servers;
  std::vector<OpenToolReference> references;  // in agent and list order
};
// The unknown_tool_error of each reference that names none of `python_tools` either.
std::vector<ConfigError> check_open_tools(const OpenToolReferences& open,
                                          const std::vector<std::string>& python_tools);

// Receives the loader's warnings (one line each, without a line break).
using WarningSink = std::function<void(std::string_view)>;
void warn_on_stderr(std::string_view warning);

// Reads project.yml and every *.yml / *.yaml of agents/, pipelines/ and tools/ under `root`
// (used unchanged, not made absolute), expands their placeholders, parses them and checks every
// reference between them. Reads files and the environment, nothing else. An unresolvable
// placeholder in project.yml is no error: the resolvable ones are expanded, the others stay as
// written, and one warning naming the first of them outside the `llm` section goes to `warn`
// (those inside it set `unresolved_llm_setting`). Keys no record knows and step placeholders no
// run can fill are warned about too; loading goes on.
std::expected<Project, ConfigError> load_project(const std::filesystem::path& root,
                                                 const WarningSink& warn = warn_on_stderr);

// Every problem of a project, found as load_project finds the first: loading goes on past a file
// that does not load and past a failed reference, so each is listed. A reference to a name whose
// file failed is not tested (it would only repeat that failure).
struct ProjectCheck {
  std::optional<Project> project;   // set when `errors` is empty
  std::vector<ConfigError> errors;  // in the order found; the first is load_project's error
  TemplateVariables variables;      // the files' variables, once project.yml has been read
  // A fault of the llm section's own text (an address that is no web address, a section that
  // does not read): no load error, but the refusal of every model call. A placeholder without a
  // value is no fault of the file and is not named here.
  std::optional<std::string> llm_fault;
  // Set when the project has Python tool files: the agents' tools left for them to name.
  std::optional<OpenToolReferences> open_tools;
};

// `warn` receives what load_project warns about, except the step-task placeholders no run can
// fill, which go to `unfilled`.
ProjectCheck check_project(const std::filesystem::path& root, const WarningSink& warn,
                           const WarningSink& unfilled);

// The variables the agent, pipeline and tool files of a project are expanded with.
TemplateVariables project_variables(const ProjectConfig& config);

// Reads, expands (with `variables`) and parses one pipeline file; checks no reference.
std::expected<PipelineConfig, ConfigError> load_pipeline_file(const std::filesystem::path& path,
                                                              const TemplateVariables& variables);

}  // namespace velk::config
