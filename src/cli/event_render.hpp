#pragma once
// The human-readable form of one event, shared by the event listing and the run observer.

#include <cstdint>
#include <string>
#include <string_view>

#include "events/event.hpp"

namespace velk::cli {

enum class EventStyle : std::uint8_t { Plain, Success, Failure, Attention, Info, Action, Muted };

struct EventRender {
  std::string label;    // short name; a few kinds embed a name from the payload
  std::string summary;  // one line; long values are cut on a character boundary, no marker
  std::string detail;   // every payload value, one "key: value" line each
  std::string_view icon;
  EventStyle style = EventStyle::Plain;
  std::uint8_t depth = 0;  // 0 run level, 1 step level, 2 inside an agent step
  bool operator==(const EventRender&) const = default;
};

// Reads the payload alone (not ids, time, sequence or source)
// (EventRender.SummariesAndDerivedValues). Pure, a render for any event; any thread.
EventRender render_event(const events::Event& event);

}  // namespace velk::cli
