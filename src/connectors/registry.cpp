/*
 * Starts a project's inputs and outputs: one registry per side gets every factory of that side,
 * builds its configured section and starts each instance in entry order, collecting the handles.
 * Connectors start before outputs, and both get one context that carries the opened cursor store.
 * A failure at any point stops every instance started so far before the error is returned.
 */
#include "connectors/registry.hpp"

#include <fmt/format.h>

#include "connectors/cron.hpp"
#include "connectors/cursor_store.hpp"
#include "connectors/file_append.hpp"
#include "connectors/file_read.hpp"
#include "connectors/http_inbound.hpp"
#include "connectors/http_poll.hpp"
#include "connectors/http_post.hpp"
#include "connectors/stdio.hpp"

namespace velk::connectors {

namespace {

// An empty section returns at once, without a build. A build failure is prefixed with the section
// name; a start failure names the instance and its type. Handles pushed before a failure stay in
// the caller's vector, so the caller can stop them.
template <class Instance>
std::expected<void, std::string> start_section(const plugin::PluginRegistry<Instance>& registry,
                                               const std::vector<config::yaml::Node>& entries,
                                               std::string_view section, std::string_view what,
                                               const ConnectorContext& context,
                                               std::vector<ConnectorHandle>& handles) {
  if (entries.empty()) return {};
  auto built = registry.build_section(entries);
  if (!built) return std::unexpected(fmt::format("{}: {}", section, built.error().message()));
  for (auto& [name, instance] : *built) {
    auto handle = instance->start(name, context);
    if (!handle)
      return std::unexpected(fmt::format("{} '{}' (type '{}') did not start: {}", what, name,
                                         instance->name(), handle.error().to_string()));
    handles.push_back(std::move(*handle));
  }
  return {};
}

}  // namespace

void register_input_factories(plugin::PluginRegistry<InputConnector>& registry) {
  registry.register_factory(std::make_unique<HttpInboundFactory>());
  registry.register_factory(std::make_unique<HttpPollFactory>());
  registry.register_factory(std::make_unique<CronFactory>());
  registry.register_factory(std::make_unique<FileReadFactory>());
  registry.register_factory(std::make_unique<StdinFactory>());
}

void register_output_factories(plugin::PluginRegistry<OutputConnector>& registry) {
  registry.register_factory(std::make_unique<HttpPostFactory>());
  registry.register_factory(std::make_unique<FileAppendFactory>());
  registry.register_factory(std::make_unique<StdoutFactory>());
}

std::expected<std::vector<ConnectorHandle>, std::string> start_connectors_and_outputs(
    const PluginStartup& s) {
  // Opened before anything starts, so a failure here returns with nothing to stop.
  auto cursors = open_cursor_store(s.store_backend, s.project_root, s.clock);
  if (!cursors)
    return std::unexpected("failed to open cursor store: " + cursors.error().to_string());
  const ConnectorContext context{.project_root = s.project_root,
                                 .bus = s.bus,
                                 .cursor_store = *cursors,
                                 .clock = s.clock,
                                 .backlog = s.backlog,
                                 .ledger = s.ledger,
                                 .keep_output_cursor = s.keep_output_cursor};
  std::vector<ConnectorHandle> handles;
  // Used when a section pointer is null, so start_section sees an empty section and returns
  // without building.
  static const std::vector<config::yaml::Node> none;
  plugin::PluginRegistry<InputConnector> inputs;
  register_input_factories(inputs);
  // On failure, `handles` holds only the connectors started so far. They are stopped within five
  // seconds, and the stop's own result is ignored in favour of the start error.
  if (auto r = start_section(inputs, s.connectors ? *s.connectors : none, "connectors", "connector",
                             context, handles);
      !r) {
    (void)stop_handles(handles, std::chrono::seconds(5));
    return std::unexpected(r.error());
  }
  plugin::PluginRegistry<OutputConnector> outputs;
  register_output_factories(outputs);
  if (auto r = start_section(outputs, s.outputs ? *s.outputs : none, "outputs", "output", context,
                             handles);
      !r) {
    // The connectors already running are not kept: stop them all at once.
    (void)stop_handles(handles, std::chrono::seconds(5));
    return std::unexpected(r.error());
  }
  return handles;
}

}  // namespace velk::connectors
