/*
 * Stops the parts of a Runtime that need an ordered end: the MCP servers and the started connector
 * and output handles. Both shutdown_plugin_handles overloads move their handles out under
 * plugin_handles->mutex and stop them after releasing it. stop_taken adds each task still running
 * after the limit to lingering under lingering_mutex, and ~Runtime joins those tasks. The side
 * overload tells outputs from inputs by asking a registry built once from the output factories.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "connectors/registry.hpp"
#include "events/event.hpp"
#include "runtime/shell_session_pool.hpp"

namespace velk::runtime {

Runtime::~Runtime() {
  std::vector<connectors::ConnectorHandle> left;
  {
    // The list is swapped out under the lock and joined outside it, so joining never holds
    // lingering_mutex.
    util::MutexLock lock(lingering_mutex);
    left.swap(lingering);
  }
  // Each task was cancelled when it was set aside; joining here keeps every thread inside the
  // life of its owner.
  for (auto& handle : left) handle.task.join();
}

void publish_system_event(events::EventBus* bus, events::EventKind kind) {
  if (bus == nullptr) return;
  // A lost life-cycle event costs only its record; the stop itself has happened.
  (void)bus->publish(events::Event::create("system", std::move(kind), "mcp"));
}

void shutdown_mcp_registry(Runtime& runtime) {
  // This local share keeps the registry alive for the whole stop.
  const std::shared_ptr<mcp::McpRegistry> registry = runtime.mcp_registry;
  if (!registry) return;
  // The names are read before shutdown_all, so each server that is stopped is announced
  // afterwards.
  const std::vector<std::string> names = registry->server_names();
  registry->shutdown_all(kMcpShutdownGrace);
  for (const std::string& name : names)
    publish_system_event(runtime.bus.get(), events::McpServerDisconnected{name, "shutdown"});
}

namespace {

// The output registry knows the output kinds; a handle of any other kind is an input.
bool is_output_kind(std::string_view kind) {
  // This static is built on the first call only; C++ makes that initialisation happen once even
  // across threads.
  static const plugin::PluginRegistry<connectors::OutputConnector> outputs = [] {
    plugin::PluginRegistry<connectors::OutputConnector> registry;
    connectors::register_output_factories(registry);
    return registry;
  }();
  return outputs.contains(kind);
}

void stop_taken(Runtime& runtime, std::vector<connectors::ConnectorHandle>& taken,
                std::chrono::milliseconds limit) {
  std::vector<connectors::ConnectorHandle> running = connectors::stop_handles(taken, limit);
  // When every task ended in time, the lingering lock is never taken.
  if (running.empty()) return;
  util::MutexLock lock(runtime.lingering_mutex);
  for (auto& handle : running) runtime.lingering.push_back(std::move(handle));
}

}  // namespace

void shutdown_plugin_handles(Runtime& runtime, PluginSide side, std::chrono::milliseconds limit) {
  std::vector<connectors::ConnectorHandle> taken;
  if (runtime.plugin_handles) {
    util::MutexLock lock(runtime.plugin_handles->mutex);
    auto& handles = runtime.plugin_handles->handles;
    const bool outputs = side == PluginSide::outputs;
    // stable_partition puts the handles to keep first, in start order. For [in A, out B, in C]
    // with side outputs, A and C stay, and B moves to `taken`.
    auto kept = std::stable_partition(handles.begin(), handles.end(), [&](const auto& h) {
      return is_output_kind(h.kind) != outputs;
    });
    std::move(kept, handles.end(), std::back_inserter(taken));
    handles.erase(kept, handles.end());
  }
  stop_taken(runtime, taken, limit);
}

void shutdown_plugin_handles(Runtime& runtime, std::chrono::milliseconds limit) {
  std::vector<connectors::ConnectorHandle> taken;
  if (runtime.plugin_handles) {
    util::MutexLock lock(runtime.plugin_handles->mutex);
    taken.swap(runtime.plugin_handles->handles);
  }
  stop_taken(runtime, taken, limit);
}

}  // namespace velk::runtime
