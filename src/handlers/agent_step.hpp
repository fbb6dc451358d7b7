#pragma once
// One step of a pipeline run: one agent talks to the model, its tool calls pass the gate, until
// a reply without tool calls or the agent's iteration limit. The conversation is the step's
// sub-stream: the step reads the events of its own run there once, then keeps its history as it
// records each reply and tool result, so a reply or a tool result reaches the model once its
// event is stored and not before (AgentStep.UnrecordedReplyFailsTheStep), and other runs sharing
// the stream stay out of it (BuilderFixture.HistoryHoldsOnlyTheRunsOwnEvents,
// SharedStreams.EveryModelRequestHoldsOnlyItsOwnRun). A turn goes to the store in two commits,
// each before what it announces: the last tool result with the model call's `LlmCallStarted`,
// before the call; the reply with its first tool call's announcement, before the tool runs; a
// reply's next call with the result before it, before it runs
// (AgentStep.EachTurnIsRecordedInTwoCommitsAndARefusedOneLeavesNoneOfIt).

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "config/agent_config.hpp"
#include "handlers/run_request.hpp"
#include "handlers/tool_gate.hpp"
#include "llm/provider.hpp"
#include "runtime/runtime.hpp"
#include "tools/agent_memory.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace velk::handlers {

// What one step works with: the runtime it runs on, borrowed (the run keeps it alive until
// every step has ended), and what is the step's own. Filled by the run, owned by the step's
// thread, only read. The shared objects (store, bus, catalog, executor, orchestrator, project)
// are the runtime's; the iteration default and the context limits come from its project.
struct StepContext {
  const runtime::Runtime& runtime;
  std::string step_id;
  config::AgentConfig agent;
  std::string task;                   // placeholders already filled
  std::string context_from_previous;  // empty when no dependency has an output
  std::string run_stream_id;
  util::Uuid correlation_id;
  ApprovalRouting approval;
  std::shared_ptr<tools::MemoryStore> memory;  // the run's, shared by its steps
  // The runtime's model as this step calls it (with the agent's deadline); must be set.
  std::shared_ptr<llm::LlmProvider> provider;
  util::Clock* clock = &util::system_clock();
};

// "<run stream>:step:<step id>"
std::string step_stream_id(const std::string& run_stream_id, const std::string& step_id);

// Runs the step to its result. Errors (the texts start with "[<step id>] "): a context that
// cannot be built, a failed model call, a reply that is not an assistant message, and a model
// reply or tool result that could not be recorded. Reaching the iteration limit is a result
// with success false. `stop` cuts short the model call, the tool or the wait for a human in
// flight, each leaving on record only what happened
// (RunPipeline.WhatAStopRecordsForEachKindOfWait): a cancelled call has no reply, a stopped tool
// its last result, an unanswered approval no decision and no result. Once it is requested no
// further model call is announced or made (AgentStep.AStopEndsTheStepBeforeItsNextModelCall). The
// step then ends with
// "[<step id>] interrupted", or with the cancelled model call's failure.
std::expected<StepResult, std::string> run_agent_step(const StepContext& step,
                                                      std::stop_token stop = {});

}  // namespace velk::handlers
