#pragma once
// How an event becomes the column values of its row, and how a stored text becomes an event
// again. The one place where the store meets the event model's text forms.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "events/event.hpp"
#include "events/store/chain_hash.hpp"

namespace velk::events {

// The columns of a row that are made from the event itself, before any SQL runs.
struct EventColumns {
  std::string event_id;                       // 36 characters, lower-case, hyphenated
  std::string timestamp;                      // the offset form, ending in +00:00
  std::string_view kind_tag;                  // constant text
  std::string data;                           // the event JSON, with the caller's sequence
  std::optional<std::string> correlation_id;  // NULL when absent
  std::optional<std::string> causation_id;
  // The chain hash over `event_id` and `data`, to be finished with the previous hash.
  std::optional<ChainHashStart> hash;

  // Fails with the JSON writer's message when the event cannot be written.
  static std::expected<EventColumns, std::string> from(const Event& event);
};

// Reads one whole event from its JSON text; fails with the JSON reader's message.
std::expected<Event, std::string> event_from_text(std::string_view text);

}  // namespace velk::events
