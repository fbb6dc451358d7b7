#pragma once
// The standard-stream connectors.
//
// `stdin` input: each line of standard input, without its line ending (the line feed and the
// carriage returns before it), is published as a message (connector.hpp: publish_message);
// empty lines are skipped, other blanks kept
// (StdinTest.PublishesEachNonEmptyLineUntilTheInputEnds). It reads through the process-wide line
// reader, so an open approval prompt gets its answer first and this connector the lines nobody
// prompted for (StdinTest.AnOpenPromptTakesItsAnswerAndTheConnectorTheRest). A line that is not
// valid UTF-8 is skipped with a warning on standard error (StdinTest.ALineThatIsNotTextIsSkipped).
// A line the store refuses is warned about once and offered again until it is on record, the
// lines after it waiting (connector.hpp: MessageRecorder;
// StdinTest.ALineTheStoreRefusesIsRecordedOnceItIsTaken); one the stop cuts short is said on
// standard error. End of input and a failed read end the task; so does cancellation, also while it
// waits for a line (StdinTest.CancellingWhileWaitingEndsAtOnce).
//
// `stdout` output: renders its template for each selected event and writes the text (by
// default as one line) to standard output, flushed at once. Printing is not reported; an event
// that cannot be rendered is reported as OutboundFailed, sink_type "stdout", and warned about
// on standard error (StdoutTest.PrintsSelectedEventsAndSkipsWhatCannotRender). Events come from the
// store after the output's position (output.hpp: OutputFeed); those stored before the stop are
// still printed at the stop (in the service for up to kStopBudget).

#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/connector_config.hpp"
#include "config/output_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/output.hpp"
#include "util/stdin_lines.hpp"

namespace velk::connectors {

class StdinConnector final : public InputConnector {
 public:
  // `lines` is the reader to take lines from; the process's standard input when null. It must
  // outlive the tasks started with it.
  explicit StdinConnector(config::StdinConfig config, util::StdinLines* lines = nullptr)
      : config_(std::move(config)), lines_(lines) {}

  std::string_view name() const override { return "stdin"; }
  // Returns no error: the task starts, or the thread's failure to start throws.
  std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                       ConnectorContext context) const override;

 private:
  config::StdinConfig config_;
  util::StdinLines* lines_;
};

class StdinFactory final : public InputFactory {
 public:
  std::string_view name() const override { return "stdin"; }
  std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;
};

class StdoutOutput final : public OutputConnector {
 public:
  // `out` is where texts go; standard output when null. Compiles the template once, for all the
  // tasks it starts.
  StdoutOutput(config::StdoutConfig config, KindSelection selection, std::FILE* out = nullptr)
      : body_(config.template_text),
        config_(std::move(config)),
        selection_(std::move(selection)),
        out_(out) {}

  std::string_view name() const override { return "stdout"; }
  // Fails as OutputFeed::open does (the position cannot be read), and in no other way.
  std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                       ConnectorContext context) const override;
  // Why the template does not compile: each selected event is then reported failed with it.
  const std::optional<std::string>& template_error() const { return body_.compile_error(); }

 private:
  OutputTemplate body_;
  config::StdoutConfig config_;
  KindSelection selection_;
  std::FILE* out_;
};

class StdoutFactory final : public OutputFactory {
 public:
  std::string_view name() const override { return "stdout"; }
  // Refuses a template that does not compile: "template: {}".
  std::expected<std::unique_ptr<OutputConnector>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;
};

}  // namespace velk::connectors
