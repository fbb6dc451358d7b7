#pragma once
// One step of a pipeline run: one agent talks to the model, its tool calls pass the gate, until
// a reply without tool calls or the agent's iteration limit. The conversation is the step's
// sub-stream: the step reads the events of its own run there once, then keeps its history as it
// records each reply and tool result, so a reply or a tool result reaches the model only once
// its event is stored, and other runs sharing the stream never enter it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "config/agent_config.hpp"
#include "config/validate.hpp"
#include "tools/agent_memory.hpp"
#include "tools/tool_catalog.hpp"
#include "events/bus.hpp"
#include "events/store/event_store.hpp"
#include "handlers/run_request.hpp"
#include "handlers/tool_gate.hpp"
#include "llm/provider.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/context_builder.hpp"
#include "util/clock.hpp"
#include "zuve/orchestrator.hpp"

namespace velk::handlers {

// Everything one step needs; filled by the run, owned by the step's thread, only read.
struct StepContext {
  ApprovalRouting approval;
  std::string step_id;
  config::AgentConfig agent;
  std::string task;                   // placeholders already filled
  std::string context_from_previous;  // empty when no dependency has an output
  std::shared_ptr<llm::LlmProvider> provider;
  std::shared_ptr<const zuve::Orchestrator> orchestrator;
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<events::EventStore> store;
  std::shared_ptr<runtime::ActionExecutor> executor;
  std::shared_ptr<const tools::ToolCatalog> catalog;
  std::shared_ptr<tools::MemoryStore> memory;
  std::shared_ptr<const config::Project> project;  // for the tools' own approval settings
  std::string run_stream_id;
  std::filesystem::path project_root;
  util::Uuid correlation_id;
  std::uint64_t default_max_iterations = 10;
  runtime::ContextConfig context;
  util::Clock* clock = &util::system_clock();
};

// "<run stream>:step:<step id>"
std::string step_stream_id(const std::string& run_stream_id, const std::string& step_id);

// Runs the step to its result. Errors (the texts start with "[<step id>] "): a context that
// cannot be built, a failed model call, a reply that is not an assistant message, and a model
// reply or tool result that could not be recorded. Reaching the iteration limit is a result
// with success false. `stop` cancels the model call and the tool calls in flight.
std::expected<StepResult, std::string> run_agent_step(const StepContext& step,
                                                      std::stop_token stop = {});

}  // namespace velk::handlers
