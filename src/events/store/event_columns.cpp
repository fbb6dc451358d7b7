/*
 * Turns an event into the column values of its store row, and turns stored JSON text back into an
 * event. The chain hash is started here from the event id and the serialized data; whoever stores
 * the row finishes it with the previous hash.
 */
#include "events/store/event_columns.hpp"

namespace velk::events {

std::expected<EventColumns, std::string> EventColumns::from(const Event& event) {
  EventColumns columns;
  columns.event_id = event.id.to_string();
  columns.timestamp = event.timestamp.to_rfc3339_offset();
  columns.kind_tag = event.kind_tag();
  columns.data.reserve(128);
  event.serialize(columns.data);
  if (event.correlation_id) columns.correlation_id = event.correlation_id->to_string();
  if (event.causation_id) columns.causation_id = event.causation_id->to_string();
  // This must come after serialize, because the hash covers the finished `data` text.
  columns.hash.emplace(columns.event_id, columns.data);
  return columns;
}

std::expected<Event, std::string> event_from_text(std::string_view text) {
  return Event::deserialize(text);
}

}  // namespace velk::events
