#pragma once
// The assembled engine of one project: every shared object a run needs, a few settings, and the
// handles of the connectors and outputs started for it. The assembly fills the record once;
// afterwards the commands change `plugin_handles` and `lingering` alone. The record lives as long
// as the command, the Python object or the service that built it, and runs borrow it by reference.
//
// Every shared field may be held by other owners too (step tasks, the executor, the service
// loop); nothing in the record relies on holding the last reference. The two shutdown helpers
// take their lists under the record's locks, so any thread may call them, and a second call
// finds nothing left to stop
// (RuntimeRecord.PluginShutdownStopsEveryTaskAndLeavesAStubbornOneRunning).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/validate.hpp"
#include "connectors/connector.hpp"
#include "tools/tool_catalog.hpp"
#include "events/bus.hpp"
#include "events/event_kind.hpp"
#include "events/store/event_store.hpp"
#include "llm/provider.hpp"
#include "mcp/registry.hpp"
#include "util/mutex.hpp"
#include "util/worker_pool.hpp"
#include "zuve/orchestrator.hpp"

namespace velk::runtime {

class ActionExecutor;
class ShellSessionPool;
class ShellIdleReaper;

// Settings of the cross-process store watcher the service command starts.
struct StoreWatcherSettings {
  std::chrono::milliseconds poll_interval{100};
  std::uint64_t batch_size = 256;       // events per read; the service treats 0 as 1
  std::uint64_t max_full_batches = 16;  // full reads in a row before a wait; 0 behaves as 1
};

inline constexpr std::chrono::seconds kDefaultApprovalTimeout{300};
// How long shutdown waits for each connector or output task after cancelling it.
inline constexpr std::chrono::seconds kPluginStopLimit{5};
// The workers of a runtime's step pool: steps beyond the first of a level, across all runs.
inline constexpr std::size_t kStepWorkers = 16;
// How long each MCP server is given to exit on shutdown before it is killed.
inline constexpr std::chrono::milliseconds kMcpShutdownGrace{250};

// The started connectors and outputs, in start order, behind a mutex. The shutdown helpers take
// the list out under it and await the tasks after releasing it.
struct PluginHandles {
  util::Mutex mutex;
  std::vector<connectors::ConnectorHandle> handles GUARDED_BY(mutex);
};

struct Runtime {
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Joins the tasks that a shutdown left running (they were cancelled; their waits end on it).
  ~Runtime();

  std::filesystem::path project_root;  // absolute; the shells' and the file tools' directory
  std::shared_ptr<const config::Project> config;
  std::shared_ptr<events::EventStore> store;
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<llm::LlmProvider> provider;
  std::shared_ptr<const tools::ToolCatalog> catalog;
  std::shared_ptr<ShellSessionPool> shell_pool;
  // Sweeps `shell_pool` for idle shells for as long as the record lives; holds the pool weakly.
  std::shared_ptr<ShellIdleReaper> shell_reaper;
  std::shared_ptr<const zuve::BoundaryContracts> contracts;
  std::shared_ptr<const zuve::Orchestrator> orchestrator;
  std::shared_ptr<ActionExecutor> executor;
  std::optional<std::string> approval_channel;  // none: a step naming no channel has no handler
  std::chrono::nanoseconds approval_timeout = kDefaultApprovalTimeout;
  StoreWatcherSettings watcher;
  std::shared_ptr<PluginHandles> plugin_handles = std::make_shared<PluginHandles>();
  std::shared_ptr<mcp::McpRegistry> mcp_registry;  // null when no MCP server was connected
  // What the MCP start-up could not give, for the commands to tell the person: the servers that
  // did not start (in configuration order), and one line per server that did not start or
  // offers no tool.
  std::vector<mcp::McpServerStartFailure> mcp_start_failures;
  std::vector<std::string> mcp_start_warnings;
  // Runs the steps of a level beyond each run's own thread, for every run of the record; null:
  // each level gets a pool of its own.
  std::shared_ptr<util::WorkerPool> step_pool;

  // Tasks that did not end within their stop limit after their cancellation. They keep running
  // and are joined when the record goes.
  util::Mutex lingering_mutex;
  std::vector<connectors::ConnectorHandle> lingering GUARDED_BY(lingering_mutex);
};

// Publishes `kind` on stream "system" with source "mcp", no correlation or causation id, and
// waits for the bus. A failed publish is dropped. A null bus publishes nothing.
void publish_system_event(events::EventBus* bus, events::EventKind kind);

// Stops every MCP server of the runtime, one after the other, each given kMcpShutdownGrace, and
// then publishes McpServerDisconnected {server, "shutdown"} per server in name order
// (RuntimeMcpShutdown.EveryServerStopsBeforeItsDisconnectionIsRecorded). Returns at once without
// a registry. Reports nothing: a publish that fails is dropped.
void shutdown_mcp_registry(Runtime& runtime);

// Takes every started connector and output out of the record (a handle added afterwards is not
// stopped by this call) and stops them with connectors::stop_handles: every token is cancelled,
// then all tasks get `limit` together. A task still running then is left running (kept in
// `lingering`, joined when the record goes); the second call finds an empty list
// (RuntimeRecord.PluginShutdownStopsEveryTaskAndLeavesAStubbornOneRunning).
void shutdown_plugin_handles(Runtime& runtime, std::chrono::milliseconds limit = kPluginStopLimit);

// Which started handles a partial stop takes: outputs are the kinds the output registry builds
// (connectors::register_output_factories), inputs every other.
enum class PluginSide { inputs, outputs };

// As shutdown_plugin_handles, but takes only the handles of one side and leaves the others
// running: a service stops its inputs first, records the ends of its runs, and only then stops
// the outputs, so they still see those ends
// (RuntimeRecord.PartialShutdownTellsOutputsFromInputsByTheirKind).
void shutdown_plugin_handles(Runtime& runtime, PluginSide side, std::chrono::milliseconds limit);

}  // namespace velk::runtime
