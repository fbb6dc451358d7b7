/*
 * Implements the pure context-window helpers. It measures messages by writing them in the chat
 * wire JSON, groups messages into tool turns, and shrinks older turns into one-line notes. It also
 * rebuilds a conversation from step-stream events, with compacted ranges swapped for their
 * summaries, and renders the transcript a summariser reads. mask_observations leaves the leading
 * system and user run alone, groups the rest with group_tool_turns, and sends the oldest tool
 * turns through mask_tool_turn, whose notes come from masked_observation and argument_preview. The
 * only state the functions share is the per-thread scratch buffer in message_chars.
 */
#include "runtime/context_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "llm/openai.hpp"
#include "jsonio/json_writer.hpp"
#include "runtime/tool_outcome.hpp"
#include "util/utf8.hpp"

namespace velk::runtime {
namespace {

using llm::Message;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::size_t kPreviewBytes = 60;
constexpr std::size_t kMaskedAssistantBytes = 200;

// Tools whose preview is the value of one known argument; every other tool shows its first
// string argument in key order.
struct PreviewKey {
  std::string_view tool;
  std::string_view key;
};
constexpr std::array<PreviewKey, 7> kPreviewKeys{{
    {"read_file", "path"},
    {"write_file", "path"},
    {"web_search", "query"},
    {"web_scrape", "url"},
    {"read_memory", "key"},
    {"write_memory", "key"},
    {"execute_shell_command", "command"},
}};

std::optional<std::string> argument_preview(std::string_view tool_name,
                                            std::string_view arguments) {
  auto args = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return std::nullopt;  // also a parse failure (discarded value)
  // Lookup is by exact tool name. A listed tool whose key is missing or not a string gets no
  // preview, and does not fall back to its first string argument; for example read_file with
  // {"path": 5, "mode": "r"} gives none.
  const auto known = std::find_if(kPreviewKeys.begin(), kPreviewKeys.end(),
                                  [&](const PreviewKey& p) { return p.tool == tool_name; });
  if (known != kPreviewKeys.end()) {
    auto it = args.find(known->key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return preview_text(it->get_ref<const std::string&>());
  }
  // nlohmann's objects keep their keys in ascending byte order.
  for (const auto& [key, value] : args.items()) {
    if (value.is_string()) return preview_text(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

// Sorted (start, summary) pairs and every compacted range of a stream.
struct CompactedRanges {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::vector<std::pair<std::uint64_t, const std::string*>> summaries;

  // Scans every range for each sequence, so the cost per event grows with the number of
  // compactions; with overlapping ranges, any match counts.
  bool covers(std::uint64_t seq) const {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return r.first <= seq && seq <= r.second; });
  }
};

// The summary pointers point into the events of `events`, so the result is only usable while that
// span's events are alive.
CompactedRanges collect_ranges(std::span<const events::Event> events) {
  CompactedRanges out;
  for (const auto& event : events) {
    if (const auto* c = event.kind.get_if<events::ContextCompacted>()) {
      out.ranges.push_back(c->replaces_seq_range);
      out.summaries.emplace_back(c->replaces_seq_range.first, &c->summary);
    }
  }
  // Equal starts keep their stream order: the first summary recorded for a start is the one
  // that stands there.
  std::stable_sort(out.summaries.begin(), out.summaries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::optional<Message> history_message(const events::Event& event) {
  if (const auto* m = event.kind.get_if<events::UserMessageReceived>()) return m->content;
  if (const auto* c = event.kind.get_if<events::LlmCallCompleted>()) {
    // A stored response is replayed whole; without one, only the content preview survives, as
    // plain assistant text.
    if (c->response_message) return *c->response_message;
    return Message::assistant(c->content_preview);
  }
  if (const auto* t = event.kind.get_if<events::ToolCallCompleted>()) {
    // The full result is preferred, and an empty result falls back to the stored preview.
    return Message::tool_result(t->call_id, t->result.empty() ? t->result_preview : t->result);
  }
  return std::nullopt;
}

std::uint64_t message_chars(const Message& message) {
  // Written into a buffer that is reused, so measuring a long history costs no more memory
  // than writing its largest message.
  thread_local std::string scratch;
  scratch.clear();
  jsonio::JsonWriter writer(scratch);
  llm::write_chat_message(writer, message);
  const std::uint64_t size = scratch.size();
  // A buffer grown past 1 MiB is released after measuring, so one huge message does not keep that
  // capacity held by the thread.
  if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);
  return size;
}

WireText wire_text(const Message& message) {
  auto text = std::make_shared<std::string>();
  jsonio::JsonWriter writer(*text);
  llm::write_chat_message(writer, message);
  return text;
}

std::uint64_t list_chars(std::size_t count, std::uint64_t sum) {
  // Example: three messages summing 100 bytes give 100 + 1 + 3 = 104, that is two brackets and two
  // commas; an empty list is "[]", 2 bytes.
  return sum + (count == 0 ? 2 : 1 + count);  // brackets and commas
}

std::uint64_t context_chars(std::span<const Message> messages) {
  std::uint64_t sum = 0;
  for (const auto& message : messages) sum += message_chars(message);
  return list_chars(messages.size(), sum);
}

bool is_head_message(const Message& m) {
  return m.is<Message::System>() || m.is<Message::User>() || m.is<Message::UserMultimodal>();
}

void mask_tool_turn(std::span<const Message> turn, std::vector<Message>& out) {
  // Requires the front message to be an Assistant and every later one a ToolResult, as
  // group_tool_turns builds them; std::get throws bad_variant_access otherwise.
  const auto& assistant = std::get<Message::Assistant>(turn.front().value);
  Message::Assistant kept = assistant;
  // Content longer than 200 bytes is cut at a character boundary at or below 200 bytes, and then
  // gets the ellipsis.
  if (kept.content && kept.content->size() > kMaskedAssistantBytes) {
    std::string cut(util::cut_at_boundary(*kept.content, kMaskedAssistantBytes));
    cut += kEllipsis;
    kept.content = std::move(cut);
  }
  // A later call with the same id wins.
  std::unordered_map<std::string_view, const llm::ToolCallInfo*> calls;
  for (const auto& call : assistant.tool_calls) calls[call.id] = &call;
  out.push_back(Message{std::move(kept)});

  for (const auto& message : turn.subspan(1)) {
    const auto& result = std::get<Message::ToolResult>(message.value);
    auto it = calls.find(result.tool_call_id);
    const bool known = it != calls.end();
    // A result whose id matches no call is labelled "unknown" with "{}" arguments, which yields a
    // note without a preview.
    out.push_back(Message::tool_result(
        result.tool_call_id,
        masked_observation(known ? std::string_view(it->second->name) : "unknown",
                           known ? std::string_view(it->second->arguments) : "{}",
                           result.content)));
  }
}

std::vector<Turn> group_tool_turns(std::span<const Message> messages) {
  std::vector<Turn> turns;
  std::size_t i = 0;
  while (i < messages.size()) {
    // An Assistant message with no tool calls still opens a tool turn, so it counts toward the
    // window. Example: [A, T, T, U, A] gives ToolTurn(0,3), Single(3), ToolTurn(4,5).
    if (messages[i].is<Message::Assistant>()) {
      std::size_t end = i + 1;
      while (end < messages.size() && messages[end].is<Message::ToolResult>()) ++end;
      turns.push_back(Turn::tool_turn(i, end));
      i = end;
    } else {
      turns.push_back(Turn::single(i));
      ++i;
    }
  }
  return turns;
}

std::vector<Message> mask_observations(std::span<const Message> messages, std::uint64_t window) {
  std::size_t head = 0;
  while (head < messages.size() && is_head_message(messages[head])) ++head;
  std::vector<Message> out(messages.begin(), messages.begin() + head);
  if (head == messages.size()) return out;

  const auto rest = messages.subspan(head);
  const auto turns = group_tool_turns(rest);
  const auto tool_turns = static_cast<std::uint64_t>(
      std::count_if(turns.begin(), turns.end(), [](const Turn& t) { return t.is_tool_turn(); }));
  // When nothing needs masking, the whole input is returned unchanged. Example: window 10 with 12
  // tool turns masks the oldest 2.
  if (tool_turns <= window) return {messages.begin(), messages.end()};

  out.reserve(messages.size());
  std::uint64_t to_mask = tool_turns - window;
  for (const auto& turn : turns) {
    // Turn indices are relative to `rest`, not to `messages`, because grouping ran after the head
    // was skipped.
    const auto span = rest.subspan(turn.start, turn.end - turn.start);
    if (turn.is_tool_turn() && to_mask > 0) {
      --to_mask;
      mask_tool_turn(span, out);
    } else {
      out.insert(out.end(), span.begin(), span.end());
    }
  }
  return out;
}

std::string masked_observation(std::string_view tool_name, std::string_view arguments,
                               std::string_view result) {
  // The outcome is judged from the result text alone, and the size reported is the full result's
  // byte count, not the preview's.
  const std::string_view outcome = reads_as_error(result) ? "error" : "ok";
  if (auto preview = argument_preview(tool_name, arguments)) {
    return fmt::format("[masked: {}(\"{}\") \xE2\x86\x92 {}, {} chars]", tool_name, *preview,
                       outcome, result.size());
  }
  return fmt::format("[masked: {} \xE2\x86\x92 {}, {} chars]", tool_name, outcome, result.size());
}

std::string preview_text(std::string_view text) {
  // Example: a 100-byte ASCII text becomes its first 59 bytes plus the ellipsis; a multibyte
  // character at the cut can make it shorter.
  if (text.size() <= kPreviewBytes) return std::string(text);
  std::string out(util::cut_at_boundary(text, kPreviewBytes - 1));
  out += kEllipsis;
  return out;
}

std::vector<HistoryEntry> history_entries_from_events(std::span<const events::Event> events) {
  const auto compacted = collect_ranges(events);
  std::vector<HistoryEntry> out;
  out.reserve(events.size());
  std::size_t cursor = 0;
  for (const auto& event : events) {
    // Covered events are dropped. The event whose sequence equals the next sorted summary start is
    // replaced by that summary. This relies on events arriving in ascending sequence, since
    // `cursor` only moves forward.
    if (compacted.covers(event.sequence)) {
      if (cursor < compacted.summaries.size() &&
          compacted.summaries[cursor].first == event.sequence) {
        out.emplace_back(Message::system(fmt::format("[compacted history]\n{}",
                                                     *compacted.summaries[cursor].second)),
                         event.sequence);
        ++cursor;
      }
      continue;
    }
    if (auto message = history_message(event))
      out.emplace_back(std::move(*message), event.sequence);
  }
  return out;
}

std::vector<Message> history_from_events(std::span<const events::Event> events) {
  auto entries = history_entries_from_events(events);
  std::vector<Message> out;
  out.reserve(entries.size());
  // The sequences are dropped, and the messages come back in the same order.
  for (auto& entry : entries) out.push_back(std::move(entry.first));
  return out;
}

std::string render_masked_transcript(std::span<const Message> messages) {
  std::string out;
  for (const auto& message : messages) {
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, Message::System>) {
            out += m.content;
            out += '\n';
          } else if constexpr (std::is_same_v<T, Message::User>) {
            out += "User: ";
            out += m.content;
            out += '\n';
          } else if constexpr (std::is_same_v<T, Message::Assistant>) {
            // Only assistant content text is rendered; tool calls are left out, and each call
            // shows up only through its tool result's content.
            if (!m.content) return;
            out += "Assistant: ";
            out += *m.content;
            out += '\n';
          } else if constexpr (std::is_same_v<T, Message::ToolResult>) {
            out += "Tool result: ";
            out += m.content;
            out += '\n';
          }
        },
        message.value);
  }
  return out;
}

}  // namespace velk::runtime
