#pragma once
// Filling a runtime's tool catalog from its four sources, in this order: the built-in tools, the
// project's declarative tools, the tools of the connected MCP servers, the Python tools found in
// `tools/*.py`. A later source does not replace an earlier one: a name held twice ends the build
// (RuntimeBuilder.CatalogCollisions).
//
// The engine does not link the interpreter, so the Python tools reach the assembly through a
// discovery hook that the Python module installs when it is imported. Without the hook (a
// program that has not imported the module) a project has no Python tools.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/validate.hpp"
#include "tools/tool_catalog.hpp"
#include "mcp/registry.hpp"
#include "util/secret_mask.hpp"

namespace velk::assembly {

// What the MCP start-up hands to the synchronous build: the servers that came up, each with its
// tools after the allow/deny filter (in the server's order), in configuration order, and the
// registry that calls them. Empty, with no registry, when nothing was connected.
struct ConnectedMcp {
  std::vector<mcp::McpStartedServer> servers;
  std::shared_ptr<mcp::McpRegistry> registry;
};

// One tool found in a `tools/*.py` file.
struct DiscoveredPythonTool {
  std::string name;
  std::string description;
  std::filesystem::path source_path;
  std::optional<std::string> intention;  // declared by the tool; the catalog does not keep it
  nlohmann::json parameters;             // the JSON Schema of its arguments
  std::shared_ptr<void> callable;        // a handle of runtime::python_tool_handle, or null
  bool is_async = false;
  std::optional<bool> requires_approval;
};

// Finds the Python tools of a project root, in discovery order. Has no failure: a file that
// cannot be used contributes nothing. Called on the building thread; it takes the interpreter lock
// itself, so that thread must not be one that another thread waits on while holding the lock.
using PythonToolDiscovery =
    std::function<std::vector<DiscoveredPythonTool>(const std::filesystem::path& project_root)>;

// The process-wide hook, set once by the Python module at import (a later call replaces it).
// Safe from any thread.
void install_python_tool_discovery(PythonToolDiscovery discovery);
// The installed hook; empty when none is installed.
PythonToolDiscovery installed_python_tool_discovery();

// Builds the catalog. Errors, as the build returns them:
//   "tool catalog error: declarative tool '<name>' collides with built-in tool of the same name"
//   "mcp catalog error: mcp server name: <segment error>"
//   "mcp catalog error: mcp tool '<tool>': <segment error>"
//   "mcp catalog error: mcp tool id '<id>' collides with existing entry"
//   "python catalog error: python tool '<name>' (from <path>) collides with an existing tool:
//   <holder>" (ToolCatalog::add_python_tool)
// and, for an agent tool that the loader left to the build (it names no built-in, declarative
// or MCP tool, which the loader allows when the project has Python tool files) and that no
// table holds: "validation error in agents/<agent>.yml: agent `<agent>` references unknown tool
// `<tool>`" and the nearest name, the Python tools' included (config::unknown_tool_error).
std::expected<tools::ToolCatalog, std::string> assemble_tool_catalog(
    const config::Project& project, const ConnectedMcp& connected,
    std::vector<DiscoveredPythonTool> python_tools);

// The secrets a project hands its tools, its MCP servers and its model: the value of each
// `${env.NAME}` placeholder written in `root`/project.yml or a file of `root`/tools (*.yml,
// *.yaml) whose variable is set, shown as "${env.NAME}", and the model's API key, shown as
// "${llm.api_key}". Reads the files; a file that cannot be read adds nothing.
util::SecretMask tool_secret_mask(const std::filesystem::path& root,
                                  const config::Project& project);

}  // namespace velk::assembly
