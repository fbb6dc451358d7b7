/*
 * Reads one text file when the connector starts, turns it into messages and records them in file
 * order from a background task. start reads the file itself through read_text_file, so a missing,
 * oversized or non-UTF-8 file fails start before any task is made. The messages from
 * split_file_messages are captured by value in the task body. The task hands them one at a time to
 * a MessageRecorder and looks at the stop token before each one.
 */
#include "connectors/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "util/terminal_text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velk::connectors {

namespace {

std::string too_large(std::uint64_t max_bytes) {
  return fmt::format("the file is larger than {} bytes (the `max_bytes` setting of the connector)",
                     max_bytes);
}

// The whole file, refused before it is read when its size says it is over `max_bytes`, and cut
// off as soon as it passes the limit while it is read (a file that grows, or one whose size
// says nothing): what is too large is never held whole.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat info {};
  // Only a regular file's size is trusted for the early refusal; for a pipe or device, or when
  // fstat fails, the limit is enforced by the check inside the read loop instead.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(too_large(max_bytes));
  }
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
    // Checked before appending, so content never exceeds max_bytes; e.g. with max_bytes 100000,
    // 65536 bytes held and another 65536 read, 131072 > 100000 refuses, while a file of exactly
    // max_bytes passes.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::unexpected(too_large(max_bytes));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Validated only once the whole file is held, since a multi-byte character may be split across
  // two reads.
  if (!util::is_valid_utf8(content))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

}  // namespace

std::vector<std::string> split_file_messages(std::string_view content, config::FileReadMode mode) {
  std::vector<std::string> out;
  // Whole mode yields exactly one message even for an empty file; lines mode yields none for it.
  if (mode == config::FileReadMode::Whole) {
    out.emplace_back(content);
    return out;
  }
  // Example: "a\r\r\n\nb" gives "a" and "b": the carriage returns are stripped, the empty line is
  // dropped, and the last line is kept without a final line feed.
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
  auto content = read_text_file(path, config_.max_bytes);
  if (!content)
    return std::unexpected(ConnectorError::invalid_config(fmt::format(
        "file_read '{}': cannot read {}: {}", instance_name, path.string(), content.error())));
  std::stop_source token;
  auto body = [messages = split_file_messages(*content, config_.mode), config = config_,
               instance = instance_name, bus = context.bus,
               clock = context.clock](std::stop_token stop) {
    MessageRecorder recorder(bus, "file_read", instance, clock);
    for (std::size_t n = 0; n < messages.size(); ++n) {
      if (stop.stop_requested()) return;
      // A message the store refuses holds the ones after it until it is on record.
      if (recorder.record(configured_message(config, instance, messages[n]), stop) ==
          MessageRecorder::Outcome::Stopped) {
        std::fprintf(stderr,
                     "warning: file_read '%s': stopped before the store took %zu message(s) of "
                     "the file; the next start reads the file again\n",
                     util::terminal_line(instance).c_str(), messages.size() - n);
        return;
      }
    }
  };
  return start_task(std::move(instance_name), name(), token, std::move(body));
}

std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> FileReadFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::FileReadConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  return std::make_unique<FileReadConnector>(std::move(*config));
}

}  // namespace velk::connectors
