#include "mcp/connection.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/utf8.hpp"
#include "util/version.hpp"

namespace velk::mcp {

namespace {

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kClientName = "velk-core";
constexpr std::size_t kStderrBuffer = 8192;

jsonio::JsonValue initialize_params() {
  return jsonio::JsonValue(nlohmann::json{
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", kClientName}, {"version", kVersion}}},
      {"protocolVersion", kProtocolVersion},
  });
}

std::map<std::string, std::string> child_environment(
    const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out = env;
  if (!out.contains("PATH")) {
    const char* path = std::getenv("PATH");
    if (path != nullptr && util::is_valid_utf8(path)) out.emplace("PATH", path);
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<McpConnection>, McpError> McpConnection::connect(
    const McpSpawnSpec& spec, Duration init_timeout, Duration call_timeout,
    std::shared_ptr<util::Clock> clock, util::Spawner& spawner) {
  if (spec.command.empty()) return std::unexpected(McpError::config("empty command"));

  util::ProcessSpec process;
  process.argv = spec.command;
  process.env = child_environment(spec.env);
  process.cwd = spec.cwd;
  auto child = spawner.spawn(process);
  if (!child)
    return std::unexpected(McpError{McpError::Spawn{.code = child.error().code,
                                                    .cause = child.error().message,
                                                    .program = spec.command.front()}});

  util::UniqueFd in = child->take_stdin();
  util::UniqueFd out = child->take_stdout();
  if (!in || !out) return std::unexpected(McpError{McpError::MissingStdio{}});
  util::UniqueFd err = child->take_stderr();

  auto transport = RpcTransport::start(std::move(in), std::move(out), std::move(clock));
  std::unique_ptr<McpConnection> connection(new McpConnection(
      spec.name, call_timeout, std::move(*child), std::move(transport), std::move(err)));

  // Whatever the server answers completes the handshake: its version, capabilities and
  // information are neither checked nor kept. On failure the connection is dropped here, which
  // kills and reaps the child.
  auto init = connection->transport_->request("initialize", initialize_params(), init_timeout);
  if (!init) return std::unexpected(McpError::transport(std::move(init.error())));
  auto initialized =
      connection->transport_->notify("notifications/initialized", std::nullopt, init_timeout);
  if (!initialized) return std::unexpected(McpError::transport(std::move(initialized.error())));
  return connection;
}

McpConnection::McpConnection(std::string name, Duration call_timeout, util::Process child,
                             std::unique_ptr<RpcTransport> transport, util::UniqueFd stderr_fd)
    : name_(std::move(name)),
      call_timeout_(call_timeout),
      pid_(child.pid()),
      child_(std::move(child)),
      transport_(std::move(transport)),
      stderr_fd_(std::move(stderr_fd)) {
  if (stderr_fd_) stderr_drain_ = std::jthread([this] { drain_stderr(); });
}

McpConnection::~McpConnection() {
  // The transport first (its reader joins, both streams close), then the child (its group is
  // killed and it is reaped), then the drain, which may still be waiting on a descriptor that
  // something else of the group held open.
  transport_.reset();
  {
    util::MutexLock lock(child_mutex_);
    child_.reset();
  }
  stderr_wake_.notify();
  if (stderr_drain_.joinable()) stderr_drain_.join();
}

void McpConnection::drain_stderr() {
  // Raw bytes to the end of the stream: what a server writes there is never read, whatever
  // its encoding, so that it can never block on a full pipe.
  try {
    char buffer[kStderrBuffer];
    for (;;) {
      pollfd fds[2] = {{.fd = stderr_fd_.get(), .events = POLLIN, .revents = 0},
                       {.fd = stderr_wake_.fd(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(stderr_fd_.get(), buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  } catch (...) {}
}

std::expected<std::vector<McpTool>, McpError> McpConnection::list_tools() {
  auto result = transport_->request_tree("tools/list", std::nullopt, call_timeout_);
  if (!result) return std::unexpected(McpError::transport(std::move(result.error())));
  return decode_tools_list_result(*result);
}

std::expected<McpCallResult, McpError> McpConnection::call_tool(
    std::string_view name, const jsonio::JsonValue& arguments) {
  nlohmann::json params = nlohmann::json::object();
  params["arguments"] = arguments.get();
  params["name"] = std::string(name);
  auto result =
      transport_->request_tree("tools/call", jsonio::JsonValue(std::move(params)), call_timeout_);
  if (!result) return std::unexpected(McpError::transport(std::move(result.error())));
  return decode_call_result(*result);
}

std::optional<util::ExitStatus> McpConnection::shutdown(Duration grace) {
  util::MutexLock lock(child_mutex_);
  if (!child_) return std::nullopt;
  util::Process child = std::move(*child_);
  child_.reset();
  // End of input is how a server learns to stop by itself.
  transport_->close_input();
  child.wait_exit_for(grace);
  // Still unreaped, so the group id is still the server's own: whatever the server (or the
  // launcher it was) left running in its group goes with it.
  child.kill_group(SIGKILL);
  return child.reap();
}

}  // namespace velk::mcp
