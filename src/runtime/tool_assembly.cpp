/*
 * Builds the tool catalog for a project. It starts from the builtin definitions, then adds the
 * project's declarative tools, the tools of each connected MCP server and the discovered Python
 * tools, in that order. The first add that fails ends the build with a message that names its
 * source. The filled catalog is then checked against every tool name each agent lists. A
 * process-wide Python discovery hook is set by install_python_tool_discovery and read back by
 * installed_python_tool_discovery, both under one mutex.
 */
#include "runtime/tool_assembly.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "config/errors.hpp"

namespace velk::runtime {

namespace {

// Guards discovery_hook, so installing and reading the hook may happen on different threads.
std::mutex discovery_mutex;
PythonToolDiscovery discovery_hook;

// The names the loader could not place: whatever its own check would have refused.
std::expected<void, std::string> check_agent_tools(const config::Project& project,
                                                   const tools::ToolCatalog& catalog) {
  std::vector<std::string> custom;
  for (const auto& [name, tool] : project.tools) custom.push_back(name);
  std::vector<std::string> servers;
  for (const auto& server : project.config.mcp_servers) servers.push_back(server.name);
  // Holds the custom tool names and the MCP server names; its hint() goes into the error for an
  // unknown reference.
  const config::KnownTools known(std::move(custom), std::move(servers));
  for (const auto& [name, agent] : project.agents)
    for (const std::string& tool : agent.tools) {
      // A name passes if it is a custom tool, an MCP server name or a catalog entry.
      if (known.contains(tool) || catalog.contains(tool)) continue;
      const config::ConfigError error{config::ConfigError::Validation{
          fmt::format("agent `{}` references unknown tool `{}`", name, tool),
          fmt::format("agents/{}.yml", name), known.hint()}};
      // Only the first unknown reference is reported, and only as the ConfigError's message text.
      return std::unexpected(error.message());
    }
  return {};
}

}  // namespace

void install_python_tool_discovery(PythonToolDiscovery discovery) {
  std::lock_guard lock(discovery_mutex);
  discovery_hook = std::move(discovery);
}

PythonToolDiscovery installed_python_tool_discovery() {
  std::lock_guard lock(discovery_mutex);
  // Returns the hook by value, so the caller can call it after the lock is released.
  return discovery_hook;
}

std::expected<tools::ToolCatalog, std::string> assemble_tool_catalog(
    const config::Project& project, const ConnectedMcp& connected,
    std::vector<DiscoveredPythonTool> python_tools) {
  tools::ToolCatalog catalog = tools::builtin_tool_definitions();

  for (const auto& [name, tool] : project.tools)
    if (auto added = catalog.add_declarative_tool(tool); !added)
      return std::unexpected("tool catalog error: " + added.error());

  for (const mcp::McpStartedServer& server : connected.servers)
    if (auto added = catalog.add_mcp_tools(server.server, server.tools); !added)
      return std::unexpected("mcp catalog error: " + added.error());

  for (DiscoveredPythonTool& tool : python_tools) {
    tools::PythonToolEntry entry;
    entry.definition = llm::ToolDefinition{tool.name, tool.description, tool.parameters};
    // python_tools is taken by value, so its fields are moved into the entries rather than copied.
    entry.source = std::move(tool.source_path);
    entry.callable = std::move(tool.callable);
    entry.is_coroutine = tool.is_async;
    // An unset approval requirement counts as not required.
    entry.requires_approval = tool.requires_approval.value_or(false);
    if (auto added = catalog.add_python_tool(std::move(entry)); !added)
      return std::unexpected("python catalog error: " + added.error());
  }

  // This check runs after every source has been added, so a tool from any source satisfies an
  // agent's reference.
  if (auto checked = check_agent_tools(project, catalog); !checked)
    return std::unexpected(std::move(checked.error()));
  return catalog;
}

}  // namespace velk::runtime
