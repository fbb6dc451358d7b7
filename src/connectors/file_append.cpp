#include "connectors/file_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "connectors/context.hpp"

namespace velk::connectors {

namespace {

constexpr std::string_view kSinkType = "file_append";

int open_for_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Takes back the `written` bytes a failed append left at the end of the file, so the next
// append does not glue its text onto a torn one. Only while the file still ends where this
// append ended: bytes another appender added after them are never cut.
void take_back(int fd, std::size_t written) {
  if (written == 0) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end < 0 || ::fstat(fd, &st) != 0 || st.st_size != end) return;
  if (static_cast<std::uint64_t>(end) < written) return;
  while (::ftruncate(fd, end - static_cast<off_t>(written)) != 0 && errno == EINTR) {}
}

}  // namespace

std::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                                std::string_view text) {
  // Missing folders are not made: a path whose folder is missing fails each event.
  int fd = open_for_append(path);
  if (fd < 0)
    return std::unexpected(fmt::format("open {}: {}", path.string(), os_error_text(errno)));
  // One write per text where the system allows, so appenders sharing the file do not interleave.
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      take_back(fd, written);
      ::close(fd);
      return std::unexpected("write: " + os_error_text(err));
    }
    written += static_cast<std::size_t>(n);
  }
  // Every byte has been handed to the system by write(); close reports late failures.
  if (::close(fd) != 0) return std::unexpected("flush: " + os_error_text(errno));
  return {};
}

std::expected<ConnectorHandle, ConnectorError> FileAppendOutput::start(
    std::string instance_name, ConnectorContext context) const {
  std::filesystem::path path(config_.path);
  if (!path.is_absolute()) path = context.project_root / path;
  auto opened = OutputFeed::open(context, selection_, instance_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<OutputFeed> feed = std::move(*opened);
  std::stop_source token;
  auto body = [config = config_, body_template = body_, instance = instance_name, path, feed,
               bus = context.bus](std::stop_token stop) {
    OutputReporter report(bus, instance, kSinkType);
    const TextSink append = [&](const std::string& text) { return append_to_file(path, text); };
    auto deliver = [&](const events::Event& event, std::stop_token) {
      return deliver_text(body_template, config.newline, event, report, true, append);
    };
    // An append is quick: what was stored before the stop is still written.
    run_output_loop(*feed, stop,
                    OutputLoop{.deliver = deliver, .report = &report, .finish_at_stop = true});
  };
  return start_task(std::move(instance_name), name(), token, std::move(body));
}

std::expected<std::unique_ptr<OutputConnector>, plugin::PluginBuildError> FileAppendFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::FileAppendConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  auto selection = KindSelection::from_on(config->on);
  auto output = std::make_unique<FileAppendOutput>(std::move(*config), std::move(selection));
  if (const auto& error = output->template_error())
    return std::unexpected(plugin::PluginBuildError{"template: " + *error});
  return output;
}

}  // namespace velk::connectors
