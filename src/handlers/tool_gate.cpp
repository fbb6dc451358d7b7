#include "handlers/tool_gate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "handlers/approval_wait.hpp"
#include "handlers/emit_event.hpp"
#include "util/terminal_text.hpp"
#include "runtime/action_executor.hpp"
#include "util/utf8.hpp"
#include "zuve/intention.hpp"

namespace velk::handlers {

namespace {

constexpr std::size_t kArgumentsPreview = 200;
constexpr std::size_t kResultPreview = 200;
constexpr std::string_view kStoppedAfterGrant =
    "not run: the run was stopped as the call was approved";

// The tool's own `requires_approval`: its file for a declarative tool, its server's entry for
// an MCP tool, its `_velk_tool_requires_approval` for a Python tool. Built-in tools have no such
// setting.
bool tool_asks_for_approval(const GateInputs& inputs, std::string_view tool_name) {
  if (const auto* declarative = inputs.runtime.catalog->declarative_tool(tool_name))
    return declarative->config.requires_approval.value_or(false);
  if (const auto* mcp = inputs.runtime.catalog->mcp_tool(tool_name);
      mcp != nullptr && inputs.runtime.config) {
    const auto& servers = inputs.runtime.config->config.mcp_servers;
    const auto server = std::find_if(servers.begin(), servers.end(),
                                     [&](const auto& entry) { return entry.name == mcp->server; });
    return server != servers.end() && server->requires_approval.value_or(false);
  }
  if (const auto* python = inputs.runtime.catalog->python_tool(tool_name))
    return python->requires_approval;
  return false;
}

bool offered(const GateInputs& inputs, std::string_view tool_name) {
  return std::any_of(inputs.offered.begin(), inputs.offered.end(),
                     [&](const llm::ToolDefinition& tool) { return tool.name == tool_name; });
}

std::uint64_t whole_ms(util::Clock::Duration elapsed) {
  if (elapsed <= util::Clock::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// What a human is asked to approve: the verdict's reason and, for a declarative shell tool, the
// tool as the agent lists it before the reason ("tool '<name>': <reason>", unless the reason
// names it already) and one line "VELK_ARG_<NAME>=<value>" per argument its command is given in
// the environment. A command that reads "$VELK_ARG_MESSAGE" (or runs a script that does) shows
// only the variable's name, never the text that is sent. The reason and each value are masked
// and escaped as one line, so the description's line feeds are only those between its lines: no
// command or value can pass for another line.
std::string approval_description(const GateInputs& inputs, const llm::ToolCallInfo& call,
                                 std::string_view reason) {
  const util::SecretMask& mask = inputs.runtime.catalog->secret_mask();
  std::string description = util::terminal_line(mask.apply(reason));
  const auto* tool = inputs.runtime.catalog->declarative_tool(call.name);
  if (tool == nullptr ||
      !std::holds_alternative<config::ShellImplementation>(tool->config.implementation.value))
    return description;
  // The policy judges a shell tool as the command it runs, and its reason names only that
  // command: the human is told which of the agent's tools asks.
  const std::string named = fmt::format("tool '{}'", call.name);
  if (!std::string_view(reason).starts_with(named))
    description = util::terminal_line(named) + ": " + description;
  // A value the command could not be given fails the call after the answer, as the tool runs.
  const auto environment = runtime::argument_environment(
      tools::args_text_map(tools::ToolArguments::parse(call.arguments)));
  if (!environment) return description;
  for (const auto& [variable, value] : *environment)
    description += "\n" + variable + "=" + util::terminal_line(mask.apply(value));
  return description;
}

// The announcement of one call, recorded in one commit before anything it announces is done:
// what the caller carries in (the reply that asked for the call, the previous call's result),
// the call, its intention and verdict, and an approval request when it asks for one.
struct Announcement {
  std::vector<events::Event>& carried;
  std::vector<events::Event> own;

  // Records the carried events and the call's own in one commit; the carried ones get their
  // sequences, and the sequence of the last own event is given back.
  RecordResult<std::uint64_t> record(events::EventBus& bus) {
    std::vector<events::Event> commit;
    commit.reserve(carried.size() + own.size());
    commit.insert(commit.end(), carried.begin(), carried.end());
    commit.insert(commit.end(), std::make_move_iterator(own.begin()),
                  std::make_move_iterator(own.end()));
    own.clear();
    auto sequences = record_all(bus, std::move(commit));
    if (!sequences) return std::unexpected(std::move(sequences.error()));
    for (std::size_t i = 0; i < carried.size(); ++i) carried[i].sequence = (*sequences)[i];
    return sequences->back();
  }
};

using Kind = runtime::ToolOutcome::Kind;

// The verdict carried out: what the call came to, or the stop that came before a human decided
// it. The announcement is recorded here, with the approval request when there is one.
using Decided = std::variant<runtime::ToolOutcome, CallStopped>;

RecordResult<Decided> decide(const GateInputs& inputs, const llm::ToolCallInfo& call,
                             const zuve::Intention& intention, Announcement& announcement,
                             std::stop_token stop) {
  const util::SecretMask& mask = inputs.runtime.catalog->secret_mask();
  auto emitted =
      orchestrator_event(inputs.run_stream_id,
                         events::IntentionEmitted{std::string(zuve::intention_tag(intention)),
                                                  mask.apply(zuve::serialize_intention(intention))},
                         inputs.correlation_id);
  const util::Uuid emitted_id = emitted.id;
  announcement.own.push_back(std::move(emitted));
  const auto verdict = judge_tool_call(inputs, call.name, intention, call.arguments);
  announcement.own.push_back(
      orchestrator_event(inputs.run_stream_id,
                         events::IntentionEvaluated{std::string(zuve::intention_tag(intention)),
                                                    mask.apply(zuve::verdict_text(verdict))},
                         inputs.correlation_id));
  auto& bus = *inputs.runtime.bus;

  switch (verdict.kind) {
    case zuve::ContractVerdict::Kind::Deny:
      if (auto recorded = announcement.record(bus); !recorded)
        return std::unexpected(std::move(recorded.error()));
      return Decided(
          runtime::ToolOutcome{.kind = Kind::Denied, .detail = mask.apply(verdict.reason)});
    case zuve::ContractVerdict::Kind::RequiresApproval: {
      const std::string description = approval_description(inputs, call, verdict.reason);
      if (!inputs.routing.channel) {
        for (auto& event :
             refusal_without_channel(inputs.run_stream_id, description, inputs.correlation_id))
          announcement.own.push_back(std::move(event));
        if (auto recorded = announcement.record(bus); !recorded)
          return std::unexpected(std::move(recorded.error()));
        return Decided(runtime::ToolOutcome{.kind = Kind::Unrouted, .detail = {}});
      }
      ApprovalWait wait(inputs.runtime.bus,
                        ApprovalAsk{.run_stream = inputs.run_stream_id,
                                    .channel = *inputs.routing.channel,
                                    .description = description,
                                    .correlation_id = inputs.correlation_id,
                                    .timeout = inputs.routing.timeout,
                                    .intention_event_id = emitted_id},
                        *inputs.clock);
      announcement.own.push_back(wait.take_request());
      auto request_sequence = announcement.record(bus);
      if (!request_sequence) return std::unexpected(std::move(request_sequence.error()));
      auto outcome = wait.wait(*request_sequence, stop);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      switch (*outcome) {
        case ApprovalOutcome::Granted:
          // The grant went on record as the stop came: a tool started now would be cut short
          // at once, half done. It does not start, and the result on record says why.
          if (stop.stop_requested())
            return Decided(runtime::ToolOutcome{.kind = Kind::ToolError,
                                                .detail = std::string(kStoppedAfterGrant)});
          break;
        case ApprovalOutcome::Denied:
          return Decided(runtime::ToolOutcome{.kind = Kind::Rejected, .detail = {}});
        case ApprovalOutcome::Undecided:
          return Decided(CallStopped{});
      }
      break;
    }
    case zuve::ContractVerdict::Kind::Allow:
      if (auto recorded = announcement.record(bus); !recorded)
        return std::unexpected(std::move(recorded.error()));
      break;
  }

  const tools::ToolCallContext context{.project_root = inputs.runtime.project_root,
                                       .memory = inputs.memory,
                                       .stream_id = inputs.run_stream_id,
                                       .correlation_id = inputs.correlation_id,
                                       .write_landing = verdict.landing};
  auto ran = inputs.runtime.executor->execute(call.name, call.arguments, context, stop);
  if (!ran) return Decided(runtime::ToolOutcome{.kind = Kind::ToolError, .detail = ran.error()});
  return Decided(runtime::ToolOutcome{.kind = Kind::Result, .detail = std::move(*ran)});
}

}  // namespace

zuve::ContractVerdict judge_tool_call(const GateInputs& inputs, std::string_view tool_name,
                                      const zuve::Intention& intention,
                                      std::string_view arguments) {
  // A shell command's relative writes land from the folder its session is in now.
  const auto* shell = std::get_if<zuve::ExecuteShellCommand>(&intention);
  std::optional<std::filesystem::path> shell_folder;
  if (shell && inputs.runtime.shell_pool) {
    shell_folder = inputs.runtime.shell_pool->working_directory(
        runtime::ShellOwner(inputs.run_stream_id, inputs.correlation_id));
  }
  const auto known = runtime::shell_tool_environment(*inputs.runtime.catalog, tool_name, arguments);
  auto verdict =
      zuve::evaluate_intention(*inputs.runtime.orchestrator, intention, known, shell_folder);
  // What would run unasked must be a text the session's shell reads (asked only then: it costs a
  // process); one it refuses, or that it cannot be asked about, needs approval.
  if (shell && inputs.runtime.shell_pool && verdict.kind == zuve::ContractVerdict::Kind::Allow) {
    if (auto parses = inputs.runtime.shell_pool->parses(shell->command); !parses || !*parses)
      verdict = zuve::evaluate_intention(*inputs.runtime.orchestrator, intention, known,
                                         shell_folder, false);
  }
  if (verdict.kind == zuve::ContractVerdict::Kind::Allow &&
      tool_asks_for_approval(inputs, tool_name))
    return zuve::ContractVerdict::requires_approval(
        fmt::format("tool '{}' requires approval", tool_name));
  return verdict;
}

RecordResult<GateOutcome> gate_tool_call(const GateInputs& inputs, const llm::ToolCallInfo& call,
                                         std::vector<events::Event>& carried,
                                         std::stop_token stop) {
  const auto started = inputs.clock->steady_now();
  // What runs and is judged holds the project's secrets; what is recorded holds their
  // placeholders instead.
  const util::SecretMask& mask = inputs.runtime.catalog->secret_mask();
  Announcement announcement{.carried = carried, .own = {}};
  announcement.own.push_back(engine_event(
      inputs.step_stream_id,
      events::ToolCallRequested{
          call.name,
          std::string(util::cut_at_boundary(mask.apply(call.arguments), kArgumentsPreview)),
          call.id},
      inputs.correlation_id));

  runtime::ToolOutcome outcome;
  const auto refused = [&](std::string text) -> RecordResult<void> {
    if (auto recorded = announcement.record(*inputs.runtime.bus); !recorded)
      return std::unexpected(std::move(recorded.error()));
    outcome = {.kind = Kind::ToolError, .detail = std::move(text)};
    return {};
  };
  if (!offered(inputs, call.name)) {
    // A name the model was not given is never run, whatever the catalog holds under it.
    if (auto done = refused(fmt::format("tool '{}' is not available to this agent", call.name));
        !done)
      return std::unexpected(std::move(done.error()));
  } else {
    const auto intention = inputs.runtime.catalog->intention_for(call.name, call.arguments);
    if (auto refusal = zuve::refusal_before_judging(intention)) {
      if (auto done = refused(std::move(*refusal)); !done)
        return std::unexpected(std::move(done.error()));
    } else {
      auto decided = decide(inputs, call, intention, announcement, stop);
      if (!decided) return std::unexpected(std::move(decided.error()));
      if (std::holds_alternative<CallStopped>(*decided)) return GateOutcome(CallStopped{});
      outcome = std::get<runtime::ToolOutcome>(std::move(*decided));
    }
  }

  std::string result = mask.apply(runtime::outcome_text(outcome));
  // A tool's own output that reads as a refusal is flagged as one: the flag of a stored result
  // is read from its text alone, and the two must agree.
  const bool is_error = outcome.kind != Kind::Result || runtime::reads_as_error(result);
  std::string preview(util::cut_at_boundary(result, kResultPreview));
  auto completed = engine_event(
      inputs.step_stream_id,
      events::ToolCallCompleted{.call_id = call.id,
                                .result = std::move(result),
                                .result_preview = std::move(preview),
                                .is_error = is_error,
                                .duration_ms = whole_ms(inputs.clock->steady_now() - started)},
      inputs.correlation_id);
  return GateOutcome(CallCompleted{.outcome = outcome.kind, .event = std::move(completed)});
}

}  // namespace velk::handlers
