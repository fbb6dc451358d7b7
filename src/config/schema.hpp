#pragma once

// The JSON Schemas of the four configuration file kinds and the body of the `schema` command.

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velk::config {

// The kinds in their fixed order: "project", "agent", "pipeline", "tool".
inline constexpr std::string_view config_kinds[] = {"project", "agent", "pipeline", "tool"};

// The complete document of one kind, built by a fresh generator; the error text for a kind that is
// not one of the four words.
std::expected<nlohmann::json, std::string> schema_for_kind(std::string_view kind);

// What `velk schema [KIND] [--all]` prints: the pretty document (or, with `all`, the object of the
// four documents keyed by kind word, KIND then ignored) followed by one newline; or the error text.
std::expected<std::string, std::string> schema_command_output(
    const std::optional<std::string>& kind, bool all);

// The command body: writes schema_command_output to `out` on success; returns the error text
// otherwise, with nothing written.
std::expected<void, std::string> cmd_schema(const std::optional<std::string>& kind, bool all,
                                            std::FILE* out = stdout);

}  // namespace velk::config
