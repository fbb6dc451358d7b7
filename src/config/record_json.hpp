#pragma once
// Every configuration record as JSON, fields in declaration order under their YAML keys. Used
// by tests (record dumps) and by the schema builders: `to_json(Record{})` is the JSON form of a
// record's default, the same values the readers give absent keys. Brings in nlohmann/json.

#include <nlohmann/json.hpp>

#include "config/agent_config.hpp"
#include "config/approval_config.hpp"
#include "config/connector_config.hpp"
#include "config/output_config.hpp"
#include "config/pipeline_config.hpp"
#include "config/policy_config.hpp"
#include "config/project_config.hpp"
#include "config/tool_config.hpp"

namespace velk::config {

// Text-mode records (files).
nlohmann::ordered_json to_json(const PolicyConfig&);
nlohmann::ordered_json to_json(const FileWriteContract&);
nlohmann::ordered_json to_json(const RateLimitConfig&);
nlohmann::ordered_json to_json(const ContractsConfig&);
nlohmann::ordered_json to_json(const LlmConfig&);
nlohmann::ordered_json to_json(const DefaultsConfig&);
nlohmann::ordered_json to_json(const ShellConfig&);
nlohmann::ordered_json to_json(const ContextWindowConfig&);
nlohmann::ordered_json to_json(const RuntimeConfig&);
nlohmann::ordered_json to_json(const LangfuseConfig&);
nlohmann::ordered_json to_json(const ServicesConfig&);
nlohmann::ordered_json to_json(const McpRestartConfig&);
nlohmann::ordered_json to_json(const McpServerConfig&);
nlohmann::ordered_json to_json(const ProjectConfig&);
nlohmann::ordered_json to_json(const AgentConfig&);
nlohmann::ordered_json to_json(const PipelineInput&);
nlohmann::ordered_json to_json(const PipelineStep&);
nlohmann::ordered_json to_json(const PipelineOutput&);
nlohmann::ordered_json to_json(const PipelineConfig&);
nlohmann::ordered_json to_json(const ImplementationConfig&);
nlohmann::ordered_json to_json(const ToolConfig&);
// A generic YAML value (a tagged value as {"!tag": value}).
nlohmann::ordered_json to_json(const yaml::Node&);

// Entry records (generic values).
nlohmann::ordered_json to_json(const CronConfig&);
nlohmann::ordered_json to_json(const StdinConfig&);
nlohmann::ordered_json to_json(const FileReadConfig&);
nlohmann::ordered_json to_json(const PollExtract&);
nlohmann::ordered_json to_json(const CursorConfig&);
nlohmann::ordered_json to_json(const FilterRule&);
nlohmann::ordered_json to_json(const HttpPollConfig&);
nlohmann::ordered_json to_json(const AuthConfig&);
nlohmann::ordered_json to_json(const ExtractConfig&);
nlohmann::ordered_json to_json(const HttpInboundConfig&);
nlohmann::ordered_json to_json(const StdoutConfig&);
nlohmann::ordered_json to_json(const FileAppendConfig&);
nlohmann::ordered_json to_json(const RetryConfig&);
nlohmann::ordered_json to_json(const HttpPostConfig&);
nlohmann::ordered_json to_json(const TerminalChannelConfig&);
nlohmann::ordered_json to_json(const TelegramChannelConfig&);

}  // namespace velk::config
