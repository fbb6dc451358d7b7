/*
 * Turns the Matches tree from a parse into a CliCommand record, or into an error text. extract
 * takes the chosen top-level subcommand, and read_record picks the record type by that
 * subcommand's name and fills each field through a FieldReader. FieldReader forwards to the typed
 * Matches readers. When a text or number field comes back empty, it returns an empty string or
 * zero so reading can go on, and remembers only the first missing id. The first unknown name or
 * missing value becomes the error, and dir exposes the dir field of whichever record is held.
 */
#include "cli/cli_command.hpp"

#include <fmt/format.h>

namespace velk::cli {
namespace {

// Reads one field of a record by its argument id.
class FieldReader {
 public:
  // Only a reference is kept, so the Matches must outlive the reader.
  explicit FieldReader(const Matches& matches) : matches_(matches) {}

  // The first missing value that the record cannot do without, as the stop's message.
  const std::string& problem() const { return problem_; }

  std::string text(std::string_view id) {
    auto value = matches_.text(id);
    // The comma expression records the missing id and still returns an empty string, so the record
    // can be finished and discarded afterwards.
    if (!value) return missing(id), std::string();
    return std::move(*value);
  }
  std::optional<std::string> optional_text(std::string_view id) { return matches_.text(id); }
  std::optional<std::filesystem::path> optional_path(std::string_view id) {
    auto value = matches_.text(id);
    if (!value) return std::nullopt;
    return std::filesystem::path(std::move(*value));
  }
  std::vector<std::string> list(std::string_view id) { return matches_.list(id); }
  bool flag(std::string_view id) { return matches_.flag(id); }
  std::uint64_t number(std::string_view id) {
    auto value = matches_.number(id);
    if (!value) return missing(id), 0;
    return *value;
  }

 private:
  void missing(std::string_view id) {
    // Later misses are ignored, so the message always names the first field that was absent.
    if (problem_.empty()) {
      problem_ = fmt::format("the following required argument was not provided: {}", id);
    }
  }

  const Matches& matches_;
  std::string problem_;
};

using Record = decltype(CliCommand::value);

// problem is set only for an unknown name or a missing mcp subcommand. In those cases the returned
// record is a placeholder that extract discards.
Record read_record(std::string_view name, FieldReader& f, const Matches* mcp_sub,
                   std::string& problem) {
  using C = CliCommand;
  if (name == "init") return C::Init{f.optional_text("name"), f.optional_text("example")};
  if (name == "run") {
    C::Run run;
    run.pipeline = f.text("pipeline");
    run.inputs = f.list("inputs");
    run.approval = f.optional_text("approval");
    run.callback_url = f.optional_text("callback_url");
    run.dir = f.optional_path("dir");
    return run;
  }
  if (name == "events") {
    C::Events events;
    events.stream = f.optional_text("stream");
    events.kind = f.optional_text("kind");
    events.limit = f.number("limit");
    events.raw = f.flag("raw");
    events.verbose = f.flag("verbose");
    events.dir = f.optional_path("dir");
    return events;
  }
  if (name == "verify") return C::Verify{f.optional_text("stream"), f.optional_path("dir")};
  if (name == "serve") {
    C::Serve serve;
    serve.pipeline = f.text("pipeline");
    serve.poll_interval_ms = f.number("poll_interval_ms");
    serve.max_runs = f.number("max_runs");
    serve.approval = f.optional_text("approval");
    serve.callback_url = f.optional_text("callback_url");
    serve.dir = f.optional_path("dir");
    return serve;
  }
  if (name == "pipelines") return C::Pipelines{f.optional_path("dir")};
  if (name == "runs") {
    C::Runs runs;
    runs.pipeline = f.optional_text("pipeline");
    runs.limit = f.number("limit");
    runs.raw = f.flag("raw");
    runs.dir = f.optional_path("dir");
    return runs;
  }
  if (name == "observe") return C::Observe{f.optional_text("run"), f.optional_path("dir")};
  if (name == "resume") {
    C::Resume resume;
    resume.stream = f.text("stream");
    resume.from_step = f.text("from_step");
    resume.dry_run = f.flag("dry_run");
    resume.approval = f.optional_text("approval");
    resume.callback_url = f.optional_text("callback_url");
    resume.dir = f.optional_path("dir");
    return resume;
  }
  if (name == "mcp") {
    if (mcp_sub == nullptr) {
      problem = "a subcommand is required but one was not provided";
      return C::Mcp{};
    }
    std::string_view sub = mcp_sub->command().name;
    if (sub != "probe") {
      problem = fmt::format("the subcommand '{}' wasn't recognized", sub);
      return C::Mcp{};
    }
    // The probe fields are read from the mcp subcommand's own Matches, so its reader's first miss
    // is copied into problem here.
    FieldReader p(*mcp_sub);
    McpCommand::Probe probe;
    probe.name = p.text("name");
    probe.env = p.list("env");
    probe.init_timeout_secs = p.number("init_timeout_secs");
    probe.call_timeout_secs = p.number("call_timeout_secs");
    probe.command = p.list("command");
    problem = p.problem();
    return C::Mcp{McpCommand{probe}};
  }
  if (name == "schema") return C::Schema{f.optional_text("kind"), f.flag("all")};
  problem = fmt::format("the subcommand '{}' wasn't recognized", name);
  return C::Init{};
}

}  // namespace

// A problem from read_record takes precedence over the top reader's first missing field; any
// problem discards the record.
std::expected<CliCommand, std::string> CliCommand::extract(const Matches& top) {
  const Matches* chosen = top.subcommand();
  if (chosen == nullptr) {
    return std::unexpected("a subcommand is required but one was not provided");
  }
  FieldReader reader(*chosen);
  std::string problem;
  Record record = read_record(chosen->command().name, reader, chosen->subcommand(), problem);
  if (problem.empty()) problem = reader.problem();
  if (!problem.empty()) return std::unexpected(std::move(problem));
  return CliCommand{std::move(record)};
}

const CliCommand::Path& CliCommand::dir() const {
  // The static empty path gives records without a dir field a reference that stays valid after the
  // call.
  static const Path none;
  return std::visit(
      [](const auto& record) -> const Path& {
        // The choice is made at compile time for each record type, by whether it has a dir member.
        if constexpr (requires { record.dir; }) {
          return record.dir;
        } else {
          return none;
        }
      },
      value);
}

}  // namespace velk::cli
