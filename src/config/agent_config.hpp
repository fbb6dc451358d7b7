/*
 * Holds one agent's settings as parsed from YAML text by deserialize. Only the name is required,
 * and settings that are not given stay empty; the defaulted equality compares every field.
 */
#pragma once
// The record of one agent file (`agents/*.yml`).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/policy_config.hpp"
#include "config/read_error.hpp"

namespace velk::config {

struct AgentConfig {
  std::string name;  // required
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::vector<std::string> tools;
  std::optional<std::size_t> max_iterations;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<PolicyConfig> policy;

  // Parses the text of one agent file; a failure comes back as a ReadError.
  static std::expected<AgentConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const AgentConfig&) const = default;
};

}  // namespace velk::config
