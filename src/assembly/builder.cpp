/*
 * Assembles a ready runtime from a loaded project, either synchronously or with its MCP servers,
 * connectors and outputs started around that assembly. `build` first refuses an unresolved model
 * setting or a refused policy glob. It then takes the store, bus, provider and tool catalog
 * (handed in or made here), and `assemble_runtime` wraps them with the objects that cannot fail.
 * `build_async` starts in a fixed order: it opens the bus, starts the MCP servers publishing on
 * that bus, runs `build` with the connected servers, records the start-up warnings and
 * announcements, and then starts the plugins. Once servers are up, every later failure shuts them
 * down before the error is returned.
 */
#include "assembly/builder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "config/mcp_tool_id.hpp"
#include "config/store_setting.hpp"
#include "connectors/registry.hpp"
#include "events/event_kind.hpp"
#include "events/store/factory.hpp"
#include "policy/policy_engine.hpp"
#include "runtime/shell_session_pool.hpp"
#include "util/mutex.hpp"
#include "zuve/orchestrator.hpp"

namespace velk::assembly {

namespace {

using BuildResult = std::expected<std::shared_ptr<runtime::Runtime>, std::string>;

// Both `open_project_store` and `build_async` resolve the store setting through here, so a bad
// setting always reads as "project.store: <message>".
std::expected<events::StoreBackend, std::string> resolve_backend(
    const config::ProjectConfig& config, const std::filesystem::path& root) {
  auto backend = config::resolve_store_backend(config, root);
  if (!backend) return std::unexpected("project.store: " + backend.error().message());
  return std::move(*backend);
}

// Step 1 of the build: the project's store, opened on this thread.
std::expected<std::shared_ptr<events::EventStore>, std::string> open_project_store(
    const config::ProjectConfig& config, const std::filesystem::path& root) {
  auto backend = resolve_backend(config, root);
  if (!backend) return std::unexpected(std::move(backend.error()));
  // The folder is made before the open, so a SQLite file configured under a missing directory can
  // still be created by the store.
  if (auto created = create_store_directory(*backend); !created)
    return std::unexpected(std::move(created.error()));
  auto store = events::open_store(*backend);
  if (!store) return std::unexpected("failed to open event store: " + store.error().to_string());
  return std::move(*store);
}

// A model address or key left as a placeholder would be sent as written: nothing starts, and
// nothing is recorded, until it has a value. A provider handed in is used instead of the section.
std::optional<std::string> unresolved_llm_refusal(const RuntimeBuilder& builder) {
  if (builder.provider) return std::nullopt;
  return builder.project.unresolved_llm_setting;
}

std::expected<std::shared_ptr<llm::LlmProvider>, std::string> make_provider(
    const config::ProjectConfig& config) {
  // A project without an `llm` section fails here with fixed text; only a handed-in provider
  // avoids this call.
  if (!config.llm)
    return std::unexpected(
        "no 'llm' section in project.yml — configure a provider to run pipelines");
  const config::LlmConfig& llm = *config.llm;
  auto provider = llm::create_provider(llm.provider, llm.base_url, llm.model, llm.api_key);
  if (!provider)
    return std::unexpected("failed to create LLM provider: " + provider.error().to_string());
  return std::move(*provider);
}

// A failure to make the path absolute is not an error: the path comes back as given. For example,
// "proj" with a working directory of /work gives "/work/proj", and on failure it stays "proj".
std::filesystem::path absolute_root(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(root, error);
  return error ? root : absolute;
}

// The MCP tools the catalog registered for `server`.
std::size_t catalog_tool_count(const tools::ToolCatalog& catalog,
                               const mcp::McpStartedServer& server) {
  // A tool counts only when the catalog holds an entry under its id and that entry names this same
  // server. If a server lists 5 tools and the catalog kept 3 of them, the result is 3.
  std::size_t count = 0;
  for (const mcp::McpTool& tool : server.tools) {
    const tools::McpToolEntry* entry =
        catalog.mcp_tool(config::mcp_tool_id(server.server, tool.name));
    if (entry != nullptr && entry->server == server.server) ++count;
  }
  return count;
}

std::string did_not_start(const mcp::McpServerStartFailure& failure) {
  std::string hint;
  // Only an `init_timeout` failure gets the parenthesised hint; any other reason is printed with
  // no suffix before "; its tools are missing".
  if (failure.reason == "init_timeout")
    hint = fmt::format(" ({})",
                       mcp::init_timeout_hint(failure.init_timeout_secs,
                                              "raise its `init_timeout_secs` in project.yml"));
  return fmt::format("mcp server '{}' did not start: {}{}; its tools are missing", failure.server,
                     failure.reason, hint);
}

// A server with neither list keeps every tool back; without a word the agents would simply not
// see them, while `velk mcp probe` lists them all.
std::optional<std::string> offers_none(const mcp::McpStartedServer& server,
                                       const config::ProjectConfig& config) {
  // No warning is given when nothing was withheld. None is given when the server's entry sets
  // `allow` or `deny`, since the withholding then follows that list. None is given when no config
  // entry has the server's name.
  if (server.withheld.empty()) return std::nullopt;
  for (const config::McpServerConfig& entry : config.mcp_servers) {
    if (entry.name != server.server) continue;
    if (entry.allow || entry.deny) return std::nullopt;
    return fmt::format(
        "mcp server '{}' offers no tools: neither `allow` nor `deny` is set, so the {} it lists "
        "({}) are withheld; name the ones to offer under `allow`, or set `deny: []` to offer "
        "them all",
        server.server, server.withheld.size(), fmt::join(server.withheld, ", "));
  }
  return std::nullopt;
}

// The store handed in, else the project's store opened on this thread.
std::expected<std::shared_ptr<events::EventStore>, std::string> handed_or_opened_store(
    const RuntimeBuilder& builder) {
  // With a store handed in, the project's store setting is never read, and no directory or file is
  // created.
  if (builder.store) return builder.store;
  return open_project_store(builder.project.config, builder.project_root);
}

// The provider handed in, else one made from the llm section.
std::expected<std::shared_ptr<llm::LlmProvider>, std::string> handed_or_made_provider(
    const RuntimeBuilder& builder) {
  if (builder.provider) return builder.provider;
  return make_provider(builder.project.config);
}

// The tool catalog: the project's tools, the connected MCP servers' and the discovered Python
// tools, with the project's secrets masked.
std::expected<std::shared_ptr<const tools::ToolCatalog>, std::string> build_catalog(
    const RuntimeBuilder& builder, const ConnectedMcp& connected) {
  // A discovery set on the builder wins even when it is an empty function. That empty function
  // fails the `if` below, so no Python tools are discovered.
  const PythonToolDiscovery discovery = builder.python_tool_discovery
                                            ? *builder.python_tool_discovery
                                            : installed_python_tool_discovery();
  std::vector<DiscoveredPythonTool> python_tools;
  if (discovery) python_tools = discovery(builder.project_root);
  auto catalog = assemble_tool_catalog(builder.project, connected, std::move(python_tools));
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // The mask is set while the catalog is still mutable; once it is wrapped as a const shared
  // pointer it can no longer be changed.
  catalog->set_secret_mask(tool_secret_mask(builder.project_root, builder.project));
  return std::make_shared<const tools::ToolCatalog>(std::move(*catalog));
}

// What the steps of the build that can fail have made.
struct BuiltParts {
  std::shared_ptr<events::EventStore> store;
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<llm::LlmProvider> provider;
  std::shared_ptr<const tools::ToolCatalog> catalog;
};

// The runtime record around the built parts, with the objects that cannot fail to be made: the
// policy and contracts, the orchestrator, the shell pool and its reaper, the step pool and the
// action executor.
std::shared_ptr<runtime::Runtime> assemble_runtime(RuntimeBuilder builder, ConnectedMcp connected,
                                                   BuiltParts parts) {
  const config::ProjectConfig& config = builder.project.config;
  auto policy = std::make_shared<const policy::PolicyEngine>(config.policy);
  // The store setting is resolved again here. Only a SQLite backend yields a file path, and a
  // resolve error simply leaves `store_file` empty. That same path is handed to both the contracts
  // and the shell confinement.
  std::optional<std::filesystem::path> store_file;
  if (auto backend = config::resolve_store_backend(config, builder.project_root))
    if (const auto* sqlite = std::get_if<events::SqliteBackend>(&*backend))
      store_file = absolute_root(sqlite->path);
  auto contracts = std::make_shared<const zuve::BoundaryContracts>(
      config.contracts.file_write, policy, absolute_root(builder.project_root), store_file);
  auto orchestrator =
      std::make_shared<const zuve::Orchestrator>(zuve::Orchestrator{contracts, parts.bus});

  // Without a `runtime` section, the shell pool gets the default-constructed shell settings.
  const config::ShellConfig shell = config.runtime ? config.runtime->shell : config::ShellConfig{};
  auto shell_pool = std::make_shared<runtime::ShellSessionPool>(
      shell, parts.bus, util::shared_system_clock(), util::shared_system_spawner(),
      runtime::store_confinement(absolute_root(builder.project_root), store_file));
  auto shell_reaper = std::make_shared<runtime::ShellIdleReaper>(shell_pool);

  // A handed-in executor is used as is. Otherwise the default one is built over the catalog, the
  // shell pool and the MCP registry, and the registry is null when no server was connected.
  std::shared_ptr<runtime::ActionExecutor> executor = builder.action_executor;
  if (!executor)
    executor = std::make_shared<runtime::DefaultActionExecutor>(parts.catalog, shell_pool,
                                                                connected.registry);

  auto runtime = std::make_shared<runtime::Runtime>();
  // The root is made absolute before `builder.project` is moved on the next line.
  runtime->project_root = absolute_root(builder.project_root);
  // `config` is a reference into `builder.project`, so nothing after this move may read it.
  runtime->config = std::make_shared<const config::Project>(std::move(builder.project));
  runtime->store = std::move(parts.store);
  runtime->bus = std::move(parts.bus);
  runtime->provider = std::move(parts.provider);
  runtime->catalog = std::move(parts.catalog);
  runtime->shell_pool = std::move(shell_pool);
  runtime->step_pool = std::make_shared<util::WorkerPool>(runtime::kStepWorkers);
  runtime->shell_reaper = std::move(shell_reaper);
  runtime->contracts = std::move(contracts);
  runtime->orchestrator = std::move(orchestrator);
  runtime->executor = std::move(executor);
  runtime->approval_channel = std::move(builder.approval_channel);
  runtime->approval_timeout = builder.approval_timeout.value_or(runtime::kDefaultApprovalTimeout);
  runtime->watcher = builder.watcher_settings.value_or(runtime::StoreWatcherSettings{});
  runtime->mcp_registry = std::move(connected.registry);
  return runtime;
}

// The bus of the full build: a handed-in bus wins, then a handed-in store; else the project's
// store is opened and kept in the builder for the synchronous build.
std::expected<std::shared_ptr<events::EventBus>, std::string> bus_for(RuntimeBuilder& builder) {
  // When a store is opened here, it is stored back into `builder.store`. The later `build` then
  // finds it handed in and does not open the project's store a second time.
  if (builder.bus) return builder.bus;
  if (!builder.store) {
    auto opened = open_project_store(builder.project.config, builder.project_root);
    if (!opened) return std::unexpected(std::move(opened.error()));
    builder.store = std::move(*opened);
  }
  // The new bus wraps the builder's store, either the one handed in or the one opened just above.
  return std::make_shared<events::EventBus>(builder.store);
}

// The MCP servers that came up, and those that did not.
struct StartedMcp {
  ConnectedMcp connected;
  std::vector<mcp::McpServerStartFailure> failures;
};

// Starts the project's MCP servers, if it has any; each one that failed is published as
// disconnected.
std::expected<StartedMcp, std::string> start_mcp_servers(
    const RuntimeBuilder& builder, const std::shared_ptr<events::EventBus>& bus) {
  StartedMcp out;
  const config::ProjectConfig& config = builder.project.config;
  // A project with no servers gets an empty result whose registry is null; nothing is started and
  // nothing is published.
  if (config.mcp_servers.empty()) return out;
  auto started = mcp::McpRegistry::start(config.mcp_servers, builder.project_root, bus);
  // Only a refused configuration (the entry checks) fails the whole start. A server that hangs or
  // fails is reported in `failures` instead.
  if (!started) return std::unexpected(std::move(started.error()));
  out.connected.registry = std::move(started->registry);
  out.connected.servers = std::move(started->servers);
  out.failures = std::move(started->failures);
  // These disconnections are published on the bus before any runtime exists, which is why the bus
  // had to be made first.
  for (const auto& failure : out.failures)
    runtime::publish_system_event(bus.get(),
                                  events::McpServerDisconnected{failure.server, failure.reason});
  return out;
}

// Keeps in the runtime what the MCP start-up could not give, and announces each registered
// server with the count of its tools in the catalog.
void record_mcp_start(runtime::Runtime& runtime, const std::vector<mcp::McpStartedServer>& servers,
                      std::vector<mcp::McpServerStartFailure> failures) {
  // Warnings keep a fixed order: each server that failed to start, then each started server that
  // offers no tools.
  for (const auto& failure : failures) runtime.mcp_start_warnings.push_back(did_not_start(failure));
  for (const auto& server : servers)
    if (auto line = offers_none(server, runtime.config->config))
      runtime.mcp_start_warnings.push_back(std::move(*line));
  runtime.mcp_start_failures = std::move(failures);

  // Without a registry (no servers configured), no McpServerConnected event is published.
  if (!runtime.mcp_registry) return;
  for (const std::string& name : runtime.mcp_registry->server_names()) {
    std::size_t count = 0;
    for (const auto& server : servers)
      if (server.server == name) count = catalog_tool_count(*runtime.catalog, server);
    runtime::publish_system_event(runtime.bus.get(), events::McpServerConnected{name, count});
  }
}

// What the connectors and outputs start with, taken from the builder before the synchronous
// build consumes it.
struct PluginInputs {
  events::StoreBackend store_backend;
  std::filesystem::path project_root;
  bool inputs = false;   // whether the input connectors start too
  bool service = false;  // whether outputs resume where they stopped
  std::shared_ptr<const connectors::RunBacklog> backlog;
  std::shared_ptr<connectors::RequestLedger> ledger;
};

// Starts the connectors (when asked) and the outputs; their handles are kept in the runtime.
std::expected<void, std::string> start_plugins(runtime::Runtime& runtime, PluginInputs plugins) {
  // `kept` refers to the runtime's own copy of the config, so the pointers taken to its connectors
  // and outputs stay valid for as long as the runtime does.
  const config::ProjectConfig& kept = runtime.config->config;
  connectors::PluginStartup startup{.store_backend = std::move(plugins.store_backend),
                                    .project_root = plugins.project_root,
                                    .bus = runtime.bus,
                                    .connectors = plugins.inputs ? &kept.connectors : nullptr,
                                    .outputs = &kept.outputs,
                                    .backlog = plugins.backlog,
                                    .ledger = plugins.ledger,
                                    .keep_output_cursor = plugins.service};
  // A null `connectors` pointer (inputs not asked for) means only the outputs are started.
  auto handles = connectors::start_connectors_and_outputs(startup);
  if (!handles) return std::unexpected(std::move(handles.error()));
  // New handles are appended under the handles' mutex; handles already held are kept.
  util::MutexLock lock(runtime.plugin_handles->mutex);
  for (auto& handle : *handles) runtime.plugin_handles->handles.push_back(std::move(handle));
  return {};
}

}  // namespace

std::expected<void, std::string> create_store_directory(const events::StoreBackend& backend) {
  // Only a SQLite backend has a folder to create. A bare file name such as "events.db" has an
  // empty parent and needs nothing. An existing folder is not an error for `create_directories`.
  const auto* sqlite = std::get_if<events::SqliteBackend>(&backend);
  if (sqlite == nullptr) return {};
  const std::filesystem::path parent = sqlite->path.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error)
    return std::unexpected(
        fmt::format("failed to create store directory {}: {}", parent.string(), error.message()));
  return {};
}

