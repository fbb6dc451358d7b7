#include "handlers/emit_event.hpp"

namespace velk::handlers {

events::StoreResult<void> emit_event(events::EventBus& bus, const std::string& stream_id,
                                     events::EventKind kind, const util::Uuid& correlation_id) {
  return bus.publish(
      events::Event::create(stream_id, std::move(kind), "engine").with_correlation(correlation_id));
}

}  // namespace velk::handlers
