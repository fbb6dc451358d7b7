#include "runtime/context_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "util/utf8.hpp"

namespace velk::runtime {
namespace {

using llm::Message;

constexpr std::size_t kMemoryValueBytes = 200;
constexpr std::size_t kSummaryPreviewBytes = 100;
constexpr float kSummaryTemperature = 0.3f;
constexpr std::uint32_t kSummaryMaxTokens = 1024;

std::string memory_note(const std::map<std::string, std::string>& entries) {
  std::string note = "[memory]\n";
  for (const auto& [key, value] : entries) {
    note += key;
    note += ": ";
    note += util::cut_at_boundary(value, kMemoryValueBytes);
    note += '\n';
  }
  return note;
}

// The end of the span to summarise: every entry up to and including the n-th tool turn.
std::size_t span_end(const std::vector<Turn>& turns, std::uint64_t n) {
  std::size_t end = 0;
  std::uint64_t seen = 0;
  for (const auto& turn : turns) {
    end = turn.end;
    if (turn.is_tool_turn() && ++seen == n) break;
  }
  return end;
}

}  // namespace

const std::string_view kSummariserPrompt =
    "You are compressing a sequence of masked observations from an autonomous agent's history. "
    "Each entry shows what tool was called and whether it succeeded. Produce a single paragraph "
    "summarizing: (a) what the agent accomplished in this span, (b) any errors or dead ends, (c) "
    "any decisions the agent committed to. Do NOT preserve individual tool call details "
    "\xE2\x80\x94 the summary replaces them entirely.";

std::string ContextError::to_string() const {
  if (const auto* s = get_if<Store>()) return "event store error: " + s->error.to_string();
  const auto& h = std::get<HardCapExceeded>(value);
  return fmt::format("context exceeds hard cap: {} chars > {} hard cap", h.chars, h.hard_cap);
}

std::optional<events::Event> publish_context_event(events::EventKind kind, events::EventBus& bus,
                                                   const std::string& stream_id,
                                                   const util::Uuid& correlation_id,
                                                   const std::optional<util::Uuid>& causation_id) {
  auto event = events::Event::create(stream_id, std::move(kind), "compaction")
                   .with_correlation(correlation_id);
  if (causation_id) event.with_causation(*causation_id);
  auto stored = event;
  // A lost compaction event only costs the next build its summary; the step goes on.
  auto sequence = bus.publish_sequenced(std::move(event));
  if (!sequence) return std::nullopt;
  stored.sequence = *sequence;
  return stored;
}

ContextResult<BuiltContext> ContextBuilder::build(StepHistory& history,
                                                  std::stop_token stop) const {
  llm::ChatRequest request;
  auto chars = build_into(history, request, std::move(stop));
  if (!chars) return std::unexpected(std::move(chars.error()));
  return BuiltContext{.messages = std::move(request.messages), .chars = *chars};
}

ContextResult<std::uint64_t> ContextBuilder::build_into(StepHistory& history,
                                                        llm::ChatRequest& request,
                                                        std::stop_token stop) const {
  std::vector<Message> prefix;
  prefix.push_back(Message::system(system_prompt));
  if (!user_text.empty()) prefix.push_back(Message::user(user_text));
  if (memory) {
    // A copy taken under the memory's read lock, which is never held across a model call.
    const auto entries = memory->snapshot();
    if (!entries.empty()) prefix.push_back(Message::system(memory_note(entries)));
  }
  std::vector<WireText> prefix_wire;
  std::uint64_t prefix_chars = 0;
  for (const auto& message : prefix) {
    prefix_wire.push_back(wire_text(message));
    prefix_chars += prefix_wire.back()->size();
  }

  // The history keeps its masked form and the wire form of every message, so only the prefix
  // is written here and a build writes only what changed since the previous one.
  auto measure = [&] {
    const auto view_chars =
        history.write_call_messages(prefix, prefix_wire, config.observation_window, request);
    return list_chars(request.messages.size(), prefix_chars + view_chars);
  };
  std::uint64_t chars = measure();
  if (chars > config.soft_cap_chars && provider && bus) {
    compact(request.messages, prefix.size(), history, stop);
    chars = measure();
  }
  if (chars > config.hard_cap_chars) {
    return std::unexpected(ContextError::hard_cap_exceeded(chars, config.hard_cap_chars));
  }
  return chars;
}

void ContextBuilder::compact(std::span<const Message> messages, std::size_t prefix_len,
                             StepHistory& history, std::stop_token stop) const {
  if (!provider || !bus || prefix_len >= messages.size()) return;
  const auto tail = messages.subspan(prefix_len);
  const auto turns = group_tool_turns(tail);
  const auto tool_turns = static_cast<std::uint64_t>(
      std::count_if(turns.begin(), turns.end(), [](const Turn& t) { return t.is_tool_turn(); }));
  if (tool_turns <= config.min_tail_turns) return;

  const std::size_t end = span_end(turns, tool_turns - config.min_tail_turns);
  // The masked tail and the history stand for the same events one to one.
  const auto sequences = history.sequences();
  if (sequences.size() < end) return;
  const std::pair<std::uint64_t, std::uint64_t> range{sequences.front(), sequences[end - 1]};
  const auto span = tail.first(end);
  const auto chars_before = context_chars(span);

  llm::ChatRequest request;
  request.messages = {Message::system(std::string(kSummariserPrompt)),
                      Message::user(render_masked_transcript(span))};
  request.temperature = kSummaryTemperature;
  request.max_tokens = kSummaryMaxTokens;

  const auto correlation = util::Uuid::new_v4();
  const auto cause = history.newest_event_id();
  auto publish = [&](events::EventKind kind) {
    auto stored =
        publish_context_event(std::move(kind), *bus, history.stream_id(), correlation, cause);
    if (!stored) return false;
    history.record(std::move(*stored));
    return true;
  };
  // The summariser is a model call like any other: it goes out only once it is on record.
  if (!publish(events::LlmCallStarted{.iteration = 0,
                                      .message_count = request.messages.size(),
                                      .approx_context_chars = context_chars(request.messages)}))
    return;  // the context stays as it was; the hard cap decides
  auto reply = provider->chat(request, stop);
  if (!reply) return;  // the context stays as it was; the hard cap decides

  std::string summary;
  if (const auto* a = reply->message.get_if<Message::Assistant>(); a != nullptr && a->content) {
    summary = *a->content;
  }
  // Losing either of these only costs the next build its summary.
  (void)publish(events::LlmCallCompleted{
      .response_message = reply->message,
      .has_tool_calls = false,
      .usage = reply->usage,
      .content_preview = std::string(util::cut_at_boundary(summary, kSummaryPreviewBytes))});
  (void)publish(events::ContextCompacted{.replaces_seq_range = range,
                                         .summary = summary,
                                         .bytes_saved = static_cast<std::int64_t>(chars_before) -
                                                        static_cast<std::int64_t>(summary.size())});
}

}  // namespace velk::runtime
