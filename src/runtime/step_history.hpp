#pragma once
// The conversation of one step of one run, kept as the step records it. The step stream is
// where the conversation is stored, but several runs may share it (connectors and webhook
// callers put many requests on one stream), and reading it whole before every model call costs
// more with every turn. So the step reads its stream once when it starts, keeping only the
// events of its own run, and from then on adds each event it records itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "events/store/event_store.hpp"
#include "llm/chat.hpp"
#include "util/uuid.hpp"

namespace velk::runtime {

// Owned by the step's thread; not safe to share between threads.
class StepHistory {
 public:
  StepHistory(std::string stream_id, util::Uuid correlation_id);

  // Reads the step stream from the store and keeps what belongs to this run: the events with
  // its correlation id and the compaction records they caused (events_of_run). Replaces what
  // was kept. Fails only when the stream cannot be read; nothing is kept then.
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

 private:
  void rebuild();

  std::string stream_id_;
  util::Uuid correlation_id_;
  std::vector<events::Event> events_;  // the kept events, in stream order
  std::vector<llm::Message> messages_;
  std::vector<std::uint64_t> sequences_;
  std::uint64_t covered_through_ = 0;  // the highest sequence inside a compacted range
};

}  // namespace velk::runtime
