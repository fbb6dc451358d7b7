#pragma once
// The MCP servers of one runtime: one connection per configured server that came up, with its
// restart policy. A call that finds its server crashed restarts the server (within a budget that
// spans the runtime's life, paced by a back-off list) and is sent once more. Every life-cycle
// step is an McpServerDisconnected event on stream "system" with source "mcp".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/mcp_tool_id.hpp"
#include "config/project_config.hpp"
#include "events/bus.hpp"
#include "mcp/connection.hpp"
#include "mcp/types.hpp"
#include "util/clock.hpp"
#include "util/mutex.hpp"

namespace velk::mcp {

// How a crashed server is started again.
struct McpRestartPolicy {
  McpSpawnSpec spec;                        // what the server was first started with
  std::vector<std::uint64_t> backoff_secs;  // wait before restart k: element min(k-1, last)
  McpConnection::Duration init_timeout{};
  McpConnection::Duration call_timeout{};
  std::uint32_t max_restarts = 0;  // restarts allowed over the registry's life
};

// One server of the registry. A successful restart is what replaces the connection; a failed one
// keeps the dead connection
// (McpRegistryTest.AFailedRestartKeepsTheDeadConnectionAndTriesAgainLater).
struct McpServerSlot {
  std::optional<McpRestartPolicy> restart;  // none: not restarted
  mutable util::SharedMutex lock;
  std::shared_ptr<McpConnection> connection GUARDED_BY(lock);
  std::atomic<std::uint32_t> restarts_used{0};  // read and written under the write lock

  // The connection as of now, taken under the read lock.
  std::shared_ptr<McpConnection> current_connection() const EXCLUDES(lock) {
    util::ReaderLock read(lock);
    return connection;
  }
};

// A server that start could not bring up; `reason` as in its McpServerDisconnected event.
struct McpServerStartFailure {
  std::string server;
  std::string reason;
  std::uint64_t init_timeout_secs = 0;  // the limit its `initialize` had
};

// What follows a start that `initialize` did not answer within `secs`: the limit, and that a
// first start that installs a package takes longer. `raise` says how to give it more time.
std::string init_timeout_hint(std::uint64_t secs, std::string_view raise);

// A server that came up: its tools after the allow/deny filter, in the server's order.
struct McpStartedServer {
  std::string server;
  std::vector<McpTool> tools;
  bool requires_approval = false;
  // The names of the listed tools the filter dropped, in the server's order.
  std::vector<std::string> withheld{};
};

class McpRegistry;

struct McpRegistryStart {
  std::shared_ptr<McpRegistry> registry;
  std::vector<McpStartedServer> servers;        // in configuration order
  std::vector<McpServerStartFailure> failures;  // in configuration order
};

// Shared (std::shared_ptr) by the runtime and its action executor. call_tool may run from any
// threads at once: calls to different servers are independent, calls to one server share its
// connection, and a restart holds that server's write lock (new calls to it wait, calls to
// other servers do not). One crash costs one restart however many calls noticed it.
class McpRegistry {
 public:
  using Duration = McpConnection::Duration;

  struct Options {
    // Back-off waits and reply deadlines go through this clock.
    std::shared_ptr<util::Clock> clock = util::shared_system_clock();
    // The servers, and their restarts, are started through this spawner.
    std::shared_ptr<util::Spawner> spawner = util::shared_system_spawner();
  };

  // Checks all entries first (allow and deny together, a repeated name, a name that is not a
  // valid tool-id segment, an empty command: the first failing check is the error, and then no
  // server is started: McpRegistryTest.InvalidEntriesFailStartBeforeAnyServerStarts); then starts
  // the servers one after the other, each with `project_root` as its working directory. A server
  // that cannot be started, handshaken or listed is a failure entry, not an error
  // (McpRegistryTest.ServersThatCannotComeUpAreFailuresAndTheOthersStart). `bus` may be null: no
  // event is published then.
  static std::expected<McpRegistryStart, std::string> start(
      const std::vector<config::McpServerConfig>& entries,
      const std::filesystem::path& project_root, std::shared_ptr<events::EventBus> bus,
      Options options);
  static std::expected<McpRegistryStart, std::string> start(
      const std::vector<config::McpServerConfig>& entries,
      const std::filesystem::path& project_root, std::shared_ptr<events::EventBus> bus) {
    return start(entries, project_root, std::move(bus), Options{});
  }

  McpRegistry(const McpRegistry&) = delete;
  McpRegistry& operator=(const McpRegistry&) = delete;
  ~McpRegistry();

  // Runs `tool` (the server's own name of it) on `server`. A crash (the transport's Io, Closed
  // or Timeout) on a server with a restart policy restarts it and sends the call once more; the
  // retry's outcome is the call's. Errors: Config "unknown mcp server '{}'"; Transport Closed
  // for a crash without restart policy; Config "mcp server '{}' restart budget exhausted after
  // {} attempt(s)"; the reconnection's error when a restart fails; any other failure unchanged.
  std::expected<McpCallResult, McpError> call_tool(std::string_view server, std::string_view tool,
                                                   const jsonio::JsonValue& arguments);

  // Stops the servers, one after the other, each with `grace` (waiting for a restart in
  // progress to finish). A back-off in progress ends at once, and no server is restarted
  // afterwards: a later call that finds its server stopped fails with Transport Closed
  // (McpRegistryTest.ShutdownStopsEveryServerAndNothingRestartsAfterIt).
  void shutdown_all(Duration grace);

  // The server names, in the registry's order (ascending by name).
  std::vector<std::string> server_names() const;

  // Publishes McpServerDisconnected {server, reason} and waits for the bus; a failure is
  // ignored.
  void publish_disconnected(std::string_view server, std::string_view reason);

  // The server's slot, for inspection (tests, probes); null for an unknown name.
  std::shared_ptr<McpServerSlot> slot(std::string_view server) const;

 private:
  McpRegistry(std::shared_ptr<events::EventBus> bus, Options options);

  std::map<std::string, std::shared_ptr<McpServerSlot>, std::less<>> servers_;
  std::shared_ptr<events::EventBus> bus_;
  Options options_;
  std::stop_source stopping_;
};

// Whether `name` can be one part of a tool id "mcp__<server>__<tool>": nullopt when it can,
// else "empty segment" or "segment '{}' contains '__' (reserved separator)".
using config::tool_id_segment_error;

}  // namespace velk::mcp
