#include "cli/mcp_probe_command.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "mcp/connection.hpp"
#include "mcp/registry.hpp"
#include "util/debug_quote.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace velk::cli {
namespace {

// Whole seconds as a deadline; a count too large to represent waits as long as one can.
mcp::McpConnection::Duration seconds(std::uint64_t count) {
  using Duration = mcp::McpConnection::Duration;
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() / 2);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(count, limit)));
}

}  // namespace

std::string bracketed_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    util::append_debug_quoted(out, words[i]);
  }
  out += ']';
  return out;
}

std::string_view description_first_line(std::string_view description) {
  std::string_view line = description.substr(0, description.find('\n'));
  if (line.size() < description.size() && line.ends_with('\r')) line.remove_suffix(1);
  return util::trim_white_space(line);
}

CommandOutcome cmd_mcp_probe(const config::McpServerConfig& server, const std::string& name,
                             const std::vector<std::string>& command,
                             std::uint64_t init_timeout_secs, std::uint64_t call_timeout_secs,
                             Console console) {
  // Diagnostics are best effort: a closed standard error must not stop the probe.
  put(console.err,
      util::TerminalText::format("probe: spawning {} via {}\n", util::TerminalText::line(name),
                                 util::TerminalText::line(bracketed_list(command))));
  std::fflush(console.err);
  mcp::McpSpawnSpec spec{
      .name = server.name, .command = server.command, .cwd = std::nullopt, .env = server.env};
  auto connection =
      mcp::McpConnection::connect(spec, seconds(init_timeout_secs), seconds(call_timeout_secs));
  if (!connection) {
    // The server's own words (an error it answered with) are shown escaped, like its tools.
    std::string failed = "connect failed: " + util::terminal_line(connection.error().message());
    if (const auto* transport = connection.error().transport_error();
        transport && transport->is<mcp::RpcTransportError::Timeout>())
      failed += fmt::format(" ({})", mcp::init_timeout_hint(init_timeout_secs,
                                                            "try again, or give it more time "
                                                            "with --init-timeout-secs"));
    return std::unexpected(std::move(failed));
  }
  put(console.err, "probe: handshake ok\n");
  std::fflush(console.err);
  auto tools = (*connection)->list_tools();
  if (!tools)
    return std::unexpected("tools/list failed: " + util::terminal_line(tools.error().message()));
  util::TerminalText listing = util::TerminalText::format(
      "server '{}' advertises {} tool(s):\n", util::TerminalText::line(name), tools->size());
  // Names and descriptions are the server's: escaped, so none can retitle the window, move the
  // cursor or reorder what is shown around it.
  for (const mcp::McpTool& tool : *tools) {
    listing += util::TerminalText::format(
        "  - {} \u2014 {}\n", util::TerminalText::line(tool.name),
        util::TerminalText::line(description_first_line(tool.description.value_or(""))));
  }
  bool written = put(console.out, listing);
  int error = errno;
  (*connection)->shutdown(std::chrono::seconds(2));
  if (!written) return write_failure_outcome(error);
  return {};
}

}  // namespace velk::cli
