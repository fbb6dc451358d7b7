#pragma once
// The pure parts of a step's context window: the size measure, the history rebuilt from a step
// stream's events, the grouping of messages into tool turns, observation masking and the
// transcript a compaction summarises. Every function here is pure and may run on any thread.
//
// Sizes are byte counts of UTF-8 text; every cut moves back to the nearest character boundary at
// or below its limit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.hpp"
#include "events/store/event_store.hpp"
#include "llm/chat.hpp"

namespace velk::runtime {

// One entry of the grouping of a message list. A ToolTurn is an Assistant message at `start`
// and the ToolResult messages that directly follow it (`end` exclusive); a Single is any other
// message, at `start` (its `end` is start + 1).
struct Turn {
  enum class Kind { ToolTurn, Single };

  Kind kind = Kind::Single;
  std::size_t start = 0;
  std::size_t end = 0;

  static Turn tool_turn(std::size_t start, std::size_t end) { return {Kind::ToolTurn, start, end}; }
  static Turn single(std::size_t index) { return {Kind::Single, index, index + 1}; }
  bool is_tool_turn() const { return kind == Kind::ToolTurn; }

  friend bool operator==(const Turn&, const Turn&) = default;
};

// A rebuilt history message and the sequence of the event it stands for.
using HistoryEntry = std::pair<llm::Message, std::uint64_t>;

// The size of a message list as a request carries it: the bytes of the list written as the JSON
// array of the OpenAI-compatible wire form, with every text escaped, the roles and the framing,
// tool-call ids, names and arguments, and the ids of tool results. Images count 0, as neither
// client sends them. So the caps bound what is sent, not only the texts in it.
std::uint64_t context_chars(std::span<const llm::Message> messages);
// The bytes of one message of that array, without the comma between messages: a list's
// context_chars is its brackets and commas plus the sum of its messages' sizes.
std::uint64_t message_chars(const llm::Message& message);
// A message in that wire form, written once and shared: what a request that is sent again and
// again carries for the message (llm::ChatRequest::written). Its size is the message_chars.
using WireText = std::shared_ptr<const std::string>;
WireText wire_text(const llm::Message& message);
// The context_chars of a list of `count` messages whose message_chars add up to `sum`.
std::uint64_t list_chars(std::size_t count, std::uint64_t sum);

// True for the messages a history's leading run is made of (system and user messages, also
// multimodal ones): masking leaves that run as it is
// (MaskObservations.HeadAndSingleMessagesAreNeverTouched).
bool is_head_message(const llm::Message& message);

// Tool turns and single messages in message order. An Assistant message (with or without tool
// calls) opens a tool turn that takes every directly following ToolResult.
std::vector<Turn> group_tool_turns(std::span<const llm::Message> messages);

// A copy of `messages` in which every tool turn older than the newest `window` keeps its
// assistant message (content cut to 200 bytes and "…") and has each tool result replaced by one
// note naming the tool, the outcome and the result's size. The leading run of system and user
// messages is left as it is (MaskObservations.HeadAndSingleMessagesAreNeverTouched). The list
// keeps its length.
std::vector<llm::Message> mask_observations(std::span<const llm::Message> messages,
                                            std::uint64_t window);

// Appends the masked form of one tool turn (an Assistant message and the ToolResult messages
// that directly follow it) to `out`, as mask_observations masks each turn it masks.
void mask_tool_turn(std::span<const llm::Message> turn, std::vector<llm::Message>& out);

// The masked note of one tool result: "[masked: name("preview") → outcome, N chars]", without
// the parenthesised part when the arguments give no preview.
std::string masked_observation(std::string_view tool_name, std::string_view arguments,
                               std::string_view result);

// A text of at most 60 bytes whole; a longer one cut to at most 59 bytes followed by "…".
std::string preview_text(std::string_view text);

// The message an event stands for in a history: a user message, a model reply or a tool result;
// none for every other kind (a compaction record acts on the history as a whole).
std::optional<llm::Message> history_message(const events::Event& event);

// The events of one run among those of a stream that several runs may share; the store's
// reads of one run take the same (EventStore::read_stream_of_run).
using events::events_of_run;

// The conversation of one step stream, in stream order: model replies, tool results and user
// messages, with every compacted range replaced by its summary at the range's first sequence.
// Events that carry nothing for the conversation are skipped.
std::vector<HistoryEntry> history_entries_from_events(std::span<const events::Event> events);
std::vector<llm::Message> history_from_events(std::span<const events::Event> events);

// The transcript a compaction sends to the summariser: one line per message with a role prefix
// (system text bare, "User: ", "Assistant: ", "Tool result: "); assistant messages without
// content and multimodal user turns add nothing.
std::string render_masked_transcript(std::span<const llm::Message> messages);

}  // namespace velk::runtime
