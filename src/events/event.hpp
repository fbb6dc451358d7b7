#pragma once

// The immutable record of something that happened.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "events/event_kind.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velk::events {

struct Event {
  util::Uuid id;
  std::string stream_id;
  // Position in its stream: 0 until the store appends the event, then 1, 2, ... without gaps.
  std::uint64_t sequence = 0;
  util::Timestamp timestamp;
  EventKind kind;
  std::optional<util::Uuid> correlation_id;
  std::optional<util::Uuid> causation_id;
  std::string source;

  // A new event: a fresh version 4 id, the current UTC time, sequence 0, no correlation or
  // causation id. Takes the three values over. Safe on any thread; cannot fail.
  static Event create(std::string stream_id, EventKind kind, std::string source);

  // Set (or replace) the optional ids; chainable on a new event:
  //   auto event = Event::create(stream, kind, "engine").with_correlation(run_id);
  Event& with_correlation(const util::Uuid& id) & {
    correlation_id = id;
    return *this;
  }
  Event&& with_correlation(const util::Uuid& id) && {
    correlation_id = id;
    return std::move(*this);
  }
  Event& with_causation(const util::Uuid& id) & {
    causation_id = id;
    return *this;
  }
  Event&& with_causation(const util::Uuid& id) && {
    causation_id = id;
    return std::move(*this);
  }

  // The snake_case tag of the payload; a constant text.
  std::string_view kind_tag() const { return kind.kind_tag(); }

  // Appends the event's compact JSON text: the eight members in declaration order, the
  // timestamp ending in "Z", absent ids as null. Never fails (invalid UTF-8 becomes U+FFFD).
  void serialize(std::string& out) const;
  std::string to_json() const;

  // Reads an event from its reader's position (object or eight-element array form).
  static jsonio::JsonResult<Event> deserialize(jsonio::JsonReader& reader);
  // Reads a whole text holding one event; only whitespace may surround it. The error text is
  // the reader's message followed by " at line L column C".
  static std::expected<Event, std::string> deserialize(std::string_view text);

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace velk::events
