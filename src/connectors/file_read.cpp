#include "connectors/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velk::connectors {

namespace {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(content))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

}  // namespace

std::vector<std::string> split_file_messages(std::string_view content, config::FileReadMode mode) {
  std::vector<std::string> out;
  if (mode == config::FileReadMode::Whole) {
    out.emplace_back(content);
    return out;
  }
  while (!content.empty()) {
    auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::expected<ConnectorHandle, ConnectorError> FileReadConnector::start(
    std::string instance_name, ConnectorContext context) const {
  std::filesystem::path path(config_.path);
  if (!path.is_absolute()) path = context.project_root / path;
  auto content = read_text_file(path);
  if (!content)
    return std::unexpected(ConnectorError::invalid_config(fmt::format(
        "file_read '{}': cannot read {}: {}", instance_name, path.string(), content.error())));
  std::stop_source token;
  auto body = [messages = split_file_messages(*content, config_.mode), config = config_,
               instance = instance_name, bus = context.bus](std::stop_token stop) {
    for (const auto& text : messages) {
      if (stop.stop_requested()) return;
      ArrivedMessage message{config.stream_id.value_or(instance),
                             instance,
                             text,
                             config.pipeline,
                             config.pipeline_input,
                             util::Uuid::new_v4()};
      (void)publish_message(*bus, message);
    }
  };
  ConnectorHandle handle{std::move(instance_name), name(), token, {}};
  handle.task = ConnectorTask(token, std::move(body));
  return handle;
}

std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> FileReadFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::FileReadConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  return std::make_unique<FileReadConnector>(std::move(*config));
}

}  // namespace velk::connectors
