#pragma once
// The `file_append` output: renders its template for each selected event and appends the
// text (by default as one line) to a file, opened in append mode (created when missing; a
// missing folder is not made, and each event then fails to open it) and closed again for each
// event; a relative path is taken from the
// project root. Each attempt is reported as OutboundDispatched (status 200) or OutboundFailed
// with "template compile: {}", the engine's render error, "open {}: {}", "write: {}" or
// "flush: {}" (FileAppendTest.LineEndsAndReports,
// FileAppendTest.FailuresAreReportedAndTheOutputGoesOn). A failed write takes back what it wrote
// (see append_to_file). Events come from the store after the output's position (output.hpp:
// OutputFeed); those stored before the stop are still written at the stop (in the service for up
// to kStopBudget).

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/output_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/output.hpp"

namespace velk::connectors {

// Appends `text` to `path`, making the file when missing but not its folders; the failure text
// as reported (shown by FileAppendTest.FailuresAreReportedAndTheOutputGoesOn). When the write fails
// part-way the bytes written are taken back (unless another appender has added to the file since),
// so no torn text stays (shown by FileAppendTest.AFailedWriteLeavesTheFileAsItWas).
std::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                                std::string_view text);

class FileAppendOutput final : public OutputConnector {
 public:
  // Compiles the template once, for all the tasks it starts.
  FileAppendOutput(config::FileAppendConfig config, KindSelection selection)
      : body_(config.template_text), config_(std::move(config)), selection_(std::move(selection)) {}

  std::string_view name() const override { return "file_append"; }
  // Fails as OutputFeed::open does (the position cannot be read), and in no other way.
  std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                       ConnectorContext context) const override;
  // Why the template does not compile: each selected event is then reported failed with it.
  const std::optional<std::string>& template_error() const { return body_.compile_error(); }

 private:
  OutputTemplate body_;
  config::FileAppendConfig config_;
  KindSelection selection_;
};

class FileAppendFactory final : public OutputFactory {
 public:
  std::string_view name() const override { return "file_append"; }
  // Refuses a template that does not compile: "template: {}".
  std::expected<std::unique_ptr<OutputConnector>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;
};

}  // namespace velk::connectors
