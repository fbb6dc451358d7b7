#pragma once
// The shell-command policy and the boundary contracts of `project.yml` (`policy`, `contracts`)
// and of an agent file's `policy`. Plain read-only values; the defaults below are the values a
// record takes when its keys are absent, and `Record{}` is the record's default.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/read_error.hpp"

namespace velk::config {

struct PolicyConfig {
  bool enabled = false;
  std::vector<std::string> allow;             // glob patterns of commands always allowed
  std::vector<std::string> deny;              // glob patterns of commands always denied
  std::vector<std::string> require_approval;  // glob patterns needing a human even if allowed

  // Reads a whole YAML document as this record.
  static std::expected<PolicyConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const PolicyConfig&) const = default;
};

struct FileWriteContract {
  std::vector<std::string> allowed_dirs;   // path prefixes under which writes are allowed
  std::vector<std::string> deny_patterns;  // whole-path globs (* and ?) always denied

  static std::expected<FileWriteContract, ReadError> deserialize(std::string_view text);
  bool operator==(const FileWriteContract&) const = default;
};

struct RateLimitConfig {
  std::uint32_t shell_commands_per_minute = 0;  // 0 means unlimited
  std::uint32_t web_requests_per_minute = 0;    // 0 means unlimited

  static std::expected<RateLimitConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const RateLimitConfig&) const = default;
};

struct ContractsConfig {
  FileWriteContract file_write;
  RateLimitConfig rate_limit;

  static std::expected<ContractsConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const ContractsConfig&) const = default;
};

}  // namespace velk::config
