#pragma once
// The records of output entries (`outputs` in `project.yml`), read from the entry's generic
// YAML value by `from_value` (bare error messages, tags looked through).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/yaml.hpp"

namespace velk::config {

struct StdoutConfig {
  std::optional<std::string> name;
  std::vector<std::string> on;  // event kind tags; empty selects every event
  std::string template_text;    // key `template`; required
  bool newline = true;

  static std::expected<StdoutConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const StdoutConfig&) const = default;
};

struct FileAppendConfig {
  std::optional<std::string> name;
  std::string path;  // required
  std::vector<std::string> on;
  std::string template_text;  // key `template`; required
  bool newline = true;

  static std::expected<FileAppendConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const FileAppendConfig&) const = default;
};

struct RetryConfig {
  std::uint32_t attempts = 3;
  std::vector<std::uint64_t> backoff_secs = {1, 5, 30};

  static std::expected<RetryConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const RetryConfig&) const = default;
};

struct HttpPostConfig {
  std::optional<std::string> name;
  std::string url;  // required
  std::string method = "POST";
  std::vector<std::string> on;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body_template;
  RetryConfig retry;

  static std::expected<HttpPostConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const HttpPostConfig&) const = default;
};

}  // namespace velk::config
