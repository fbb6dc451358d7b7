#include "connectors/stdio.hpp"

#include <cstdint>

#include "connectors/context.hpp"
#include "util/stdout_share.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velk::connectors {

namespace {

constexpr std::string_view kStdoutSinkType = "stdout";

// A line without its line ending: the final line feed, then every carriage return left at the
// end. Other blanks stay.
std::string_view strip_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::expected<ConnectorHandle, ConnectorError> StdinConnector::start(
    std::string instance_name, ConnectorContext context) const {
  std::stop_source token;
  util::StdinLines* lines = lines_ != nullptr ? lines_ : &util::StdinLines::process();
  auto body = [config = config_, instance = instance_name, bus = context.bus, lines,
               clock = context.clock](std::stop_token stop) {
    MessageRecorder recorder(bus, "stdin", instance, clock);
    std::uint64_t number = 0;
    while (!stop.stop_requested()) {
      util::InputLine line = lines->read_line(stop);
      if (!line.is_line()) return;  // end of input, a failed read, or cancelled
      ++number;
      // A line that is not text is skipped; the lines after it are still read.
      if (!util::is_valid_utf8(line.text)) {
        std::fprintf(stderr, "warning: stdin '%s': line %llu is not valid UTF-8; skipped\n",
                     util::terminal_line(instance).c_str(),
                     static_cast<unsigned long long>(number));
        continue;
      }
      std::string_view text = strip_line_end(line.text);
      if (text.empty()) continue;
      // A line the store refuses holds the reading until it is on record.
      if (recorder.record(configured_message(config, instance, std::string(text)), stop) ==
          MessageRecorder::Outcome::Stopped)
        std::fprintf(stderr,
                     "warning: stdin '%s': stopped before the store took line %llu; it is not "
                     "recorded\n",
                     util::terminal_line(instance).c_str(),
                     static_cast<unsigned long long>(number));
    }
  };
  return start_task(std::move(instance_name), name(), token, std::move(body));
}

std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> StdinFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::StdinConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  return std::make_unique<StdinConnector>(std::move(*config));
}

std::expected<ConnectorHandle, ConnectorError> StdoutOutput::start(std::string instance_name,
                                                                   ConnectorContext context) const {
  auto opened = OutputFeed::open(context, selection_, instance_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<OutputFeed> feed = std::move(*opened);
  std::stop_source token;
  std::FILE* out = out_ != nullptr ? out_ : stdout;
  auto body = [config = config_, body_template = body_, instance = instance_name, feed,
               bus = context.bus, out](std::stop_token stop) {
    OutputReporter report(bus, instance, kStdoutSinkType);
    // A closed pipe or a full disk loses this text, not the output.
    const TextSink print = [out](const std::string& line) -> std::expected<void, std::string> {
      // The process's standard output is shared: a line waits while a prompt is open, and in a
      // service it never waits for a reader.
      if (out == stdout) {
        util::StdoutShare::process().write(line);
        return {};
      }
      (void)std::fwrite(line.data(), 1, line.size(), out);
      (void)std::fflush(out);
      return {};
    };
    // Printing is not reported: only what could not be rendered is.
    auto deliver = [&](const events::Event& event, std::stop_token) {
      return deliver_text(body_template, config.newline, event, report, false, print);
    };
    run_output_loop(*feed, stop,
                    OutputLoop{.deliver = deliver, .report = &report, .finish_at_stop = true});
  };
  return start_task(std::move(instance_name), name(), token, std::move(body));
}

std::expected<std::unique_ptr<OutputConnector>, plugin::PluginBuildError> StdoutFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::StdoutConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  auto selection = KindSelection::from_on(config->on);
  auto output = std::make_unique<StdoutOutput>(std::move(*config), std::move(selection));
  if (const auto& error = output->template_error())
    return std::unexpected(plugin::PluginBuildError{"template: " + *error});
  return output;
}

}  // namespace velk::connectors
