#pragma once
// Assembling a `Runtime` from a loaded project.
//
// `build` is the synchronous assembly: store (unless handed in), bus, shell-command policy and
// file-write contract, orchestrator, provider, tool catalog (with the Python tools of the
// installed discovery hook), shell pool with its idle reaper, action executor. It connects no
// MCP server and starts no connector or output; `build_async` does those around it.
//
// Both block the calling thread until the runtime is ready or the build has failed, and return
// one line of error text on failure. A failed build leaves nothing running: the MCP servers it
// started are stopped and reaped, the connectors and outputs it started are stopped. Files it
// created stay (the store directory and file, `.velk/connectors.db`), and so do the events it
// published (McpServerDisconnected, McpServerConnected).
//
// Python tool discovery runs on the calling thread and takes the interpreter lock itself: a
// caller holding the lock may call (the lock nests); a caller must not wait for a thread that
// builds while holding the lock.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/validate.hpp"
#include "events/bus.hpp"
#include "events/store/backend.hpp"
#include "events/store/event_store.hpp"
#include "llm/provider.hpp"
#include "connectors/request_ledger.hpp"
#include "connectors/run_backlog.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/runtime.hpp"
#include "assembly/tool_assembly.hpp"

namespace velk::assembly {

// Creates the folder of a SQLite store file (and its parents) when it is missing, so that the
// store can be opened or locked there: "failed to create store directory {dir}: {system
// error}". Nothing for another backend, or for a file without a folder part.
std::expected<void, std::string> create_store_directory(const events::StoreBackend& backend);

// Where the shell pool's settings come from when the project has no `runtime.shell` section:
// config::ShellConfig{} ("/bin/bash", 32 sessions, 600 s idle, not interactive).

struct RuntimeBuilder {
  config::Project project;
  std::filesystem::path project_root;
  std::optional<runtime::StoreWatcherSettings> watcher_settings;  // none: the defaults
  std::optional<std::string> approval_channel;                    // none: no approval handler
  std::optional<std::chrono::nanoseconds> approval_timeout;       // none: 300 s
  std::shared_ptr<events::EventStore> store;                      // none: opened from `store`
  std::shared_ptr<events::EventBus> bus;                          // none: a new bus over the store
  std::shared_ptr<runtime::ActionExecutor>
      action_executor;                         // none: a runtime::DefaultActionExecutor
  std::shared_ptr<llm::LlmProvider> provider;  // none: made from the llm section
  // The service's queue of waiting runs, for the inputs that refuse requests when it is full;
  // none: no request is refused for a full queue.
  std::shared_ptr<const connectors::RunBacklog> backlog;
  // The service's correlation ids on record, for the inputs that take a caller's id; none: no
  // input checks one.
  std::shared_ptr<connectors::RequestLedger> ledger;
  // Whether the input connectors start. Only the service consumes input: a single run (`velk
  // run`, `resume`) starts the outputs alone, so what the inputs would read (standard input,
  // a poll whose cursor moves, a webhook's port) is left for the service.
  bool start_inputs = false;
  // none: the process-wide hook (install_python_tool_discovery). An empty function: no Python
  // tools.
  std::optional<PythonToolDiscovery> python_tool_discovery;

  // The synchronous build. Errors, in the order the steps can fail:
  //   "project.store: <config error>"
  //   "failed to create store directory <dir>: <system error>"
  //   "failed to open event store: <store error>"
  //   "no 'llm' section in project.yml — configure a provider to run pipelines"
  //   "failed to create LLM provider: invalid LLM config: <detail>"
  //   the catalog errors of assemble_tool_catalog.
  // The store setting is read when no store is handed in, and the llm section when no provider
  // is (RuntimeBuilder.LlmSectionIsNeededOnlyWithoutAnInjectedProvider). `connected.registry`
  // becomes the runtime's `mcp_registry` as it is.
  static std::expected<std::shared_ptr<runtime::Runtime>, std::string> build(
      RuntimeBuilder builder, ConnectedMcp connected = {});

  // The full build of the command line. Without MCP servers, connectors and outputs it is
  // exactly `build` with nothing connected. Otherwise: the store and bus (a handed-in bus wins,
  // then a handed-in store, else the project's store is opened); every `mcp_servers` entry is
  // checked, then the servers are started one after the other with the project root as their
  // working directory (FullBuild.ServersThatHangFailOrComeUp,
  // FullBuild.RefusedEntriesStartNothing); each one that failed is reported by
  // McpServerDisconnected {server, reason}; the store setting is resolved again (for the cursor
  // store); `build` runs with the bus, the store and the connected servers; each registered server
  // is announced by McpServerConnected {server, tool_count}; then the connectors and outputs are
  // started and their handles kept in the runtime. Errors: those of `build`, the MCP entry checks
  // ("mcp server '<n>': 'allow' and 'deny' are mutually exclusive", "duplicate mcp_servers entry
  // '<n>'", "mcp server name '<n>': <segment error>", "mcp server '<n>': command is empty"), and
  // those of the connector start-up ("failed to open cursor store: ...", "connectors: ...",
  // "outputs: ...", "connector '<n>' (type '<t>') did not start: <error>", "output '<n>' ...").
  // The MCP start-up also fills the runtime's `mcp_start_failures` and `mcp_start_warnings`.
  static std::expected<std::shared_ptr<runtime::Runtime>, std::string> build_async(
      RuntimeBuilder builder);
};

// The warnings a command shows before it runs `pipeline`: the runtime's `mcp_start_warnings`,
// then, for each agent of the pipeline's steps, each tool it lists of a server that did not
// start. Empty when everything came up.
std::vector<std::string> mcp_start_warnings(const runtime::Runtime& runtime,
                                            std::string_view pipeline);

}  // namespace velk::assembly
