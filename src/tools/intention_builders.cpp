/*
 * A tool call is turned into the intention the boundary checks judge, without running anything.
 * Built-in tools map through the builder their catalog entry carries. Shell-kind declarative tools
 * map through their configured command template. Every other call becomes a CallCustomTool
 * carrying the raw arguments text.
 */
#include "tools/intention_builders.hpp"

#include <string>
#include <variant>

#include "tools/tool_catalog.hpp"

namespace velk::tools {

namespace {

// An absent member becomes empty text rather than an error, so every builder yields an intention
// even for ill-formed arguments.
std::string text_of(const ToolArguments& arguments, std::string_view name) {
  return std::string(arguments.string_member(name).value_or(std::string_view{}));
}

}  // namespace

zuve::Intention execute_shell_command_to_intention(const ToolArguments& arguments) {
  return zuve::ExecuteShellCommand{text_of(arguments, "command"),
                                   arguments.unsigned_member("timeout_secs")};
}

zuve::Intention write_file_to_intention(const ToolArguments& arguments) {
  return zuve::WriteFile{text_of(arguments, "path"), text_of(arguments, "content")};
}

zuve::Intention read_file_to_intention(const ToolArguments& arguments) {
  return zuve::ReadFile{text_of(arguments, "path")};
}

zuve::Intention write_memory_to_intention(const ToolArguments& arguments) {
  return zuve::WriteMemory{text_of(arguments, "key"), text_of(arguments, "content")};
}

zuve::Intention spawn_sub_agent_to_intention(const ToolArguments& arguments) {
  return zuve::SpawnSubAgent{text_of(arguments, "name"), text_of(arguments, "task")};
}

zuve::Intention tool_call_to_intention(const ToolCatalog& catalog, std::string_view tool_name,
                                       const ToolArguments& arguments) {
  if (const BuiltinToolEntry* builtin = catalog.builtin_tool(tool_name))
    return builtin->to_intention(arguments);
  // A declarative tool of any other implementation kind falls through to CallCustomTool below.
  if (const DeclarativeToolEntry* declarative = catalog.declarative_tool(tool_name)) {
    if (const auto* shell =
            std::get_if<config::ShellImplementation>(&declarative->config.implementation.value))
      return zuve::ExecuteShellCommand{
          substitute_args(shell->command_template, args_text_map(arguments)), shell->timeout_secs};
  }
  // The catalog is consulted only by name, so an unknown name still yields an intention here
  // rather than a refusal.
  return zuve::CallCustomTool{std::string(tool_name), arguments.text()};
}

}  // namespace velk::tools
