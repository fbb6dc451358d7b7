/*
 * Builds and queries the tool catalog: a fixed table of built-in specs is turned into JSON
 * parameter schemas and registered, then declarative, MCP and Python entries are added, each add
 * checking the other tables so that one id sits in one table. All lookups go through find_in over
 * maps with transparent hashing, so a string_view id is found without building a string. Resolving
 * an agent's tools reads the tables in the order built-in, declarative, MCP, Python, and
 * intention_for hands the whole catalog to tool_call_to_intention.
 */
#include "tools/tool_catalog.hpp"

#include <fmt/format.h>

#include "config/mcp_tool_id.hpp"
#include "tools/intention_builders.hpp"

namespace velk::tools {

namespace {

// One parameter of a built-in tool; `type` is written into the schema as the JSON type name, and
// `required` puts the name into the schema's required list.
struct ParameterSpec {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool required;
};

struct BuiltinSpec {
  std::string_view name;
  std::string_view description;
  std::vector<ParameterSpec> parameters;  // `required` lists the required ones in this order
  IntentionBuilder to_intention;
};

// The built-in tools as a model sees them, in registration order.
const std::vector<BuiltinSpec>& builtin_specs() {
  // A function-local static, built once on first use; its order is the registration order and each
  // parameter list's order is the order of the required names.
  static const std::vector<BuiltinSpec> specs = {
      {"execute_shell_command",
       "Execute a shell command on the host",
       {{"command", "string", "The shell command to run", true},
        {"timeout_secs", "integer", "Timeout in seconds (default 30)", false}},
       &execute_shell_command_to_intention},
      {"write_file",
       "Write content to a file",
       {{"path", "string", "Relative path from project root", true},
        {"content", "string", "File content to write", true}},
       &write_file_to_intention},
      {"read_file",
       "Read a file's contents",
       {{"path", "string", "Relative path from project root", true}},
       &read_file_to_intention},
      {"write_memory",
       "Store a key-value pair in the agent's memory",
       {{"key", "string", "Memory key", true}, {"content", "string", "Content to store", true}},
       &write_memory_to_intention},
      {"spawn_sub_agent",
       "Spawn a sub-agent to handle a subtask",
       {{"name", "string", "Sub-agent name", true},
        {"task", "string", "Task description for the sub-agent", true}},
       &spawn_sub_agent_to_intention},
  };
  return specs;
}

// For read_file this gives
// {"type":"object","properties":{"path":{"type":"string","description":...}},"required":["path"]};
// properties come out with keys in sorted order, while required keeps the spec order.
nlohmann::json parameters_schema(const std::vector<ParameterSpec>& parameters) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& p : parameters) {
    properties[std::string(p.name)] = {{"type", p.type}, {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  return {
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

template <class Table>
auto* find_in(const Table& table, std::string_view id) {
  auto found = table.find(id);
  // Gives a pointer to the stored entry, or null when the table lacks the id.
  return found == table.end() ? nullptr : &found->second;
}

}  // namespace

ToolCatalog builtin_tool_definitions() {
  ToolCatalog catalog;
  // The five spec names differ, so insert_or_assign replaces nothing and the catalog ends with
  // five built-in entries.
  for (const auto& spec : builtin_specs())
    catalog.register_builtin_tool(std::string(spec.name), std::string(spec.description),
                                  parameters_schema(spec.parameters), spec.to_intention);
  return catalog;
}

void ToolCatalog::register_builtin_tool(std::string name, std::string description,
                                        nlohmann::json parameters, IntentionBuilder to_intention) {
  // The definition copies `name` before the key below moves it; reversing the two would leave the
  // definition or the key empty.
  BuiltinToolEntry entry{chat::ToolDefinition{name, std::move(description), std::move(parameters)},
                         to_intention};
  builtin_tools_.insert_or_assign(std::move(name), std::move(entry));
}

std::expected<void, std::string> ToolCatalog::add_declarative_tool(const config::ToolConfig& tool) {
  // Project loading has made declarative names unique; only the built-ins can collide.
  if (builtin_tools_.contains(tool.name))
    return std::unexpected(fmt::format(
        "declarative tool '{}' collides with built-in tool of the same name", tool.name));
  DeclarativeToolEntry entry{chat::ToolDefinition{tool.name, tool.description, tool.parameters},
                             tool};
  // A declarative tool of an id already in this table is replaced, not refused.
  declarative_tools_.insert_or_assign(tool.name, std::move(entry));
  return {};
}

std::expected<void, std::string> ToolCatalog::add_mcp_tools(
    std::string_view server, const std::vector<mcp::McpTool>& tools) {
  // The server name is checked before the loop, so a bad name fails even when the list is empty.
  if (auto bad = config::tool_id_segment_error(server))
    return std::unexpected("mcp server name: " + *bad);
  for (const auto& tool : tools) {
    if (auto bad = config::tool_id_segment_error(tool.name))
      return std::unexpected(fmt::format("mcp tool '{}': {}", tool.name, *bad));
    std::string id = config::mcp_tool_id(server, tool.name);
    // Including the MCP table refuses a tool repeated within this same list; Python tools are not
    // checked here, since their add checks every table.
    if (builtin_tool(id) || declarative_tool(id) || mcp_tool(id))
      return std::unexpected(fmt::format("mcp tool id '{}' collides with existing entry", id));
    // A null schema becomes an object schema with no properties.
    nlohmann::json parameters =
        tool.input_schema->is_null()
            ? nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}}
            : *tool.input_schema;
    McpToolEntry entry{
        chat::ToolDefinition{id, tool.description.value_or(""), std::move(parameters)},
        std::string(server), tool.name};
    mcp_tools_.emplace(std::move(id), std::move(entry));
  }
  return {};
}

std::expected<void, std::string> ToolCatalog::add_python_tool(PythonToolEntry entry) {
  const std::string& name = entry.definition.name;
  // The text names both places, so the clash can be mended from it alone.
  std::string holder;
  // The checks run Python first, then built-in, declarative and MCP; the first table found decides
  // the holder text.
  if (const auto* python = python_tool(name))
    holder = fmt::format("the python tool of the same name from {}", python->source.string());
  else if (builtin_tool(name))
    holder = "the built-in tool of the same name";
  else if (const auto* declarative = declarative_tool(name))
    holder = declarative->config.source.empty()
                 ? std::string("the declarative tool of the same name in tools/")
                 : fmt::format("the declarative tool of the same name from {}",
                               declarative->config.source.string());
  else if (const auto* mcp = mcp_tool(name))
    holder = fmt::format("tool '{}' of mcp server '{}'", mcp->tool, mcp->server);
  if (!holder.empty())
    return std::unexpected(
        fmt::format("python tool '{}' (from {}) collides with an existing tool: {}", name,
                    entry.source.string(), holder));
  // `name` refers into `entry`, so the key is copied into its own string before `entry` is moved
  // into the table.
  std::string key = name;
  python_tools_.emplace(std::move(key), std::move(entry));
  return {};
}

const BuiltinToolEntry* ToolCatalog::builtin_tool(std::string_view id) const {
  return find_in(builtin_tools_, id);
}
const DeclarativeToolEntry* ToolCatalog::declarative_tool(std::string_view id) const {
  return find_in(declarative_tools_, id);
}
const McpToolEntry* ToolCatalog::mcp_tool(std::string_view id) const {
  return find_in(mcp_tools_, id);
}
const PythonToolEntry* ToolCatalog::python_tool(std::string_view id) const {
  return find_in(python_tools_, id);
}

bool ToolCatalog::contains(std::string_view id) const {
  return builtin_tool(id) || declarative_tool(id) || mcp_tool(id) || python_tool(id);
}

std::vector<chat::ToolDefinition> ToolCatalog::resolve_agent_tools(
    const std::vector<std::string>& names) const {
  std::vector<chat::ToolDefinition> definitions;
  definitions.reserve(names.size());
  // Unknown names are dropped silently: {"read_file", "nope"} gives one definition.
  for (const auto& name : names) {
    if (const auto* e = builtin_tool(name)) {
      definitions.push_back(e->definition);
    } else if (const auto* d = declarative_tool(name)) {
      definitions.push_back(d->definition);
    } else if (const auto* m = mcp_tool(name)) {
      definitions.push_back(m->definition);
    } else if (const auto* p = python_tool(name)) {
      definitions.push_back(p->definition);
    }
  }
  return definitions;
}

zuve::Intention ToolCatalog::intention_for(std::string_view tool_name,
                                           const ToolArguments& arguments) const {
  return tool_call_to_intention(*this, tool_name, arguments);
}

zuve::Intention ToolCatalog::intention_for(std::string_view tool_name,
                                           std::string_view arguments) const {
  // A text that does not parse still yields an intention, through arguments that carry the parse
  // error.
  return tool_call_to_intention(*this, tool_name, ToolArguments::parse(arguments));
}

}  // namespace velk::tools
