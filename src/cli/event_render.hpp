#pragma once
// The human-readable form of one event, shared by the event listing and the run observer.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.hpp"

namespace velk::cli {

enum class EventStyle : std::uint8_t { Plain, Success, Failure, Attention, Info, Action, Muted };

struct EventRender {
  std::string label;    // short name; a few kinds embed a name from the payload
  std::string summary;  // one line; a long value is cut on a character boundary and ends in "…"
  std::string detail;   // every payload value, one "key: value" line each
  std::string_view icon;
  EventStyle style = EventStyle::Plain;
  std::uint8_t depth = 0;  // 0 run level, 1 step level, 2 inside an agent step
  bool operator==(const EventRender&) const = default;
};

// Reads the payload alone (not ids, time, sequence or source)
// (EventRender.SummariesAndDerivedValues). Pure, a render for any event; any thread. `tool`: the
// tool, as the agent lists it, that the event is about (from ToolCallNames); the lines about a
// tool call name it (EventRender.EveryLineAboutAToolCallNamesTheTool).
EventRender render_event(const events::Event& event, std::string_view tool = {});

// Follows the tool calls of a listing so that every line about a call can name the tool. The
// request and a custom tool's intention hold the name; the result holds the call's id; the
// intention of a built-in the tool runs as (a shell tool runs as execute_shell_command), its
// verdict and its approval hold neither, and are taken to be about the last call requested in
// their run (its correlation id), which is exact while the run's steps call tools one at a time.
class ToolCallNames {
 public:
  // The tool `event` is about, empty for an event about none. Call it for every event of the
  // listing, in the order they were recorded.
  std::string follow(const events::Event& event);

 private:
  std::map<std::string, std::string> by_call_;  // call id -> tool
  std::map<std::string, std::string> by_run_;   // correlation id (or stream) -> last tool
};

// ToolCallNames::follow over `events` in order: one entry per event.
std::vector<std::string> tool_names_of(std::span<const events::Event> events);

}  // namespace velk::cli
