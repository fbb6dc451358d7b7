#pragma once
// The `file_read` input: reads one text file once, when started, and publishes either every
// non-empty line (mode "lines"; a line feed ends a line, carriage returns at its end are not
// part of it, other blanks are kept) or the whole content (mode "whole") as messages, in file
// order, then ends. A relative `path` is taken from the project root. Cancellation is seen
// between messages. A message the store refuses is warned about once and offered again until it
// is on record, the later ones waiting (connector.hpp: MessageRecorder;
// FileReadTest.MessagesTheStoreRefusesAreRecordedInOrderOnceItTakesThem); a stop before then
// says how many were not recorded.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/connector_config.hpp"
#include "connectors/connector.hpp"

namespace velk::connectors {

// The messages of a file's content in the given mode.
std::vector<std::string> split_file_messages(std::string_view content, config::FileReadMode mode);

class FileReadConnector final : public InputConnector {
 public:
  explicit FileReadConnector(config::FileReadConfig config) : config_(std::move(config)) {}

  std::string_view name() const override { return "file_read"; }
  // Fails with InvalidConfig "file_read '{}': cannot read {}: {}" when the file cannot be read
  // as UTF-8 text or holds more than `max_bytes` (then without reading it all); nothing is
  // spawned then.
  std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                       ConnectorContext context) const override;

 private:
  config::FileReadConfig config_;
};

class FileReadFactory final : public InputFactory {
 public:
  std::string_view name() const override { return "file_read"; }
  std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;
};

}  // namespace velk::connectors
