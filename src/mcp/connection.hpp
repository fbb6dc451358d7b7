#pragma once
// The client end of one MCP server: a child process started here and spoken to in JSON-RPC over
// its standard streams. A connection knows nothing of configuration files, the tool catalog,
// events or restarts; every time limit comes from its caller.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/rpc_transport.hpp"
#include "mcp/types.hpp"
#include "util/clock.hpp"
#include "util/mutex.hpp"
#include "jsonio/json_value.hpp"
#include "util/fd_io.hpp"
#include "util/process.hpp"

namespace velk::mcp {

// What connect needs to start a server.
struct McpSpawnSpec {
  std::string name;                          // the server's logical name; never sent to it
  std::vector<std::string> command;          // the program, then its arguments
  std::optional<std::filesystem::path> cwd;  // none: this process's working directory
  std::map<std::string, std::string> env;    // the child's whole environment, PATH apart
};

// One connected server. list_tools and call_tool may run at the same time from any threads
// (replies are matched by id); shutdown may run at the same time as they do, and twice.
//
// Dropping the connection closes its streams, kills the server's process group when shutdown
// has not already stopped it, reaps the server and ends the standard-error drain: nothing it
// started outlives it. Its owner must drop it only once no call on it is running.
class McpConnection {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Starts the server and performs the handshake: `initialize` (limited by `init_timeout`)
  // then `notifications/initialized`. The child gets exactly `spec.env`, plus this process's
  // PATH when `env` has no key "PATH" and this process's PATH is valid UTF-8. Fails with
  // Config "empty command", Spawn, MissingStdio, or Transport for a failed handshake; the
  // child is then killed and reaped before the error is returned. Reply deadlines are measured
  // on `clock`; the server is started through `spawner`.
  static std::expected<std::unique_ptr<McpConnection>, McpError> connect(
      const McpSpawnSpec& spec, Duration init_timeout, Duration call_timeout,
      std::shared_ptr<util::Clock> clock = util::shared_system_clock(),
      util::Spawner& spawner = util::system_spawner());

  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;
  ~McpConnection();

  const std::string& name() const noexcept { return name_; }
  Duration call_timeout() const noexcept { return call_timeout_; }
  // The server's process id (kept after shutdown).
  pid_t pid() const noexcept { return pid_; }

  // `tools/list`, one page: the tools in the server's order. Malformed "response missing
  // `tools` field" when the result has no `tools` member; Malformed with the reader's text when
  // it does not read as a list of tools; Transport when the request fails.
  std::expected<std::vector<McpTool>, McpError> list_tools();

  // `tools/call` with {"arguments": arguments, "name": name}; `arguments` goes out unchanged
  // whatever its type. An error reply arrives as Transport carrying Rpc; a result with
  // isError true is a success.
  std::expected<McpCallResult, McpError> call_tool(std::string_view name,
                                                   const jsonio::JsonValue& arguments);

  // Stops the server: closes its standard input, gives it `grace` to exit by itself, then
  // kills its whole process group (what a launcher script started dies too) and reaps it.
  // Never fails; a second call returns at once. Later requests fail with an input/output
  // error. Returns how the server ended (SIGKILL when it outlived the grace), or nullopt when
  // it had been shut down already.
  std::optional<util::ExitStatus> shutdown(Duration grace);

 private:
  McpConnection(std::string name, Duration call_timeout, util::Process child,
                std::unique_ptr<RpcTransport> transport, util::UniqueFd stderr_fd);
  void drain_stderr();

  std::string name_;
  Duration call_timeout_;
  pid_t pid_;

  util::Mutex child_mutex_;  // taken only by shutdown and the destructor
  std::optional<util::Process> child_ GUARDED_BY(child_mutex_);

  std::unique_ptr<RpcTransport> transport_;

  util::UniqueFd stderr_fd_;
  util::WakeFd stderr_wake_;
  std::jthread stderr_drain_;
};

}  // namespace velk::mcp
