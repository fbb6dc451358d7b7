#pragma once
// The `file_append` output: renders its template for every selected event and appends the
// text (by default as one line) to a file, opened in append mode (created when missing, its
// directory not) and closed again for each event; a relative path is taken from the project
// root. Each attempt is reported as OutboundDispatched (status 200) or OutboundFailed with
// "template compile: {}", the engine's render error, "open {}: {}", "write: {}" or "flush: {}".

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/output_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/output.hpp"

namespace velk::connectors {

// Appends `text` to `path`; the failure text as reported.
std::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                                std::string_view text);

class FileAppendOutput final : public OutputConnector {
 public:
  FileAppendOutput(config::FileAppendConfig config, KindSelection selection)
      : config_(std::move(config)), selection_(std::move(selection)) {}

  std::string_view name() const override { return "file_append"; }
  // Never fails.
  std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                       ConnectorContext context) const override;

 private:
  config::FileAppendConfig config_;
  KindSelection selection_;
};

class FileAppendFactory final : public OutputFactory {
 public:
  std::string_view name() const override { return "file_append"; }
  // Compiles the template as a check: "template: {}".
  std::expected<std::unique_ptr<OutputConnector>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;
};

}  // namespace velk::connectors
