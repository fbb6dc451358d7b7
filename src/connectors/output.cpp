#include "connectors/output.hpp"

#include <cstdio>

#include "connectors/context.hpp"

namespace velk::connectors {

namespace {

bool is_outbound(std::string_view tag) {
  return tag == "outbound_dispatched" || tag == "outbound_failed";
}

events::Event outbound_event(events::EventKind kind, const std::string& instance,
                             const events::Event& handled) {
  auto event = events::Event::create(handled.stream_id, std::move(kind), instance);
  if (handled.correlation_id) event.with_correlation(*handled.correlation_id);
  return event;
}

}  // namespace

KindSelection KindSelection::from_on(const std::vector<std::string>& on) {
  KindSelection s;
  for (const auto& entry : on) s.tags.insert(normalize_kind_name(entry));
  return s;
}

bool KindSelection::selects(const events::Event& event, std::string_view instance) const {
  const std::string_view tag = event.kind_tag();
  if (is_outbound(tag) && (tags.empty() || event.source == instance)) return false;
  return tags.empty() || tags.contains(tag);
}

void run_output_loop(events::Subscription& subscription, std::stop_token stop,
                     const KindSelection& selection, const std::string& instance,
                     util::Clock& clock, const std::function<void(const events::Event&)>& handle) {
  std::uint64_t unreported = 0;
  std::optional<util::Clock::TimePoint> last_report;
  auto report_drops = [&] {
    unreported += subscription.take_dropped();
    if (unreported == 0) return;
    const auto now = clock.steady_now();
    if (last_report && now - *last_report < std::chrono::seconds(1)) return;
    last_report = now;
    std::fprintf(stderr, "warning: output '%s' dropped %llu events: its queue was full\n",
                 instance.c_str(), static_cast<unsigned long long>(unreported));
    unreported = 0;
  };
  while (!stop.stop_requested()) {
    auto event = subscription.recv(stop);
    report_drops();
    if (!event) return;  // stopped, or the bus is gone
    if (!selection.selects(**event, instance)) continue;
    handle(**event);
  }
}

void publish_outbound_dispatched(events::EventBus& bus, const std::string& instance,
                                 std::string_view sink_type, std::uint16_t status,
                                 const events::Event& handled) {
  (void)bus.publish(
      outbound_event(events::OutboundDispatched{.sink = instance,
                                                .sink_type = std::string(sink_type),
                                                .status = status,
                                                .triggered_by = std::string(handled.kind_tag())},
                     instance, handled));
}

void publish_outbound_failed(events::EventBus& bus, const std::string& instance,
                             std::string_view sink_type, std::string reason,
                             const events::Event& handled) {
  (void)bus.publish(
      outbound_event(events::OutboundFailed{.sink = instance,
                                            .sink_type = std::string(sink_type),
                                            .reason = std::move(reason),
                                            .triggered_by = std::string(handled.kind_tag())},
                     instance, handled));
}

std::string with_line_end(std::string text, bool newline) {
  if (newline && (text.empty() || text.back() != '\n')) text += '\n';
  return text;
}

}  // namespace velk::connectors
