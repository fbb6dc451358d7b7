#pragma once
// The engine's own publishing: every workflow, model-call and tool-call event of a run.
//
// Two calls, and each call site picks one. `record` is for an event that announces what the run
// does next (its start, a step's start, a model call, a tool call, its intention and verdict,
// an approval decision): when the store refuses it, the caller stops before the action, so
// nothing is done that the record does not show. `emit_event` is for an event that only reports
// what has already happened; its caller says why losing it is acceptable. Both results must be
// looked at.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "events/bus.hpp"
#include "events/event_kind.hpp"
#include "util/uuid.hpp"

namespace velk::handlers {

// An event the store refused, named by its kind.
struct RecordError {
  std::string kind;  // the event kind's name, e.g. "LlmCallStarted"
  events::StoreError error;

  // "failed to record <kind>: <store error>"
  std::string to_string() const;
};

template <typename T>
using RecordResult = std::expected<T, RecordError>;

// Publishes `kind` on `stream_id` with source "engine" and the run's correlation id and waits
// for the store; the caller goes on only when it succeeded.
[[nodiscard]] RecordResult<void> record(events::EventBus& bus, const std::string& stream_id,
                                        events::EventKind kind, const util::Uuid& correlation_id);

// As record, and gives back the event as stored (with the sequence the store gave it), for a
// producer that keeps what it records: the step adds its replies and tool results to its own
// history rather than reading them back from the store.
[[nodiscard]] RecordResult<events::Event> record_event(events::EventBus& bus,
                                                       const std::string& stream_id,
                                                       events::EventKind kind,
                                                       const util::Uuid& correlation_id);

// An event of the engine (source "engine") or of the orchestrator (source "orchestrator") on
// `stream_id` with the run's correlation id, not yet recorded.
events::Event engine_event(const std::string& stream_id, events::EventKind kind,
                           const util::Uuid& correlation_id);
events::Event orchestrator_event(const std::string& stream_id, events::EventKind kind,
                                 const util::Uuid& correlation_id);

// Records `events` in one commit (EventBus::publish_all): the store holds all of them or none,
// and each is delivered once it is committed. Gives each one's sequence, in order. A refused
// commit is named by the kind `named_by` gives (its first event's when empty): nothing of it is
// on record, and the caller does nothing that it announces.
[[nodiscard]] RecordResult<std::vector<std::uint64_t>> record_all(events::EventBus& bus,
                                                                  std::vector<events::Event> events,
                                                                  std::string_view named_by = {});

// As record, for an event whose loss the caller accepts; it gives the store's answer back only
// so that the call site has to say so.
[[nodiscard]] events::StoreResult<void> emit_event(events::EventBus& bus,
                                                   const std::string& stream_id,
                                                   events::EventKind kind,
                                                   const util::Uuid& correlation_id);

}  // namespace velk::handlers