std::vector<std::string> mcp_start_warnings(const runtime::Runtime& runtime,
                                            std::string_view pipeline) {
  std::vector<std::string> lines = runtime.mcp_start_warnings;
  // The per-agent lines are added only when some server failed to start. An unknown pipeline
  // returns just the runtime's own warnings.
  if (runtime.mcp_start_failures.empty() || !runtime.config) return lines;
  const config::Project& project = *runtime.config;
  const auto found = project.pipelines.find(std::string(pipeline));
  if (found == project.pipelines.end()) return lines;
  std::vector<std::string> agents;
  // Agents are collected without duplicates, in step order, so an agent used by three steps is
  // checked once.
  for (const auto& step : found->second.steps)
    if (std::find(agents.begin(), agents.end(), step.agent) == agents.end())
      agents.push_back(step.agent);
  for (const std::string& name : agents) {
    const auto agent = project.agents.find(name);
    // An agent name with no agent definition is skipped rather than reported.
    if (agent == project.agents.end()) continue;
    for (const std::string& tool : agent->second.tools)
      for (const mcp::McpServerStartFailure& failure : runtime.mcp_start_failures)
        if (tool.starts_with(config::mcp_tool_prefix(failure.server)))
          lines.push_back(
              fmt::format("agent `{}` lists tool `{}`, but mcp server '{}' did not start: the "
                          "tool is missing",
                          name, tool, failure.server));
  }
  return lines;
}

