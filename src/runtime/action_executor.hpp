#pragma once
// Running one tool call of a step after it was judged and, where needed, approved. The executor
// picks the mechanism by the tool's name, in this order (the first that matches decides):
//   1. "execute_shell_command": the run's persistent shell (even if a project tool shares the
//      name);
//   2. an MCP tool of the catalog ("mcp__<server>__<tool>"): its server through the registry;
//   3. a Python tool of the catalog: its callable;
//   4. a declarative tool of the catalog: its HTTP request or shell command;
//   5. anything else: the remaining built-ins, whose texts cover unknown names.
// Names compare byte for byte. Every problem is a failure text the model sees (the caller marks
// it "[tool error] "); nothing is thrown and nothing is retried here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/builtin_tools.hpp"
#include "tools/tool_catalog.hpp"
#include "mcp/registry.hpp"
#include "mcp/types.hpp"
#include "runtime/shell_session.hpp"

namespace velk::runtime {

class ShellSessionPool;

// A shell command's limit when the call names none.
inline constexpr std::uint64_t kDefaultShellTimeoutSecs = 30;
// The longest limit a model may give a shell command (`timeout_secs`): one hour. A larger value
// runs with this one.
inline constexpr std::uint64_t kShellTimeoutCeilingSecs = 3600;

// Shared by the runtime and its steps; `execute` may run on several threads at once.
class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  // Runs `tool_name` with `arguments` (the raw JSON text the model wrote; may be empty or
  // invalid) in `context`, blocking the calling thread until the tool has finished or `stop`
  // has ended its wait (shell commands and HTTP requests end early; a Python function runs to
  // its end). The context is read, not changed.
  virtual tools::ToolResult execute(std::string_view tool_name, std::string_view arguments,
                                    const tools::ToolCallContext& context,
                                    std::stop_token stop) = 0;
};

// The executor of a runtime. Holds no state beyond its three shares and takes no lock: the pool
// lends a shell to one command at a time, the registry guards each server's connection, and each
// Python call takes the interpreter lock on the calling thread.
//
// Texts of its own (the rest come from the pieces it calls):
//   execute_shell_command: "invalid tool arguments JSON: <reader>", "missing 'command' argument";
//   MCP: "mcp tool '<id>' called but no registry configured", "mcp tool '<id>' invalid
//        arguments json: <reader>", "mcp tool '<id>' transport error: <error>", and the joined
//        content (`mcp_result_text`), a failure when the result is flagged isError;
//   Python: "python tool '<name>' invalid arguments json: <reader>", "python tool '<name>' join:
//        <what>" when the call ended by an exception of the engine.
// MCP and Python tools with empty (or only white-space) arguments get the empty object; any
// other JSON value goes to an MCP server as it is.
// The arguments of a shell tool's call as the environment of its command: each member as
// VELK_ARG_<NAME> (the name upper-cased, every character but ASCII letters and digits as '_'),
// its text as `args_text_map` gives it. A command reads "$VELK_ARG_MESSAGE" in double quotes,
// where no content of the text can end it or run. Error: "the argument '<name>' holds a NUL
// byte".
std::expected<CommandEnvironment, std::string> argument_environment(
    const std::map<std::string, std::string>& values);

// The environment `argument_environment` gives the command of a declarative shell tool called
// with these arguments; empty for any other tool, and when that environment cannot be made.
CommandEnvironment shell_tool_environment(const tools::ToolCatalog& catalog,
                                          std::string_view tool_name, std::string_view arguments);

class DefaultActionExecutor final : public ActionExecutor {
 public:
  // `catalog` and `shell_pool` must not be null; `mcp_registry` is null without MCP servers.
  DefaultActionExecutor(std::shared_ptr<const tools::ToolCatalog> catalog,
                        std::shared_ptr<ShellSessionPool> shell_pool,
                        std::shared_ptr<mcp::McpRegistry> mcp_registry);

  tools::ToolResult execute(std::string_view tool_name, std::string_view arguments,
                            const tools::ToolCallContext& context, std::stop_token stop) override;

 private:
  tools::ToolResult run_shell_command(std::string_view command, std::uint64_t limit_secs,
                                      const tools::ToolCallContext& context, std::stop_token stop,
                                      const CommandEnvironment& environment = {});

  std::shared_ptr<const tools::ToolCatalog> catalog_;
  std::shared_ptr<ShellSessionPool> shell_pool_;
  std::shared_ptr<mcp::McpRegistry> mcp_registry_;
};

// An MCP result is cut here: enough for a whole file of source, and far below the context's
// hard cap, so one large answer alone does not push the step's later model calls past it.
inline constexpr std::size_t kMcpResultCut = 100000;

// The text of an MCP result: per content part in order, the string "text" of a {"type": "text"}
// object, else the part's compact JSON; joined with "\n"; "(no content)" without parts. Cut at
// kMcpResultCut with the marker of the other tool outputs ("...\n[truncated at 100000 chars]"),
// on a character boundary (McpResultText.PartsJoined). Text past the cut is not copied, and
// parts after it are not looked at; a part that is not text is written out as JSON whole
// before it is cut.
std::string mcp_result_text(const mcp::McpCallResult& result);

// The text of a shell command's outcome, tested in this order: a pool error "shell session
// error: <error>"; a time limit "command timed out after <limit>s\nstdout: <>\nstderr: <>"; a
// non-zero exit "exit code <code>\nstdout: <>\nstderr: <>" (each stream cut at 2000); exit 0
// gives stdout cut at 4000, or "(no output)" when it is empty (stderr is dropped).
tools::ToolResult shell_result_text(std::uint64_t limit_secs,
                                    const ShellResult<ShellOutput>& outcome);

}  // namespace velk::runtime
