#include "handlers/emit_event.hpp"

namespace velk::handlers {

events::StoreResult<void> emit_event(events::EventBus& bus, const std::string& stream_id,
                                     events::EventKind kind, const util::Uuid& correlation_id) {
  return bus.publish(
      events::Event::create(stream_id, std::move(kind), "engine").with_correlation(correlation_id));
}

events::StoreResult<events::Event> record_event(events::EventBus& bus, const std::string& stream_id,
                                                events::EventKind kind,
                                                const util::Uuid& correlation_id) {
  auto event =
      events::Event::create(stream_id, std::move(kind), "engine").with_correlation(correlation_id);
  auto stored = event;
  auto sequence = bus.publish_sequenced(std::move(event));
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  stored.sequence = *sequence;
  return stored;
}

}  // namespace velk::handlers
