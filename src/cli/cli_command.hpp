#pragma once
// The parsed command line: one record per command, its fields named after the argument ids of
// the command tree and read back from the parser's matches by those ids.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.hpp"

namespace velk::cli {

// `mcp probe`.
struct McpProbe {
  std::string name{};
  std::vector<std::string> env{};
  std::uint64_t init_timeout_secs = 15;
  std::uint64_t call_timeout_secs = 30;
  std::vector<std::string> command{};  // the server's program and its arguments
  bool operator==(const McpProbe&) const = default;
};

struct McpCommand {
  using Probe = McpProbe;
  std::variant<Probe> value;
  bool operator==(const McpCommand&) const = default;
};

// One record per command, named after its variant of CliCommand.
using OptionalPath = std::optional<std::filesystem::path>;
using OptionalString = std::optional<std::string>;

struct InitCommand {
  OptionalString name{};
  OptionalString example{};
  bool operator==(const InitCommand&) const = default;
};
struct RunCommand {
  std::string pipeline{};
  std::vector<std::string> inputs{};
  OptionalString approval{};
  OptionalString callback_url{};  // accepted and ignored: no approval channel reads it
  OptionalPath dir{};
  bool operator==(const RunCommand&) const = default;
};
struct EventsCommand {
  OptionalString stream{};
  OptionalString kind{};
  std::uint64_t limit = 50;
  bool raw = false;
  bool verbose = false;
  OptionalPath dir{};
  bool operator==(const EventsCommand&) const = default;
};
struct VerifyCommand {
  OptionalString stream{};
  OptionalPath dir{};
  bool operator==(const VerifyCommand&) const = default;
};
struct ServeCommand {
  std::string pipeline{};
  std::uint64_t poll_interval_ms = 100;
  std::uint64_t max_runs = 64;
  OptionalString approval{};
  OptionalString callback_url{};  // accepted and ignored: no approval channel reads it
  OptionalPath dir{};
  bool operator==(const ServeCommand&) const = default;
};
struct PipelinesCommand {
  OptionalPath dir{};
  bool operator==(const PipelinesCommand&) const = default;
};
struct RunsCommand {
  OptionalString pipeline{};
  std::uint64_t limit = 50;
  bool raw = false;
  OptionalPath dir{};
  bool operator==(const RunsCommand&) const = default;
};
struct ObserveCommand {
  OptionalString run{};
  OptionalPath dir{};
  bool operator==(const ObserveCommand&) const = default;
};
struct ResumeCommand {
  std::string stream{};
  std::string from_step{};
  bool dry_run = false;
  OptionalString approval{};
  OptionalString callback_url{};  // accepted and ignored: no approval channel reads it
  OptionalPath dir{};
  bool operator==(const ResumeCommand&) const = default;
};
struct McpGroupCommand {
  McpCommand command{};
  bool operator==(const McpGroupCommand&) const = default;
};
struct SchemaCommand {
  OptionalString kind{};
  bool all = false;
  bool operator==(const SchemaCommand&) const = default;
};

struct CliCommand {
  using Path = OptionalPath;
  using Text = OptionalString;
  using Init = InitCommand;
  using Run = RunCommand;
  using Events = EventsCommand;
  using Verify = VerifyCommand;
  using Serve = ServeCommand;
  using Pipelines = PipelinesCommand;
  using Runs = RunsCommand;
  using Observe = ObserveCommand;
  using Resume = ResumeCommand;
  using Mcp = McpGroupCommand;
  using Schema = SchemaCommand;

  // In the order of the command words.
  std::variant<Init, Run, Events, Verify, Serve, Pipelines, Runs, Observe, Resume, Mcp, Schema>
      value;
  bool operator==(const CliCommand&) const = default;

  // The record of a parse of the top-level command. The error is the message of an extraction
  // stop ("the following required argument was not provided: pipeline", ...), reported like a
  // usage error; with a tree and records that agree it cannot occur. A field read with another
  // kind than the tree defines throws std::logic_error.
  static std::expected<CliCommand, std::string> extract(const Matches& top);

  // The --dir value of the commands that have one; none for init, mcp probe and schema.
  const Path& dir() const;
};

}  // namespace velk::cli
