#pragma once
// The conversation of one step of one run, kept as the step records it. The step stream is
// where the conversation is stored, but several runs may share it (connectors and webhook
// callers put many requests on one stream), and reading it whole before every model call costs
// more with every turn. So the step reads its own run's part of the stream once when it starts
// (EventStore::read_stream_of_run: the store reads those rows alone, whatever the other runs
// left on the stream; BuilderFixture.HistoryHoldsOnlyTheRunsOwnEvents), and from then on adds
// each event it records itself
// (BuilderFixture.RecordedEventsExtendTheHistoryWithoutReadingTheStore).
//
// Beside the conversation it keeps what every model call needs of it: the wire form of each
// message (written once: the request sends it and the caps count its size) and the masked form
// of the tool turns that have left the observation window. A turn leaves the window once and
// for good, so each message is written, measured and masked once, and a turn costs the same
// however long the conversation has grown.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "events/store/event_store.hpp"
#include "llm/chat.hpp"
#include "runtime/context_window.hpp"
#include "util/uuid.hpp"

namespace velk::runtime {

// Owned by the step's thread; not safe to share between threads.
class StepHistory {
 public:
  StepHistory(std::string stream_id, util::Uuid correlation_id);

  // Reads this run's part of the step stream from the store: the events with its correlation id
  // and the compaction records they caused (EventStore::read_stream_of_run). Replaces what was
  // kept. Fails when the stream cannot be read; nothing is kept then
  // (BuilderFixture.StoreFailureEndsTheLoad).
  events::StoreResult<void> load(events::EventStore& store);

  // Adds an event this run has just stored on the step stream (so it carries its sequence):
  // a model reply, a tool result, a compaction record. Kinds that carry nothing for the
  // conversation are not kept.
  void record(events::Event event);

  const std::string& stream_id() const { return stream_id_; }
  const util::Uuid& correlation_id() const { return correlation_id_; }
  // The conversation as history_entries_from_events rebuilds it from the kept events, and the
  // sequence of the event behind each message (the two lists have the same length).
  std::span<const llm::Message> messages() const { return messages_; }
  std::span<const std::uint64_t> sequences() const { return sequences_; }
  // The id of the newest event kept, which is what causes a compaction; none while empty.
  std::optional<util::Uuid> newest_event_id() const;

  // The conversation as a model call carries it: what mask_observations(messages(), window)
  // gives, as the masked part followed by the unmasked newest part (in that order they are the
  // whole list), and the sum of the messages' message_chars. The spans stay valid until the
  // next call of a non-const member.
  struct MaskedView {
    std::span<const llm::Message> masked;
    std::span<const llm::Message> rest;
    std::uint64_t chars = 0;
    std::size_t size() const { return masked.size() + rest.size(); }
  };
  MaskedView masked(std::uint64_t window);

  // Makes `out`'s messages those of a model call: `prefix`, then masked(window), and its
  // `written` their wire forms (`prefix_wire` those of `prefix`, one each). When `out` holds
  // the lists the previous call wrote, unchanged since, what changed is written (the turns
  // masked since, the new messages, a prefix message that differs) and the rest is left, so a
  // call costs what is new, not the whole conversation; any other lists (empty ones, other
  // ones) are replaced whole. Either way `out` ends as a fresh build would make it, each wire
  // form that of its message (BuilderFixture.EachBuildIntoTheSameListEqualsAFreshBuild). Gives
  // back the view's `chars`.
  std::uint64_t write_call_messages(std::span<const llm::Message> prefix,
                                    std::span<const WireText> prefix_wire, std::uint64_t window,
                                    llm::ChatRequest& out);

 private:
  void rebuild();
  void track(const llm::Message& message);  // the sizes and turns of the newest message
  void forget_masking();

  // A tool turn of messages_: [start, end).
  struct ToolTurn {
    std::size_t start = 0;
    std::size_t end = 0;
  };

  std::string stream_id_;
  util::Uuid correlation_id_;
  std::vector<events::Event> events_;  // the kept events, in stream order
  std::vector<llm::Message> messages_;
  std::vector<std::uint64_t> sequences_;
  std::uint64_t covered_through_ = 0;  // the highest sequence inside a compacted range

  std::vector<WireText> wire_;        // the wire form of each message
  std::uint64_t total_chars_ = 0;     // their sizes' sum
  std::size_t head_ = 0;              // the leading system and user messages, left unmasked
  std::vector<ToolTurn> tool_turns_;  // the tool turns after the head, oldest first

  // The masked form of messages_[0, masked_end_): the head, the single messages and the
  // masked_turns_ oldest tool turns, masked for masked_window_.
  std::optional<std::uint64_t> masked_window_;
  std::vector<llm::Message> masked_;
  std::vector<WireText> masked_wire_;  // the wire form of each of masked_
  std::size_t masked_end_ = 0;
  std::size_t masked_turns_ = 0;
  std::uint64_t masked_chars_ = 0;      // message_chars of masked_
  std::uint64_t chars_before_end_ = 0;  // message_chars of messages_[0, masked_end_)
  // Bumped whenever masked_ or messages_ change other than by growing.
  std::uint64_t generation_ = 0;

  // What the last write_call_messages left in its `out`.
  struct Written {
    std::uint64_t generation = 0;
    std::size_t prefix = 0;
    std::size_t masked_end = 0;
    std::size_t count = 0;               // history messages written after the prefix
    const llm::Message* data = nullptr;  // the lists written, to tell them from others
    const WireText* wire_data = nullptr;
  };
  std::optional<Written> written_;
};

}  // namespace velk::runtime
