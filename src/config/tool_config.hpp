#pragma once
// The records of one declarative tool file (`tools/*.yml`). `parameters` is a generic JSON
// value, so this header brings in nlohmann/json; include it only where tools are handled.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/read_error.hpp"

namespace velk::config {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Patch, Delete };
// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view http_method_name(HttpMethod method);

// The variants of `ImplementationConfig` (declared apart so they are complete where the union
// uses them).
struct HttpImplementation {
  HttpMethod method = HttpMethod::Get;  // required
  std::string url;                      // required
  std::map<std::string, std::string> headers;
  std::optional<std::string> body_template;
  std::optional<std::uint64_t> timeout_secs;  // none: 30 s at call time
  bool operator==(const HttpImplementation&) const = default;
};

struct ShellImplementation {
  std::string command_template;               // required
  std::optional<std::uint64_t> timeout_secs;  // none: 30 s at call time
  bool operator==(const ShellImplementation&) const = default;
};

// A declarative tool's backend, chosen by the key `kind` ("http" or "shell").
struct ImplementationConfig {
  using Http = HttpImplementation;
  using Shell = ShellImplementation;
  std::variant<Http, Shell> value;
  bool operator==(const ImplementationConfig&) const = default;
};

struct ToolConfig {
  std::string name;           // required
  std::string description;    // required
  nlohmann::json parameters;  // required; any JSON value (members sorted by key)
  std::optional<bool> requires_approval;
  ImplementationConfig implementation;  // required
  // Not read from the file: the file the project loader read it from (empty otherwise), so a
  // clash with another tool can name it.
  std::filesystem::path source;

  static std::expected<ToolConfig, ReadError> deserialize(std::string_view text);
  bool operator==(const ToolConfig&) const = default;
};

}  // namespace velk::config
