#pragma once
// The engine's own publishing: every workflow, model-call and tool-call event of a run.

#include <string>

#include "events/bus.hpp"
#include "events/event_kind.hpp"
#include "util/uuid.hpp"

namespace velk::handlers {

// Publishes `kind` on `stream_id` with source "engine" and the run's correlation id and waits
// for the store. Returns the store's answer; callers for whom the event is only a record drop
// it, callers whose later work reads the event back (the step's model replies and tool results)
// fail on it.
events::StoreResult<void> emit_event(events::EventBus& bus, const std::string& stream_id,
                                     events::EventKind kind, const util::Uuid& correlation_id);

// As emit_event, and gives back the event as stored (with the sequence the store gave it), for
// a producer that keeps what it records: the step adds its replies and tool results to its own
// history rather than reading them back from the store.
events::StoreResult<events::Event> record_event(events::EventBus& bus, const std::string& stream_id,
                                                events::EventKind kind,
                                                const util::Uuid& correlation_id);

}  // namespace velk::handlers
