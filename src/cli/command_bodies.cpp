#include "cli/command_bodies.hpp"

#include <fmt/format.h>

namespace velk::cli {
namespace {

// The entry of a body this build does not have: it refuses, naming the command.
template <class... Args>
auto not_built(const char* command) {
  return [command](const Args&...) -> CommandOutcome {
    return std::unexpected(fmt::format("`velk {}` is not built in this version", command));
  };
}

CommandBodies make_bodies() {
  CommandBodies bodies;
  bodies.run = not_built<CliCommand::Run, Path>("run");
  bodies.serve = [](config::Project, const std::string&, const Path&, const OptionalText&,
                    const OptionalText&, std::uint64_t) -> CommandOutcome {
    return std::unexpected(std::string("`velk serve` is not built in this version"));
  };
  bodies.runs = not_built<OptionalText, std::uint64_t, bool, Path>("runs");
  bodies.observe = not_built<Path, events::StoreBackend, OptionalText>("observe");
  bodies.resume =
      not_built<std::string, std::string, bool, OptionalText, OptionalText, Path>("resume");
  bodies.mcp_probe = not_built<config::McpServerConfig, std::string, std::vector<std::string>,
                               std::uint64_t, std::uint64_t>("mcp probe");
  bodies.init_research = not_built<Path, std::string>("init --example research");
  bodies.init_mcp = not_built<Path, std::string>("init --example mcp");
  bodies.init_telegram = not_built<Path, std::string>("init --example telegram");
  return bodies;
}

}  // namespace

const CommandBodies& command_bodies() {
  static const CommandBodies bodies = make_bodies();
  return bodies;
}

}  // namespace velk::cli
