#pragma once
// What a tool call means for the boundary checks: the builders of the five built-in tools and
// the mapping of any call through the catalog. The functions here are pure and return a value
// for any input, so they may run on any thread; ill-formed arguments give empty texts and no
// timeout (IntentionBuilders.MapCallsToIntentions).

#include <string_view>

#include "tools/tool_arguments.hpp"
#include "zuve/intention.hpp"

namespace velk::tools {

class ToolCatalog;

// ExecuteShellCommand {command, timeout_secs}: the timeout when the member is an unsigned JSON
// integer, none otherwise; no default is applied here (30 s belongs to running the command).
zuve::Intention execute_shell_command_to_intention(const ToolArguments& arguments);
// WriteFile {path, content}.
zuve::Intention write_file_to_intention(const ToolArguments& arguments);
// ReadFile {path}.
zuve::Intention read_file_to_intention(const ToolArguments& arguments);
// WriteMemory {key, content}.
zuve::Intention write_memory_to_intention(const ToolArguments& arguments);
// SpawnSubAgent {name, task}.
zuve::Intention spawn_sub_agent_to_intention(const ToolArguments& arguments);

// The intention of one call, by the first rule that applies:
//   1. a built-in tool: its builder;
//   2. a declarative tool of the shell kind: ExecuteShellCommand with the command the tool would
//      run (its template filled by `substitute_args` from `args_text_map`) and the configured
//      timeout, not one from the arguments;
//   3. anything else (declarative http tools, MCP and Python tools, unknown names):
//      CallCustomTool with the name and the arguments text as they are.
// Names are compared byte for byte ("Write_File" is not "write_file").
zuve::Intention tool_call_to_intention(const ToolCatalog& catalog, std::string_view tool_name,
                                       const ToolArguments& arguments);

}  // namespace velk::tools
