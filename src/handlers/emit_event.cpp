/*
 * Wraps event kinds in events whose source is "engine" or "orchestrator" and which carry the
 * correlation id, then publishes them on the bus. When the store refuses an event, the helpers
 * turn the failure into a RecordError that names the event kind. record_event also hands back the
 * stored event with its sequence, and emit_event returns the bus's raw result.
 */
#include "handlers/emit_event.hpp"

#include <fmt/format.h>

namespace velk::handlers {

events::Event engine_event(const std::string& stream_id, events::EventKind kind,
                           const util::Uuid& correlation_id) {
  return events::Event::create(stream_id, std::move(kind), "engine")
      .with_correlation(correlation_id);
}

events::Event orchestrator_event(const std::string& stream_id, events::EventKind kind,
                                 const util::Uuid& correlation_id) {
  return events::Event::create(stream_id, std::move(kind), "orchestrator")
      .with_correlation(correlation_id);
}

RecordResult<std::vector<std::uint64_t>> record_all(events::EventBus& bus,
                                                    std::vector<events::Event> events,
                                                    std::string_view named_by) {
  std::string first(named_by);
  // When named_by is empty, the first event's kind names any failure. With an empty vector as
  // well, the name stays empty.
  if (first.empty() && !events.empty()) first = events.front().kind.variant_name();
  auto sequences = bus.publish_all(std::move(events));
  if (!sequences)
    return std::unexpected(RecordError{std::move(first), std::move(sequences.error())});
  return std::move(*sequences);
}

std::string RecordError::to_string() const {
  // For example, a refused denial reads "failed to record ApprovalDenied: " followed by the
  // store's error text.
  return fmt::format("failed to record {}: {}", kind, error.to_string());
}

RecordResult<void> record(events::EventBus& bus, const std::string& stream_id,
                          events::EventKind kind, const util::Uuid& correlation_id) {
  // The name is taken before the kind is moved into the event, because the kind is unreadable
  // afterwards.
  std::string name(kind.variant_name());
  auto published = bus.publish(engine_event(stream_id, std::move(kind), correlation_id));
  if (!published)
    return std::unexpected(RecordError{std::move(name), std::move(published.error())});
  return {};
}

RecordResult<events::Event> record_event(events::EventBus& bus, const std::string& stream_id,
                                         events::EventKind kind, const util::Uuid& correlation_id) {
  auto event = engine_event(stream_id, std::move(kind), correlation_id);
  // A copy is kept because the event is moved into the bus. The copy gets the sequence the store
  // assigned.
  auto stored = event;
  auto sequence = bus.publish_sequenced(std::move(event));
  if (!sequence)
    return std::unexpected(
        RecordError{std::string(stored.kind.variant_name()), std::move(sequence.error())});
  stored.sequence = *sequence;
  return stored;
}

events::StoreResult<void> emit_event(events::EventBus& bus, const std::string& stream_id,
                                     events::EventKind kind, const util::Uuid& correlation_id) {
  // No RecordError wrapping is done here; the caller gets the store error as is.
  return bus.publish(engine_event(stream_id, std::move(kind), correlation_id));
}

}  // namespace velk::handlers
