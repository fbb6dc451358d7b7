#pragma once
// Start-up of a project's connectors and outputs: the factories of every kind, and the last
// stage of a full runtime build, which opens the cursor store, builds both sections through
// their registries and starts every instance.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/yaml.hpp"
#include "connectors/connector.hpp"
#include "events/store/factory.hpp"

namespace velk::connectors {

// Registers http_inbound, http_poll, cron, file_read and stdin, in this order.
void register_input_factories(plugin::PluginRegistry<InputConnector>& registry);
// Registers http_post, file_append and stdout, in this order.
void register_output_factories(plugin::PluginRegistry<OutputConnector>& registry);

struct PluginStartup {
  events::StoreBackend store_backend;  // the project's resolved store setting
  std::filesystem::path project_root;
  std::shared_ptr<events::EventBus> bus;
  const std::vector<config::yaml::Node>* connectors = nullptr;
  const std::vector<config::yaml::Node>* outputs = nullptr;
  std::shared_ptr<util::Clock> clock = util::shared_system_clock();
  std::shared_ptr<const RunBacklog> backlog;  // handed to every connector's context
  std::shared_ptr<RequestLedger> ledger;      // likewise
  bool keep_output_cursor = false;            // likewise (ConnectorContext)
};

// Opens the cursor store ("failed to open cursor store: {}"), builds the connectors section
// ("connectors: {}") and starts its instances in order, then does the same for the outputs
// ("outputs: {}"). An instance whose start fails ends the start-up with "connector '{name}'
// (type '{type}') did not start: {error}" (or "output ..."): a command must not go on without
// what it was configured to listen on or write to. Returns the handles, connectors first, each
// section in entry order. On an error every instance started so far is stopped before it
// returns.
std::expected<std::vector<ConnectorHandle>, std::string> start_connectors_and_outputs(
    const PluginStartup& startup);

}  // namespace velk::connectors
