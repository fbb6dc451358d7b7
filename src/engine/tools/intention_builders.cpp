/*
 * Builds the policy intention for a tool call from its name and arguments. A builtin tool uses the
 * builder its catalog entry carries, and the per-tool builders here fill an intention's fields
 * from named string members. A declarative shell tool becomes a shell command, with the arguments
 * substituted into its command template and its configured timeout kept. Any other name becomes a
 * custom tool call that carries the arguments' whole text.
 */
#include "engine/tools/intention_builders.hpp"

#include <string>
#include <variant>

#include "engine/tools/tool_catalog.hpp"

namespace velk::tools {

namespace {

// An absent member gives an empty string, so the intention is still built.
std::string text_of(const ToolArguments& arguments, std::string_view name) {
  return std::string(arguments.string_member(name).value_or(std::string_view{}));
}

}  // namespace

policy::Intention execute_shell_command_to_intention(const ToolArguments& arguments) {
  return policy::ExecuteShellCommand{text_of(arguments, "command"),
                                     arguments.unsigned_member("timeout_secs")};
}

policy::Intention write_file_to_intention(const ToolArguments& arguments) {
  return policy::WriteFile{text_of(arguments, "path"), text_of(arguments, "content")};
}

policy::Intention read_file_to_intention(const ToolArguments& arguments) {
  return policy::ReadFile{text_of(arguments, "path")};
}

policy::Intention write_memory_to_intention(const ToolArguments& arguments) {
  return policy::WriteMemory{text_of(arguments, "key"), text_of(arguments, "content")};
}

policy::Intention spawn_sub_agent_to_intention(const ToolArguments& arguments) {
  return policy::SpawnSubAgent{text_of(arguments, "name"), text_of(arguments, "task")};
}

policy::Intention tool_call_to_intention(const ToolCatalog& catalog, std::string_view tool_name,
                                         const ToolArguments& arguments) {
  // Builtins are looked up first, so a declarative tool sharing a builtin's name is never reached.
  if (const BuiltinToolEntry* builtin = catalog.builtin_tool(tool_name))
    return builtin->to_intention(arguments);
  if (const DeclarativeToolEntry* declarative = catalog.declarative_tool(tool_name)) {
    if (const auto* shell =
            std::get_if<config::ShellImplementation>(&declarative->config.implementation.value))
      return policy::ExecuteShellCommand{
          substitute_args(shell->command_template, args_text_map(arguments)), shell->timeout_secs};
  }
  // Reached by unknown names and by declarative tools whose implementation is not a shell.
  return policy::CallCustomTool{std::string(tool_name), arguments.text()};
}

}  // namespace velk::tools