BuildResult RuntimeBuilder::build(RuntimeBuilder builder, ConnectedMcp connected) {
  // Both refusals are checked before anything is opened or made, so a refused build creates no
  // store file.
  if (auto refused = unresolved_llm_refusal(builder)) return std::unexpected(std::move(*refused));
  if (auto refused = policy::PolicyEngine::refused_glob(builder.project.config.policy))
    return std::unexpected(std::move(*refused));
  auto store = handed_or_opened_store(builder);
  if (!store) return std::unexpected(std::move(store.error()));
  // A handed-in bus is taken as is; otherwise a new bus is made over this build's store.
  std::shared_ptr<events::EventBus> bus =
      builder.bus ? builder.bus : std::make_shared<events::EventBus>(*store);
  // The provider is made after the store is opened, so a missing `llm` section fails only after
  // the store's folder and file may already exist.
  auto provider = handed_or_made_provider(builder);
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto catalog = build_catalog(builder, connected);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return assemble_runtime(std::move(builder), std::move(connected),
                          {.store = std::move(*store),
                           .bus = std::move(bus),
                           .provider = std::move(*provider),
                           .catalog = std::move(*catalog)});
}

BuildResult RuntimeBuilder::build_async(RuntimeBuilder builder) {
  const config::ProjectConfig& config = builder.project.config;
  if (auto refused = unresolved_llm_refusal(builder)) return std::unexpected(std::move(*refused));
  if (auto refused = policy::PolicyEngine::refused_glob(config.policy))
    return std::unexpected(std::move(*refused));
  // Inputs count only when the caller asks for them and the project configures at least one
  // connector.
  const bool inputs = builder.start_inputs && !config.connectors.empty();
  // When there is nothing to start, this is exactly `build`: the store setting is not resolved a
  // second time and no plugins start.
  if (config.mcp_servers.empty() && !inputs && config.outputs.empty())
    return build(std::move(builder), ConnectedMcp{});

  // The bus comes before the servers because `start_mcp_servers` publishes each failure on it.
  auto bus = bus_for(builder);
  if (!bus) return std::unexpected(std::move(bus.error()));
  auto started = start_mcp_servers(builder, *bus);
  if (!started) return std::unexpected(std::move(started.error()));
  // From here on a failure must not leave the started servers behind.
  const std::shared_ptr<mcp::McpRegistry> registry = started->connected.registry;
  const auto stop_servers = [&registry] {
    if (registry) registry->shutdown_all(runtime::kMcpShutdownGrace);
  };

  // This second resolve feeds the plugins' backend. If it fails, the servers already started are
  // shut down.
  auto backend = resolve_backend(config, builder.project_root);
  if (!backend) {
    stop_servers();
    return std::unexpected(std::move(backend.error()));
  }
  PluginInputs plugins{.store_backend = std::move(*backend),
                       .project_root = builder.project_root,
                       .inputs = inputs,
                       .service = builder.start_inputs,
                       .backlog = builder.backlog,
                       .ledger = builder.ledger};
  // The started servers are copied because `record_mcp_start` needs them after the move below.
  const std::vector<mcp::McpStartedServer> servers = started->connected.servers;
  // Setting the bus makes `build` reuse it instead of creating a second bus. The store opened by
  // `bus_for`, if any, is already in `builder.store`.
  builder.bus = *bus;
  auto built = build(std::move(builder), std::move(started->connected));
  if (!built) {
    stop_servers();
    return built;
  }
  std::shared_ptr<runtime::Runtime> runtime = std::move(*built);
  // This runs after `build` because the tool counts come from the runtime's catalog.
  record_mcp_start(*runtime, servers, std::move(started->failures));
  // If plugin start-up fails, the MCP servers are shut down and the built runtime is dropped with
  // the error.
  if (auto plugged = start_plugins(*runtime, std::move(plugins)); !plugged) {
    stop_servers();
    return std::unexpected(std::move(plugged.error()));
  }
  return runtime;
}

}  // namespace velk::assembly
