#pragma once
// The id under which a tool of an MCP server is offered to agents and named in their `tools`
// lists: "mcp__<server>__<tool>". Neither name may be empty or hold the separator "__", so an
// id splits back at its first separator after the prefix.

#include <optional>
#include <string>
#include <string_view>

namespace velk::config {

inline constexpr std::string_view kMcpToolIdPrefix = "mcp__";
inline constexpr std::string_view kToolIdSeparator = "__";

// "mcp__<server>__": what every tool id of `server` starts with.
inline std::string mcp_tool_prefix(std::string_view server) {
  std::string prefix(kMcpToolIdPrefix);
  prefix += server;
  prefix += kToolIdSeparator;
  return prefix;
}

// "mcp__<server>__<tool>".
inline std::string mcp_tool_id(std::string_view server, std::string_view tool) {
  std::string id = mcp_tool_prefix(server);
  id += tool;
  return id;
}

// The server part of an MCP tool id; none when `name` does not start with "mcp__", has no
// separator after it, or names no tool after the separator.
inline std::optional<std::string_view> mcp_tool_server(std::string_view name) {
  if (!name.starts_with(kMcpToolIdPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kMcpToolIdPrefix.size());
  const std::size_t split = rest.find(kToolIdSeparator);
  if (split == std::string_view::npos || split + kToolIdSeparator.size() == rest.size())
    return std::nullopt;
  return rest.substr(0, split);
}

// Why `name` cannot stand as a server or tool name inside an id: "empty segment", or "segment
// '<name>' contains '__' (reserved separator)"; none when it can.
inline std::optional<std::string> tool_id_segment_error(std::string_view name) {
  if (name.empty()) return std::string("empty segment");
  if (name.find(kToolIdSeparator) != std::string_view::npos)
    return "segment '" + std::string(name) + "' contains '__' (reserved separator)";
  return std::nullopt;
}

}  // namespace velk::config
