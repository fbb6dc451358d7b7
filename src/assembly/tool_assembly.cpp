/*
 * Builds a runtime's tool catalog by adding the built-in, declarative, MCP and Python tools in
 * turn, stopping at the first add that fails, then checks that every agent tool name resolves. A
 * process-wide hook, guarded by a mutex, holds the Python discovery function, so it can be
 * installed and read from different threads. Separately, a secret mask is gathered from the
 * `${env.NAME}` placeholders of the project's YAML files and from the model's API key.
 */
#include "assembly/tool_assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "config/errors.hpp"
#include "util/mutex.hpp"
#include "util/utf8.hpp"

namespace velk::assembly {

namespace {

// Guards discovery_hook; both the installer and the reader take it.
util::Mutex discovery_mutex;
PythonToolDiscovery discovery_hook GUARDED_BY(discovery_mutex);

// The names the loader could not place: whatever its own check would have refused, with the
// nearest name of the Python tools too.
std::expected<void, std::string> check_agent_tools(const config::Project& project,
                                                   const tools::ToolCatalog& catalog,
                                                   const std::vector<std::string>& python_tools) {
  // The names the catalog alone cannot answer for: declarative and Python tool names, with MCP
  // server names kept apart for KnownTools.
  std::vector<std::string> custom;
  for (const auto& [name, tool] : project.tools) custom.push_back(name);
  custom.insert(custom.end(), python_tools.begin(), python_tools.end());
  std::vector<std::string> servers;
  for (const auto& server : project.config.mcp_servers) servers.push_back(server.name);
  const config::KnownTools known(std::move(custom), std::move(servers));
  for (const auto& [name, agent] : project.agents)
    for (const std::string& tool : agent.tools) {
      // A tool passes when either the known names or the finished catalog holds it.
      if (known.contains(tool) || catalog.contains(tool)) continue;
      // Returns at the first unknown tool, so one error names one agent and one tool.
      return std::unexpected(config::unknown_tool_error(name, tool, known).message());
    }
  return {};
}

}  // namespace

void install_python_tool_discovery(PythonToolDiscovery discovery) {
  util::MutexLock lock(discovery_mutex);
  discovery_hook = std::move(discovery);
}

PythonToolDiscovery installed_python_tool_discovery() {
  util::MutexLock lock(discovery_mutex);
  // Returns a copy made under the lock, so the caller runs it without holding the lock.
  return discovery_hook;
}

std::expected<tools::ToolCatalog, std::string> assemble_tool_catalog(
    const config::Project& project, const ConnectedMcp& connected,
    std::vector<DiscoveredPythonTool> python_tools) {
  // The add order decides collisions: a later source's name clashing with an earlier one fails
  // here rather than replacing it.
  tools::ToolCatalog catalog = tools::builtin_tool_definitions();

  for (const auto& [name, tool] : project.tools)
    if (auto added = catalog.add_declarative_tool(tool); !added)
      return std::unexpected("tool catalog error: " + added.error());

  for (const mcp::McpStartedServer& server : connected.servers)
    if (auto added = catalog.add_mcp_tools(server.server, server.tools); !added)
      return std::unexpected("mcp catalog error: " + added.error());

  std::vector<std::string> python_names;
  for (DiscoveredPythonTool& tool : python_tools) {
    // The name is copied before source_path and callable are moved out, so it stays usable for the
    // agent check.
    python_names.push_back(tool.name);
    tools::PythonToolEntry entry;
    entry.definition = llm::ToolDefinition{tool.name, tool.description, tool.parameters};
    entry.source = std::move(tool.source_path);
    entry.callable = std::move(tool.callable);
    entry.is_coroutine = tool.is_async;
    // An unset requires_approval counts as false.
    entry.requires_approval = tool.requires_approval.value_or(false);
    if (auto added = catalog.add_python_tool(std::move(entry)); !added)
      return std::unexpected("python catalog error: " + added.error());
  }

  // Runs after every source is added, so catalog.contains sees the whole catalog.
  if (auto checked = check_agent_tools(project, catalog, python_names); !checked)
    return std::unexpected(std::move(checked.error()));
  return catalog;
}

namespace {

// The names of the `${env.NAME}` placeholders of `text` (blanks around the name allowed).
std::vector<std::string> environment_placeholders(std::string_view text) {
  std::vector<std::string> names;
  // Example: "${ env.HOME }" is trimmed to "env.HOME" and yields "HOME"; "${env.}" is only four
  // characters and yields nothing; a "${" with no later '}' ends the scan.
  for (std::size_t at = text.find("${"); at != std::string_view::npos;
       at = text.find("${", at + 2)) {
    const std::size_t end = text.find('}', at + 2);
    if (end == std::string_view::npos) break;
    std::string_view name = util::trim_white_space(text.substr(at + 2, end - at - 2));
    if (name.starts_with("env.") && name.size() > 4) names.emplace_back(name.substr(4));
  }
  return names;
}

}  // namespace

util::SecretMask tool_secret_mask(const std::filesystem::path& root,
                                  const config::Project& project) {
  util::SecretMask mask;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // An error, including a missing tools directory, ends the listing with the files found so far.
  for (std::filesystem::directory_iterator it(root / "tools", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto extension = it->path().extension();
    if (extension == ".yml" || extension == ".yaml") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting fixes the read order, with project.yml read first.
  std::sort(files.begin(), files.end());
  files.insert(files.begin(), root / "project.yml");
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    // A file that fails to open reads as empty text and adds nothing.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& name : environment_placeholders(text)) {
      if (name.find('=') != std::string::npos) continue;
      // Only variables set in the environment add a value.
      if (const char* value = std::getenv(name.c_str())) mask.add(value, "${env." + name + "}");
    }
  }
  // The key is added only when the model configuration and its key are both present.
  if (project.config.llm && project.config.llm->api_key)
    mask.add(*project.config.llm->api_key, "${llm.api_key}");
  return mask;
}

}  // namespace velk::assembly
