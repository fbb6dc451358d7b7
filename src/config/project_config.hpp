#pragma once
// The records of `project.yml`: `ProjectConfig` and its sections. Plain read-only values; each
// field's default member initializer is the value the field takes when its key is absent, so
// `Record{}` is the record's default (required fields are left empty there).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/policy_config.hpp"
#include "config/template.hpp"
#include "config/read_error.hpp"
#include "config/yaml.hpp"

namespace velk::config {

using TextMap = std::map<std::string, std::string>;

struct LlmConfig {
  std::string provider;  // required
  std::optional<std::string> base_url;
  std::string model;  // required
  std::optional<std::string> api_key;

  static std::expected<LlmConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const LlmConfig&) const = default;
};

struct DefaultsConfig {
  std::uint64_t timeout_secs = 30;
  std::size_t max_iterations = 10;

  static std::expected<DefaultsConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const DefaultsConfig&) const = default;
};

struct ShellConfig {
  std::uint64_t idle_timeout_seconds = 600;
  std::size_t max_sessions = 32;
  std::string shell_path = "/bin/bash";
  bool interactive = false;

  static std::expected<ShellConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const ShellConfig&) const = default;
};

struct ContextWindowConfig {
  std::size_t observation_window = 10;
  std::size_t soft_cap_chars = 400000;
  std::size_t hard_cap_chars = 600000;
  std::size_t min_tail_turns = 4;

  static std::expected<ContextWindowConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const ContextWindowConfig&) const = default;
};

struct RuntimeConfig {
  ShellConfig shell;
  ContextWindowConfig context;

  static std::expected<RuntimeConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const RuntimeConfig&) const = default;
};

inline constexpr std::string_view default_langfuse_base_url = "https://cloud.langfuse.com";

struct LangfuseConfig {
  std::string base_url{default_langfuse_base_url};
  std::string public_key;  // required
  std::string secret_key;  // required
  std::size_t batch_size = 10;
  std::uint64_t flush_interval_secs = 5;

  static std::expected<LangfuseConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const LangfuseConfig&) const = default;
};

struct ServicesConfig {
  std::optional<LangfuseConfig> langfuse;

  static std::expected<ServicesConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const ServicesConfig&) const = default;
};

struct McpRestartConfig {
  std::optional<std::uint32_t> max_restarts;               // none or 0: never restart
  std::optional<std::vector<std::uint64_t>> backoff_secs;  // none or empty: 1 s before each

  static std::expected<McpRestartConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const McpRestartConfig&) const = default;
};

struct McpServerConfig {
  std::string name;                  // required
  std::vector<std::string> command;  // required
  TextMap env;
  std::optional<std::vector<std::string>> allow;
  std::optional<std::vector<std::string>> deny;
  std::optional<bool> requires_approval;           // none counts as false
  std::optional<std::uint64_t> init_timeout_secs;  // none: the runtime uses 10 s
  std::optional<std::uint64_t> call_timeout_secs;  // none: the runtime uses 60 s
  std::optional<McpRestartConfig> restart;         // none: never restarted

  static std::expected<McpServerConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const McpServerConfig&) const = default;
};

struct ProjectConfig {
  std::string name;  // required
  std::optional<std::string> schema_version;
  std::optional<std::string> version;
  TextMap variables;
  std::optional<LlmConfig> llm;
  DefaultsConfig defaults;
  PolicyConfig policy;
  ContractsConfig contracts;
  std::optional<RuntimeConfig> runtime;
  std::optional<ServicesConfig> services;
  std::vector<McpServerConfig> mcp_servers;
  // Entries kept as generic YAML values until their factories read them (`from_value`).
  std::vector<yaml::Node> connectors;
  std::vector<yaml::Node> outputs;
  std::vector<yaml::Node> approvals;
  std::optional<std::string> default_approval_channel;
  std::optional<std::string> store;
  // Not read from the file: the keys that an empty environment variable left without a value,
  // so an entry refused for such a key can say which variable to set. Filled by the loader.
  std::vector<EmptySetting> empty_settings;

  // Reads the text of `project.yml` (after placeholder substitution).
  static std::expected<ProjectConfig, ReadError> deserialize(std::string_view text);
  // The same with the top-level key `section` left out, as if the file had none.
  static std::expected<ProjectConfig, ReadError> deserialize_without(std::string_view text,
                                                                     std::string_view section);
};

}  // namespace velk::config
