#include "handlers/agent_step.hpp"

#include <fmt/format.h>

#include "handlers/emit_event.hpp"
#include "runtime/context_builder.hpp"
#include "runtime/context_window.hpp"
#include "util/utf8.hpp"

namespace velk::handlers {

namespace {

constexpr std::size_t kDescriptionTask = 80;
constexpr std::size_t kContentPreview = 100;
constexpr float kTemperature = 0.7F;
constexpr std::uint32_t kMaxTokens = 4096;

std::string system_prompt_of(const config::AgentConfig& agent) {
  if (agent.system_prompt) return *agent.system_prompt;
  return fmt::format("You are the '{}' agent.", agent.name);
}

std::string user_text_of(const StepContext& step) {
  if (step.context_from_previous.empty()) return step.task;
  return fmt::format("{}\n\n---\nContext from previous steps:\n{}", step.task,
                     step.context_from_previous);
}

StepResult limit_reached(const StepContext& step, std::uint64_t max_iterations) {
  return StepResult{
      .step_id = step.step_id,
      .agent_name = step.agent.name,
      .output = fmt::format("[max iterations ({}) reached without final answer]", max_iterations),
      .iterations = max_iterations,
      .success = false};
}

// The project's limits of a step's context, the built-in ones when it sets none.
runtime::ContextConfig context_limits_of(const config::Project& project) {
  if (!project.config.runtime) return {};
  return runtime::ContextConfig::from(project.config.runtime->context);
}

}  // namespace

std::string step_stream_id(const std::string& run_stream_id, const std::string& step_id) {
  return fmt::format("{}:step:{}", run_stream_id, step_id);
}

namespace {

// One step's failure as it is reported: the step's id, then what failed.
std::string step_failure(const StepContext& step, std::string_view what) {
  return fmt::format("[{}] {}", step.step_id, what);
}

// Records the step's start on its run's stream.
std::expected<void, std::string> announce_step(const StepContext& step) {
  auto started =
      record(*step.runtime.bus, step.run_stream_id,
             events::WorkflowNodeStarted{
                 step.step_id, fmt::format("agent={}, task=\"{}\"", step.agent.name,
                                           util::cut_at_boundary(step.task, kDescriptionTask))},
             step.correlation_id);
  if (!started) return std::unexpected(step_failure(step, started.error().to_string()));
  return {};
}

// What one turn of the loop works with, fixed for the whole step, and the one result the
// step holds between commits.
struct Turns {
  const StepContext& step;
  const runtime::ContextBuilder& context;
  runtime::StepHistory& history;
  // One request for the whole loop: each build writes into its messages only what the turn
  // changed, so a turn costs the same however long the conversation has grown.
  llm::ChatRequest& request;
  const std::string& stream;
  // The last tool call's result, not yet recorded: it goes on record in the commit of the next
  // model call's announcement, or alone when the step ends before one. The event keeps the
  // sequence it was built with (the store keeps its text as handed over); where it lands when
  // nothing else reaches the step stream first is kept beside it, for the history.
  std::optional<events::Event> pending = std::nullopt;
  std::uint64_t pending_lands_at = 0;
};

// Records the held result alone: the step ends without announcing anything more.
std::expected<void, std::string> record_pending(Turns& turns) {
  if (!turns.pending) return {};
  std::vector<events::Event> alone;
  alone.push_back(std::move(*turns.pending));
  turns.pending.reset();
  if (auto recorded = record_all(*turns.step.runtime.bus, std::move(alone)); !recorded)
    return std::unexpected(step_failure(turns.step, recorded.error().to_string()));
  return {};
}

// A step that ends here records the result it holds first; the error is what ends it.
std::unexpected<std::string> end_with(Turns& turns, std::string error) {
  if (auto recorded = record_pending(turns); !recorded) return std::unexpected(recorded.error());
  return std::unexpected(std::move(error));
}

// A model reply: its assistant message, and its `LlmCallCompleted`, not yet recorded.
struct Reply {
  llm::Message::Assistant answer;
  events::Event completed;
};

// One model call: the context built (with the last tool result), the result and the call's
// announcement recorded in one commit, and only then the call. Returns the reply, unrecorded.
std::expected<Reply, std::string> ask_model(Turns& turns, std::uint64_t iteration,
                                            std::stop_token stop) {
  const StepContext& step = turns.step;
  // A stop that came during the last tool calls ends the step here: a model call it would
  // cancel at once is neither announced nor sent.
  if (stop.stop_requested()) return end_with(turns, step_failure(step, kInterruptedError));
  auto& bus = *step.runtime.bus;
  // The result joins the conversation before it is stored: the store gets it in the same
  // commit as the announcement of the call that reads it.
  std::optional<std::uint64_t> expected_sequence;
  if (turns.pending) {
    expected_sequence = turns.pending_lands_at;
    events::Event landed = *turns.pending;
    landed.sequence = turns.pending_lands_at;
    turns.history.record(std::move(landed));
  }
  auto chars = turns.context.build_into(turns.history, turns.request, stop);
  if (!chars)
    return end_with(turns,
                    step_failure(step, "context build failed: " + chars.error().to_string()));

  std::vector<events::Event> commit;
  if (turns.pending) commit.push_back(std::move(*turns.pending));
  turns.pending.reset();
  commit.push_back(
      engine_event(turns.stream,
                   events::LlmCallStarted{.iteration = static_cast<std::size_t>(iteration),
                                          .message_count = turns.request.messages.size(),
                                          .approx_context_chars = static_cast<std::size_t>(*chars)},
                   step.correlation_id));
  // No model call goes out unless its announcement is on record.
  auto sequences = record_all(bus, std::move(commit), "LlmCallStarted");
  if (!sequences) return std::unexpected(step_failure(step, sequences.error().to_string()));
  // Something else was appended to the step stream before the result (a compaction record,
  // another run sharing the stream): the history takes the sequences the store gave.
  if (expected_sequence && sequences->front() != *expected_sequence) {
    if (auto reloaded = turns.history.load(*step.runtime.store); !reloaded)
      return std::unexpected(step_failure(
          step, "context build failed: " +
                    runtime::ContextError::store(std::move(reloaded.error())).to_string()));
  }

  auto reply = step.provider->chat(turns.request, stop);
  if (!reply)
    return std::unexpected(step_failure(step, "LLM call failed: " + reply.error().to_string()));
  const auto* assistant = reply->message.get_if<llm::Message::Assistant>();
  if (assistant == nullptr)
    return std::unexpected(step_failure(step, "unexpected message type from LLM"));
  llm::Message::Assistant answer = *assistant;

  const bool has_tool_calls = !answer.tool_calls.empty();
  std::optional<std::string> preview;
  if (answer.content)
    preview = std::string(util::cut_at_boundary(*answer.content, kContentPreview));
  auto completed =
      engine_event(turns.stream,
                   events::LlmCallCompleted{.response_message = std::move(reply->message),
                                            .has_tool_calls = has_tool_calls,
                                            .usage = reply->usage,
                                            .content_preview = std::move(preview)},
                   step.correlation_id);
  return Reply{.answer = std::move(answer), .completed = std::move(completed)};
}

// The step's answer: its reply recorded, its end marker on the run's stream, and its result.
std::expected<StepResult, std::string> answered(Turns& turns, Reply reply,
                                                std::uint64_t iteration) {
  const StepContext& step = turns.step;
  // The next turn's history would hold this reply only once it is recorded; a reply that is not
  // on record is no answer.
  std::vector<events::Event> alone;
  alone.push_back(std::move(reply.completed));
  if (auto recorded = record_all(*step.runtime.bus, std::move(alone)); !recorded)
    return std::unexpected(step_failure(step, recorded.error().to_string()));
  // The answer is in hand and recorded with its reply; a lost end marker only leaves the step
  // looking unfinished, so a resume runs it again rather than skipping it.
  (void)emit_event(*step.runtime.bus, step.run_stream_id,
                   events::WorkflowNodeCompleted{step.step_id, true}, step.correlation_id);
  return StepResult{.step_id = step.step_id,
                    .agent_name = step.agent.name,
                    .output = reply.answer.content.value_or(""),
                    .iterations = iteration,
                    .success = true};
}

// Each tool call of a reply through the gate. The reply goes on record in the first call's
// announcement, each result in the next one's; the last result is left to the next model call.
// A stop between two calls announces no further call.
std::expected<void, std::string> run_tool_calls(const GateInputs& gate, Turns& turns, Reply reply,
                                                std::stop_token stop) {
  std::vector<events::Event> carried;
  carried.push_back(std::move(reply.completed));
  for (const auto& call : reply.answer.tool_calls) {
    auto done = gate_tool_call(gate, call, carried, stop);
    if (!done) return std::unexpected(step_failure(turns.step, done.error().to_string()));
    // The gate records the call's request on the step stream right after what it carried, and
    // the result lands next when nothing else is appended to the stream first.
    turns.pending_lands_at = carried.back().sequence + 2;
    for (auto& recorded : carried) turns.history.record(std::move(recorded));
    carried.clear();
    // Stopped before a human decided: the step ends as any stopped step does, with nothing
    // recorded for the call after its request.
    auto* completed = std::get_if<CallCompleted>(&*done);
    if (completed == nullptr) return std::unexpected(step_failure(turns.step, kInterruptedError));
    carried.push_back(std::move(completed->event));
    if (stop.stop_requested()) break;
  }
  turns.pending = std::move(carried.front());
  return {};
}

}  // namespace

std::expected<StepResult, std::string> run_agent_step(const StepContext& step,
                                                      std::stop_token stop) {
  const auto& project = *step.runtime.config;
  const std::uint64_t max_iterations = step.agent.max_iterations
                                           ? static_cast<std::uint64_t>(*step.agent.max_iterations)
                                           : project.config.defaults.max_iterations;
  auto tools = step.runtime.catalog->resolve_agent_tools(step.agent.tools);
  const std::string stream = step_stream_id(step.run_stream_id, step.step_id);

  if (auto started = announce_step(step); !started) return std::unexpected(started.error());

  const runtime::ContextBuilder context{.system_prompt = system_prompt_of(step.agent),
                                        .user_text = user_text_of(step),
                                        .memory = step.memory,
                                        .config = context_limits_of(project),
                                        .provider = step.provider,
                                        .bus = step.runtime.bus};
  const GateInputs gate{.runtime = step.runtime,
                        .run_stream_id = step.run_stream_id,
                        .step_stream_id = stream,
                        .correlation_id = step.correlation_id,
                        .routing = step.approval,
                        .memory = step.memory,
                        .offered = tools,
                        .clock = step.clock};

  // The stream is read once, for a step that continues a stored conversation of its run; from
  // here on the history grows by what the step records itself.
  runtime::StepHistory history(stream, step.correlation_id);
  if (auto loaded = history.load(*step.runtime.store); !loaded)
    return std::unexpected(step_failure(
        step, "context build failed: " +
                  runtime::ContextError::store(std::move(loaded.error())).to_string()));

  llm::ChatRequest request{
      .messages = {}, .tools = tools, .temperature = kTemperature, .max_tokens = kMaxTokens};
  Turns turns{
      .step = step, .context = context, .history = history, .request = request, .stream = stream};
  for (std::uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
    auto reply = ask_model(turns, iteration, stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->answer.tool_calls.empty()) return answered(turns, std::move(*reply), iteration);
    if (auto ran = run_tool_calls(gate, turns, std::move(*reply), stop); !ran)
      return std::unexpected(std::move(ran.error()));
  }
  if (auto recorded = record_pending(turns); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return limit_reached(step, max_iterations);
}

}  // namespace velk::handlers
