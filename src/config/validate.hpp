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
  // Set when a placeholder of the `llm` section of project.yml had no value (an unset
  // environment variable): the refusal of every command that calls a model, naming the variable
  // and the file. Commands that call no model load such a project without a word.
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

 private:
  std::vector<std::string> custom_tools_;
  std::vector<std::string> mcp_servers_;
};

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

// Reads, expands (with `variables`) and parses one pipeline file; checks no reference.
std::expected<PipelineConfig, ConfigError> load_pipeline_file(const std::filesystem::path& path,
                                                              const TemplateVariables& variables);

}  // namespace velk::config
