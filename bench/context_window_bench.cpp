// Masking a step's history before a model call: 200 messages (prompt, task, 99 tool turns with
// results of 2 KiB) under the default window of 10, and the whole rebuild from stored events.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "runtime/context_window.hpp"

namespace {

using velk::llm::Message;
using velk::llm::ToolCallInfo;

// Builds 2 + 2 × `turns` messages: the system prompt, the user task, then for each turn an
// assistant message carrying one tool call followed by that call's 2048-character result.
// `history(99)` therefore gives 2 + 198 = 200 messages.
std::vector<Message> history(int turns) {
  std::vector<Message> out{Message::system("You are careful."), Message::user("Do the task.")};
  for (int i = 0; i < turns; ++i) {
    const std::string id = "call_" + std::to_string(i);
    // Even turns call `read_file` with a per-turn path and odd turns run the same shell command,
    // so the arguments alternate between two shapes.
    const std::string tool = i % 2 == 0 ? "read_file" : "execute_shell_command";
    const std::string args = i % 2 == 0 ? R"({"path":"src/file_)" + std::to_string(i) + R"(.txt"})"
                                        : R"({"command":"grep -rn needle src/ | head -50"})";
    out.push_back(Message::assistant("Looking at the next file to find the needle.",
                                     {ToolCallInfo{id, tool, args}}));
    // The 2 KiB result body is the bulk that masking works on.
    out.push_back(Message::tool_result(id, std::string(2048, 'x')));
  }
  return out;
}

// Tool results become `ToolCallCompleted` events and assistant messages become `LlmCallCompleted`
// events. The system and user messages hit `continue` and are dropped, so 200 messages give 198
// events with sequences 1 to 198.
std::vector<velk::events::Event> stream_of(const std::vector<Message>& messages) {
  std::vector<velk::events::Event> out;
  std::uint64_t seq = 0;
  for (const auto& m : messages) {
    velk::events::EventKind kind;
    if (const auto* r = m.get_if<Message::ToolResult>()) {
      kind = velk::events::ToolCallCompleted{.call_id = r->tool_call_id, .result = r->content};
    } else if (m.is<Message::Assistant>()) {
      kind = velk::events::LlmCallCompleted{.response_message = m, .has_tool_calls = true};
    } else {
      continue;
    }
    auto e = velk::events::Event::create("run:step:a", std::move(kind), "engine");
    e.sequence = ++seq;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_MaskObservations200(benchmark::State& state) {
  const auto messages = history(99);
  for (auto _ : state) {
    auto masked = velk::runtime::mask_observations(messages, 10);
    benchmark::DoNotOptimize(masked);
  }
  // Items are messages masked, so each iteration counts 200.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
}
BENCHMARK(BM_MaskObservations200)->Unit(benchmark::kMicrosecond);

void BM_RebuildAndMask200(benchmark::State& state) {
  const auto events = stream_of(history(99));
  for (auto _ : state) {
    // The history is rebuilt from the events on every iteration, so the timing covers the rebuild
    // and the mask together.
    auto masked = velk::runtime::mask_observations(velk::runtime::history_from_events(events), 10);
    benchmark::DoNotOptimize(masked);
    // `context_chars` over the masked result also runs inside the timed loop.
    benchmark::DoNotOptimize(velk::runtime::context_chars(masked));
  }
}
BENCHMARK(BM_RebuildAndMask200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
