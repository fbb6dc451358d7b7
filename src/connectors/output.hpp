#pragma once
// What the three outputs share: which events an output handles, the loop that takes them one at
// a time from its bus subscription, and the report of a delivery.
//
// Selection: with an empty `on` every kind except the outbound reports (outbound_dispatched,
// outbound_failed), which would otherwise feed outputs on each other's reports without end;
// otherwise exactly the kinds named. An output never handles a report it published itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector.hpp"

namespace velk::connectors {

struct KindSelection {
  std::set<std::string, std::less<>> tags;  // normalised; empty selects every kind

  // Normalises every entry of `on` (context.hpp: normalize_kind_name).
  static KindSelection from_on(const std::vector<std::string>& on);
  bool selects(const events::Event& event, std::string_view instance) const;
};

// Takes events from `subscription` until `stop` is requested or the bus is gone, calling
// `handle` for each selected one and finishing it before the next is taken. Events the bus had
// to drop because the queue was full are reported on standard error with their number, at most
// once a second.
void run_output_loop(events::Subscription& subscription, std::stop_token stop,
                     const KindSelection& selection, const std::string& instance,
                     util::Clock& clock, const std::function<void(const events::Event&)>& handle);

// Publishes OutboundDispatched {sink = instance, sink_type, status, triggered_by} on `stream`
// with `source` = instance and the handled event's correlation id; a failed publish is dropped.
void publish_outbound_dispatched(events::EventBus& bus, const std::string& instance,
                                 std::string_view sink_type, std::uint16_t status,
                                 const events::Event& handled);
// The same for OutboundFailed with its `reason`.
void publish_outbound_failed(events::EventBus& bus, const std::string& instance,
                             std::string_view sink_type, std::string reason,
                             const events::Event& handled);

// A rendered text with a line feed added when `newline` is set and it does not end in one.
std::string with_line_end(std::string text, bool newline);

}  // namespace velk::connectors
