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

std::expected<StepResult, std::string> run_agent_step(const StepContext& step,
                                                      std::stop_token stop) {
  const auto& project = *step.runtime.config;
  const std::uint64_t max_iterations = step.agent.max_iterations
                                           ? static_cast<std::uint64_t>(*step.agent.max_iterations)
                                           : project.config.defaults.max_iterations;
  auto tools = step.runtime.catalog->resolve_agent_tools(step.agent.tools);
  const std::string stream = step_stream_id(step.run_stream_id, step.step_id);
  auto& bus = *step.runtime.bus;

  if (auto started =
          record(bus, step.run_stream_id,
                 events::WorkflowNodeStarted{
                     step.step_id, fmt::format("agent={}, task=\"{}\"", step.agent.name,
                                               util::cut_at_boundary(step.task, kDescriptionTask))},
                 step.correlation_id);
      !started)
    return std::unexpected(fmt::format("[{}] {}", step.step_id, started.error().to_string()));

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
    return std::unexpected(
        fmt::format("[{}] context build failed: {}", step.step_id,
                    runtime::ContextError::store(std::move(loaded.error())).to_string()));

  // One request for the whole loop: each build writes into its messages only what the turn
  // changed, so a turn costs the same however long the conversation has grown.
  llm::ChatRequest request{
      .messages = {}, .tools = tools, .temperature = kTemperature, .max_tokens = kMaxTokens};
  for (std::uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
    auto chars = context.build_into(history, request.messages, stop);
    if (!chars)
      return std::unexpected(
          fmt::format("[{}] context build failed: {}", step.step_id, chars.error().to_string()));

    // No model call goes out unless its announcement is on record.
    if (auto announced =
            record(bus, stream,
                   events::LlmCallStarted{.iteration = static_cast<std::size_t>(iteration),
                                          .message_count = request.messages.size(),
                                          .approx_context_chars = static_cast<std::size_t>(*chars)},
                   step.correlation_id);
        !announced)
      return std::unexpected(fmt::format("[{}] {}", step.step_id, announced.error().to_string()));

    auto reply = step.provider->chat(request, stop);
    if (!reply)
      return std::unexpected(
          fmt::format("[{}] LLM call failed: {}", step.step_id, reply.error().to_string()));
    const auto* assistant = reply->message.get_if<llm::Message::Assistant>();
    if (assistant == nullptr)
      return std::unexpected(fmt::format("[{}] unexpected message type from LLM", step.step_id));

    const bool has_tool_calls = !assistant->tool_calls.empty();
    std::optional<std::string> preview;
    if (assistant->content)
      preview = std::string(util::cut_at_boundary(*assistant->content, kContentPreview));
    // The next turn's history holds this reply only once it is recorded: without it the model
    // would be asked the same question again with a history that lacks its own answer.
    auto recorded = record_event(bus, stream,
                                 events::LlmCallCompleted{.response_message = reply->message,
                                                          .has_tool_calls = has_tool_calls,
                                                          .usage = reply->usage,
                                                          .content_preview = std::move(preview)},
                                 step.correlation_id);
    if (!recorded)
      return std::unexpected(fmt::format("[{}] {}", step.step_id, recorded.error().to_string()));
    history.record(std::move(*recorded));

    if (!has_tool_calls) {
      // The step's answer is in hand and recorded with its reply; a lost end marker only
      // leaves the step looking unfinished, so a resume runs it again rather than skipping it.
      (void)emit_event(bus, step.run_stream_id, events::WorkflowNodeCompleted{step.step_id, true},
                       step.correlation_id);
      return StepResult{.step_id = step.step_id,
                        .agent_name = step.agent.name,
                        .output = assistant->content.value_or(""),
                        .iterations = iteration,
                        .success = true};
    }
    for (const auto& call : assistant->tool_calls) {
      auto done = gate_tool_call(gate, call, stop);
      if (!done)
        return std::unexpected(fmt::format("[{}] {}", step.step_id, done.error().to_string()));
      history.record(std::move(*done));
    }
  }
  return limit_reached(step, max_iterations);
}

}  // namespace velk::handlers
