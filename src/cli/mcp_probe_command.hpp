#pragma once
// `velk mcp probe`: starts one MCP server, shakes hands, lists what it advertises and stops it.
// Needs no project, no store and no model.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.hpp"
#include "config/project_config.hpp"

namespace velk::cli {

// Diagnostics ("probe: spawning {} via {}", "probe: handshake ok") go to `console.err`, the
// listing to `console.out`. The child gets exactly `server.env` plus this process's PATH
// unless the map sets PATH. Errors: "connect failed: {}" (spawn, handshake or its deadline),
// "tools/list failed: {}" (the server is then dropped, which kills and reaps it). On success
// the server is given 2 seconds to exit after its input closes, then killed.
CommandOutcome cmd_mcp_probe(const config::McpServerConfig& server, const std::string& name,
                             const std::vector<std::string>& command,
                             std::uint64_t init_timeout_secs, std::uint64_t call_timeout_secs,
                             Console console = {});

// ["a", "b \"c\""]: each word in double quotes with backslash escapes.
std::string bracketed_list(const std::vector<std::string>& words);

// The first line of a tool description (cut at the first line feed, a carriage return before it
// dropped), trimmed of white space at both ends.
std::string_view description_first_line(std::string_view description);

}  // namespace velk::cli
