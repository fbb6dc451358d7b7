#include "runtime/step_history.hpp"

#include <algorithm>

#include "runtime/context_window.hpp"

namespace velk::runtime {
namespace {

// Only these kinds shape a conversation (history_message and the compacted ranges); keeping the
// others would only cost memory.
bool shapes_the_conversation(const events::Event& event) {
  const auto& kind = event.kind;
  return kind.is<events::UserMessageReceived>() || kind.is<events::LlmCallCompleted>() ||
         kind.is<events::ToolCallCompleted>() || kind.is<events::ContextCompacted>();
}

}  // namespace

StepHistory::StepHistory(std::string stream_id, util::Uuid correlation_id)
    : stream_id_(std::move(stream_id)), correlation_id_(correlation_id) {}

events::StoreResult<void> StepHistory::load(events::EventStore& store) {
  auto stream = store.read_stream(stream_id_, 0);
  if (!stream) return std::unexpected(std::move(stream.error()));
  events_.clear();
  for (auto& event : events_of_run(*stream, correlation_id_)) {
    if (shapes_the_conversation(event)) events_.push_back(std::move(event));
  }
  rebuild();
  return {};
}

void StepHistory::record(events::Event event) {
  if (const auto* compacted = event.kind.get_if<events::ContextCompacted>()) {
    covered_through_ = std::max(covered_through_, compacted->replaces_seq_range.second);
    events_.push_back(std::move(event));
    rebuild();
    return;
  }
  if (!shapes_the_conversation(event)) return;
  auto message = history_message(event);
  const auto sequence = event.sequence;
  events_.push_back(std::move(event));
  // A new event lies after every compacted range, so it only extends the conversation; one
  // that does not (never recorded so) takes the whole rebuild.
  if (sequence <= covered_through_) {
    rebuild();
    return;
  }
  messages_.push_back(std::move(*message));
  sequences_.push_back(sequence);
}

std::optional<util::Uuid> StepHistory::newest_event_id() const {
  if (events_.empty()) return std::nullopt;
  return events_.back().id;
}

void StepHistory::rebuild() {
  messages_.clear();
  sequences_.clear();
  covered_through_ = 0;
  for (const auto& event : events_) {
    if (const auto* compacted = event.kind.get_if<events::ContextCompacted>())
      covered_through_ = std::max(covered_through_, compacted->replaces_seq_range.second);
  }
  for (auto& [message, sequence] : history_entries_from_events(events_)) {
    messages_.push_back(std::move(message));
    sequences_.push_back(sequence);
  }
}

}  // namespace velk::runtime
