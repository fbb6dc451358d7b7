#pragma once
// The gate each tool call of a model reply passes before anything runs: it announces the call,
// states it as an intention, has it judged, holds it for a human where the verdict (or the
// tool's own setting) asks for one (ToolGate.ToolFileAskingForApprovalIsHeldEvenWhenAllowed),
// runs it and gives the outcome to the step, which records it. An outcome, a denial, a
// rejection or a failing tool, is a kind the caller decides on, and the call's result text for
// the model is made from it (ToolGate.RefusedCallsNeverReachTheExecutor,
// ToolGate.HumanDecisionsGrantOrReject). The gate fails when the store refuses the commit of its
// announcement (the call, its intention, the verdict, an approval request) or the timeout denial
// of its wait, and in no other case; then nothing the announcement announces is done
// (ToolGate.AnEventTheStoreRefusesStopsTheCallBeforeWhatItAnnounces).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events/event.hpp"
#include "events/store/event_store.hpp"
#include "handlers/emit_event.hpp"
#include "llm/chat.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tool_outcome.hpp"
#include "tools/agent_memory.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"
#include "zuve/orchestrator.hpp"

namespace velk::handlers {

// Where a step's approval requests go: the channel name (none: no handler, such calls are
// refused) and how long a request waits for its decision.
struct ApprovalRouting {
  std::optional<std::string> channel;
  std::chrono::nanoseconds timeout = std::chrono::seconds(300);
};

// What the gate works with: the runtime whose shared objects run and judge the call (its
// catalog, orchestrator, executor, bus, project and project root), borrowed for the call, and
// what the step lends it. `offered` is the tool list the model was given. A runtime without a
// project has no tool ask for approval by its own setting.
struct GateInputs {
  const runtime::Runtime& runtime;
  std::string run_stream_id;
  std::string step_stream_id;
  util::Uuid correlation_id;
  ApprovalRouting routing;
  std::shared_ptr<tools::MemoryStore> memory;
  std::vector<llm::ToolDefinition> offered;
  util::Clock* clock = &util::system_clock();
};

// The contract verdict, raised from allow to "requires approval" with the reason
// "tool '<name>' requires approval" when the tool's file or its MCP server entry sets
// `requires_approval: true`. A denial stays a denial. A shell tool's command is judged with the
// values its `arguments` give its variables.
zuve::ContractVerdict judge_tool_call(const GateInputs& inputs, std::string_view tool_name,
                                      const zuve::Intention& intention,
                                      std::string_view arguments = {});

// A call the stop cut short while it waited for a human's decision: nothing was decided, the
// tool did not run, and no result is on record.
struct CallStopped {
  friend bool operator==(const CallStopped&, const CallStopped&) = default;
};

// A call that came to a result: what it came to, and its `ToolCallCompleted` event, not yet
// recorded, whose result text is made from that outcome and masked, and whose error flag is set
// for every outcome but a result, and for a result that reads as an error
// (ToolGate.AnOutputThatReadsAsARefusalIsFlaggedYetStaysAResult). The caller records
// the event with what it announces next (the next call, the next model call) or alone when the
// step ends.
struct CallCompleted {
  runtime::ToolOutcome::Kind outcome;
  events::Event event;
};

// What became of one call: a result of one of the outcome kinds, or the stop that came before
// its approval was decided.
using GateOutcome = std::variant<CallCompleted, CallStopped>;

// Runs one call through the gate, or fails with the commit the store refused. Before anything
// the call announces is done, one commit records `carried` (unrecorded events the caller hands
// in: the reply that asked for the call, the previous call's result; they get their sequences),
// the call's `ToolCallRequested`, its `IntentionEmitted` and `IntentionEvaluated`, and the
// approval request when the verdict asks for one (with its denial when no channel is
// configured) (ToolGate.AnEventTheStoreRefusesStopsTheCallBeforeWhatItAnnounces). Blocks for the
// tool and any approval wait; `stop` cuts both short. A tool the stop cuts short still gives its
// result (what the tool says of being stopped); a stop during the approval wait ends the call
// with CallStopped and nothing after the request on record, unless a decision went on record
// first: a denial gives its rejection, and a grant never starts the tool once the stop is
// requested (it would be cut short at once) but gives the ToolError result "[tool error] not
// run: the run was stopped as the call was approved", so the record holds no grant that nothing
// followed (ToolGate.AGrantRecordedAsTheStopComesEndsTheCallWithItsReason). The description of
// an approval
// request is the verdict's reason, masked and escaped as one line; for a declarative shell tool
// one line "VELK_ARG_<NAME>=<value>" (masked, escaped) follows per argument its command is
// given, since a command that reads its arguments from the environment shows only their names.
[[nodiscard]] RecordResult<GateOutcome> gate_tool_call(const GateInputs& inputs,
                                                       const llm::ToolCallInfo& call,
                                                       std::vector<events::Event>& carried,
                                                       std::stop_token stop = {});

}  // namespace velk::handlers
