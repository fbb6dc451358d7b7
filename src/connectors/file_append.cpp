#include "connectors/file_append.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "connectors/context.hpp"

namespace velk::connectors {

namespace {

constexpr std::string_view kSinkType = "file_append";

}  // namespace

std::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                                std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(fmt::format("open {}: {}", path.string(), os_error_text(errno)));
  // One write per text where the system allows, so appenders sharing the file do not interleave.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected("write: " + os_error_text(err));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Every byte has been handed to the system by write(); close reports late failures.
  if (::close(fd) != 0) return std::unexpected("flush: " + os_error_text(errno));
  return {};
}

std::expected<ConnectorHandle, ConnectorError> FileAppendOutput::start(
    std::string instance_name, ConnectorContext context) const {
  std::filesystem::path path(config_.path);
  if (!path.is_absolute()) path = context.project_root / path;
  auto subscription = std::make_shared<events::Subscription>(context.bus->subscribe());
  std::stop_source token;
  auto body = [config = config_, selection = selection_, instance = instance_name, path,
               subscription, bus = context.bus, clock = context.clock](std::stop_token stop) {
    run_output_loop(
        *subscription, stop, selection, instance, *clock, [&](const events::Event& event) {
          TemplateSet set;
          std::expected<void, std::string> done;
          if (auto r = set.add("body", config.template_text); !r) {
            done = std::unexpected("template compile: " + r.error());
          } else if (auto text = set.render("body", event_template_context(event)); !text) {
            done = std::unexpected(text.error());
          } else {
            done = append_to_file(path, with_line_end(std::move(*text), config.newline));
          }
          if (done)
            publish_outbound_dispatched(*bus, instance, kSinkType, 200, event);
          else
            publish_outbound_failed(*bus, instance, kSinkType, done.error(), event);
        });
  };
  ConnectorHandle handle{
      .name = std::move(instance_name), .kind = name(), .token = token, .task = {}};
  handle.task = ConnectorTask(token, std::move(body));
  return handle;
}

std::expected<std::unique_ptr<OutputConnector>, plugin::PluginBuildError> FileAppendFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::FileAppendConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  TemplateSet check;
  if (auto r = check.add("body", config->template_text); !r)
    return std::unexpected(plugin::PluginBuildError{"template: " + r.error()});
  auto selection = KindSelection::from_on(config->on);
  return std::make_unique<FileAppendOutput>(std::move(*config), std::move(selection));
}

}  // namespace velk::connectors
