/*
 * A built-in tool call is dispatched by name through a fixed table of function pointers, after
 * arguments that did not parse are refused. Each handler pulls its string members from the
 * arguments and returns a fixed "missing ..." error when one is absent. Otherwise it calls into
 * the project files or the run memory from the context and turns their failures into error texts.
 * File errors name the path joined to the project root, while success texts use the path as the
 * call gave it.
 */
#include "tools/builtin_tools.hpp"

#include <fmt/format.h>

#include "tools/project_files.hpp"
#include "util/utf8.hpp"

namespace velk::tools {

namespace {

constexpr std::string_view missing_path = "missing 'path' argument";
constexpr std::string_view missing_content = "missing 'content' argument";
constexpr std::string_view missing_key = "missing 'key' argument";

ToolResult error(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Joined with the path operator, so an absolute argument path replaces the root in the shown text.
std::string shown_path(const ToolCallContext& context, std::string_view path) {
  return (context.project_root / path).string();
}

ToolResult read_file(const ToolArguments& arguments, const ToolCallContext& context) {
  auto path = arguments.string_member("path");
  if (!path) return error(missing_path);
  // head->bytes holds one byte more than the limit when the file is longer, so
  // truncate_tool_output below cuts it and appends the marker; a file of exactly the limit comes
  // back whole.
  auto head = read_project_file(context.project_root, *path, read_file_limit);
  if (!head)
    return std::unexpected(
        fmt::format("failed to read {}: {}", shown_path(context, *path), head.error().text));
  return truncate_tool_output(head->bytes, read_file_limit);
}

ToolResult write_file(const ToolArguments& arguments, const ToolCallContext& context) {
  auto path = arguments.string_member("path");
  if (!path) return error(missing_path);
  auto content = arguments.string_member("content");
  if (!content) return error(missing_content);
  if (auto written =
          write_project_file(context.project_root, *path, *content, context.write_landing);
      !written) {
    // A failure while making the parent folders names no path, unlike every other write failure.
    if (written.error().stage == FileError::Stage::CreateDirectories)
      return std::unexpected(fmt::format("failed to create directories: {}", written.error().text));
    return std::unexpected(
        fmt::format("failed to write {}: {}", shown_path(context, *path), written.error().text));
  }
  // Counts bytes, not characters: content "é" reports 2 bytes.
  return fmt::format("Written {} bytes to {}", content->size(), *path);
}

ToolResult read_memory(const ToolArguments& arguments, const ToolCallContext& context) {
  auto key = arguments.string_member("key");
  if (!key) return error(missing_key);
  // An absent key is not an error: the model receives a bracketed notice as an ordinary result.
  if (auto value = context.memory->read(*key)) return std::move(*value);
  return fmt::format("[memory key '{}' not found]", *key);
}

ToolResult write_memory(const ToolArguments& arguments, const ToolCallContext& context) {
  auto key = arguments.string_member("key");
  if (!key) return error(missing_key);
  auto content = arguments.string_member("content");
  if (!content) return error(missing_content);
  // Copied into an owned string because AgentMemory::write takes const std::string& and the member
  // is a view.
  std::string name(*key);
  if (auto stored = context.memory->write(name, std::string(*content), context.stream_id,
                                          context.correlation_id);
      !stored)
    return std::unexpected(std::move(stored.error()));
  return fmt::format("Stored memory key '{}'", name);
}

// Sub-agents are not run: an approved call must not look like success.
ToolResult spawn_sub_agent(const ToolArguments&, const ToolCallContext&) {
  return error("spawn_sub_agent is not supported");
}

struct Builtin {
  std::string_view name;
  ToolResult (*run)(const ToolArguments&, const ToolCallContext&);
};

constexpr Builtin builtins[] = {
    {"read_file", &read_file},
    {"write_file", &write_file},
    {"read_memory", &read_memory},
    {"write_memory", &write_memory},
    {"spawn_sub_agent", &spawn_sub_agent},
};

}  // namespace

std::string truncate_tool_output(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{}...\n[truncated at {} chars]", util::cut_at_boundary(text, limit), limit);
}

ToolResult execute_builtin_tool(std::string_view tool_name, const ToolArguments& arguments,
                                const ToolCallContext& context) {
  // Before the name is looked at: every call with unreadable arguments says so.
  if (const jsonio::JsonError* parse_error = arguments.error())
    return std::unexpected("invalid tool arguments JSON: " + parse_error->text());
  // A linear scan of a five-entry table; names compare byte for byte, and a name matching none
  // falls through to the error.
  for (const auto& builtin : builtins)
    if (builtin.name == tool_name) return builtin.run(arguments, context);
  return std::unexpected(fmt::format("unknown built-in tool: {}", tool_name));
}

ToolResult execute_builtin_tool(std::string_view tool_name, std::string_view arguments,
                                const ToolCallContext& context) {
  // A parse failure is not returned here: it travels inside the arguments to the overload above,
  // which reports it.
  return execute_builtin_tool(tool_name, ToolArguments::parse(arguments), context);
}

}  // namespace velk::tools
