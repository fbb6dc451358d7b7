#pragma once
// The tool catalog: every tool one runtime can offer to a language model, keyed by tool id, in
// four tables whose kind is the tool's kind: built-in tools, declarative tools (`tools/*.yml`),
// MCP tools (ids "mcp__<server>__<tool>") and Python tools (`tools/*.py`). Filled in the order
// below, a tool id is held by one table alone: a later entry that takes an id already held is
// refused (ToolCatalog.DeclarativeToolsMayNotTakeABuiltinName,
// ToolCatalog.McpToolsTakeTheirServersPrefix, ToolCatalog.PythonToolsCollideWithEveryTable).
//
// The runtime assembly fills a catalog once, in this order: `builtin_tool_definitions`, then
// `add_declarative_tool` per project tool, then `add_mcp_tools` per server, then
// `add_python_tool` per Python tool; the first error ends the build. Afterwards the catalog is
// not changed and is shared read-only (std::shared_ptr<const ToolCatalog>) by the runtime, the
// action executor and concurrently running steps; its const operations need no lock.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/tool_config.hpp"
#include "tools/tool_arguments.hpp"
#include "chat/message.hpp"
#include "mcp/types.hpp"
#include "zuve/intention.hpp"
#include "util/secret_mask.hpp"

namespace velk::tools {

// Turns a built-in tool's arguments into its intention; pure, a value for any input.
using IntentionBuilder = zuve::Intention (*)(const ToolArguments& arguments);

struct BuiltinToolEntry {
  chat::ToolDefinition definition;
  IntentionBuilder to_intention = nullptr;
};

struct DeclarativeToolEntry {
  chat::ToolDefinition definition;  // name, description and parameters of `config`
  config::ToolConfig config;
};

struct McpToolEntry {
  chat::ToolDefinition definition;  // name: the catalog id
  std::string server;               // the configured server name
  std::string tool;                 // the tool's own name on that server
};

// A tool found in a `tools/*.py` file. The callable is a Python object owned by the Python
// layer: the holder's deleter must take the interpreter lock before releasing it, since the
// last reference can go on any thread. The runtime assembly makes these entries; apart from the
// definition the action executor alone reads them.
struct PythonToolEntry {
  chat::ToolDefinition definition;
  std::filesystem::path source;    // the file the tool came from
  std::shared_ptr<void> callable;  // the Python callable
  bool is_coroutine = false;       // a coroutine function: driven to completion when called
  bool requires_approval = false;  // `_velk_tool_requires_approval = True`: calls wait for a human
};

// The ids of the built-in tools, in registration order (`read_memory` is run by the built-ins
// but not offered to a model, so it has no entry).
inline constexpr std::string_view builtin_tool_names[] = {
    "execute_shell_command", "write_file", "read_file", "write_memory", "spawn_sub_agent"};

class ToolCatalog {
 public:
  ToolCatalog() = default;

  // Inserts or replaces the built-in entry `name` (the key and the definition's name).
  void register_builtin_tool(std::string name, std::string description, nlohmann::json parameters,
                             IntentionBuilder to_intention);

  // Adds a project tool under its `name`. Error: "declarative tool '<name>' collides with
  // built-in tool of the same name". A declarative entry of the same id is replaced.
  std::expected<void, std::string> add_declarative_tool(const config::ToolConfig& tool);

  // Adds the tools one MCP server listed, in its order, under "mcp__<server>__<tool>". The
  // server name and each tool name must be a non-empty segment without "__"; an id already held
  // by the built-in, declarative or MCP table (an earlier tool of the list included) is
  // refused. Errors: "mcp server name: <segment error>" (even for a server with no tools),
  // "mcp tool '<tool>': <segment error>", "mcp tool id '<id>' collides with existing entry";
  // segment errors are "empty segment" and "segment '<s>' contains '__' (reserved separator)".
  // The first error ends the operation; tools added before it stay.
  std::expected<void, std::string> add_mcp_tools(std::string_view server,
                                                 const std::vector<mcp::McpTool>& tools);

  // Adds a Python tool. Error when any table holds its name: "python tool '<name>' (from
  // <source>) collides with an existing tool: <holder>", the holder being "the python tool of
  // the same name from <its source>", "the built-in tool of the same name", "the declarative
  // tool of the same name in tools/" or "tool '<tool>' of mcp server '<server>'".
  std::expected<void, std::string> add_python_tool(PythonToolEntry entry);

  // Lookups by exact id; null when the table does not hold it. Pointers stay valid while the
  // catalog is not changed.
  const BuiltinToolEntry* builtin_tool(std::string_view id) const;
  const DeclarativeToolEntry* declarative_tool(std::string_view id) const;
  const McpToolEntry* mcp_tool(std::string_view id) const;
  const PythonToolEntry* python_tool(std::string_view id) const;

  // The definitions of `names` in their order, each looked up in the built-in, declarative, MCP
  // and Python tables in turn; a name held by none is skipped.
  std::vector<chat::ToolDefinition> resolve_agent_tools(
      const std::vector<std::string>& names) const;

  // The intention of one call (see `tool_call_to_intention`).
  zuve::Intention intention_for(std::string_view tool_name, const ToolArguments& arguments) const;
  zuve::Intention intention_for(std::string_view tool_name, std::string_view arguments) const;

  std::size_t builtin_count() const noexcept { return builtin_tools_.size(); }
  std::size_t declarative_count() const noexcept { return declarative_tools_.size(); }
  std::size_t mcp_count() const noexcept { return mcp_tools_.size(); }
  std::size_t python_count() const noexcept { return python_tools_.size(); }

  // True when any of the four tables holds `id`.
  bool contains(std::string_view id) const;

  // The secrets the project hands its tools, for masking the texts of a call that are recorded
  // or shown. Empty unless set.
  void set_secret_mask(util::SecretMask mask) { secret_mask_ = std::move(mask); }
  const util::SecretMask& secret_mask() const noexcept { return secret_mask_; }

 private:
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept {
      return std::hash<std::string_view>{}(id);
    }
  };
  template <class Entry>
  using Table = std::unordered_map<std::string, Entry, IdHash, std::equal_to<>>;

  Table<BuiltinToolEntry> builtin_tools_;
  Table<DeclarativeToolEntry> declarative_tools_;
  Table<McpToolEntry> mcp_tools_;
  Table<PythonToolEntry> python_tools_;
  util::SecretMask secret_mask_;
};

// A catalog holding the five built-in tools and nothing else.
ToolCatalog builtin_tool_definitions();

}  // namespace velk::tools
