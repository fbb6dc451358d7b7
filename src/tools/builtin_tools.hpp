#pragma once
// Running one call of a built-in tool: reading and writing project files and the run's memory.
// The action executor hands here every call it does not run itself (shell commands, MCP,
// Python and declarative tools), whatever its name.
//
// A call gives a result text or an error text (which the step shows the model after
// "[tool error] "); an error is the call's outcome, not a failure of the run. Files stay inside the
// project root (see project_files.hpp). Calls block their thread on the file system or the store;
// several may run at once on one project and one memory.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/agent_memory.hpp"
#include "tools/tool_arguments.hpp"
#include "util/uuid.hpp"

namespace velk::tools {

// What every tool call carries from the step through the executor: the project directory
// (relative tool paths are taken from it), the run's memory, the run's stream id (the run
// stream, not the step's sub-stream: memory events go there) and the run's correlation id.
// `memory` must not be null. `write_landing`, when set, is the file the contract judged a
// `write_file` call to land on (zuve::ContractVerdict::landing); the write lands there or not at
// all.
struct ToolCallContext {
  std::filesystem::path project_root;
  std::shared_ptr<AgentMemory> memory;
  std::string stream_id;
  util::Uuid correlation_id;
  std::optional<std::filesystem::path> write_landing;
};

// The cut of file content shown to a model.
inline constexpr std::size_t read_file_limit = 8000;

// `text` when it has at most `limit` bytes; else its longest prefix of at most `limit` bytes
// ending on a character boundary, followed by "...\n[truncated at <limit> chars]"
// (BuiltinTools.TruncatesOnCharacterBoundaries).
std::string truncate_tool_output(std::string_view text, std::size_t limit);

using ToolResult = std::expected<std::string, std::string>;

// Runs `read_file`, `write_file`, `read_memory` or `write_memory`. Arguments that do not parse
// give "invalid tool arguments JSON: <reader message>" whatever the name; any other name gives
// "unknown built-in tool: <name>"; `spawn_sub_agent` gives "spawn_sub_agent is not supported".
ToolResult execute_builtin_tool(std::string_view tool_name, const ToolArguments& arguments,
                                const ToolCallContext& context);
ToolResult execute_builtin_tool(std::string_view tool_name, std::string_view arguments,
                                const ToolCallContext& context);

}  // namespace velk::tools
