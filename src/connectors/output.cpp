#include "connectors/output.hpp"

#include <fmt/format.h>

#include "connectors/context.hpp"
#include "util/terminal_text.hpp"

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

void FailureWarnings::note(const events::Event& handled, std::string_view reason) {
  if (silenced_ || seen_.contains(reason)) return;
  if (seen_.size() >= kMaxReasons) {
    silenced_ = true;
    std::fprintf(err_, "warning: output '%s': further new failure reasons are not shown\n",
                 util::terminal_line(instance_).c_str());
    return;
  }
  seen_.emplace(reason);
  // Reasons carry outside text (a server's status line, a path): shown escaped.
  std::fprintf(err_, "warning: output '%s' could not deliver a %s event: %s\n",
               util::terminal_line(instance_).c_str(), std::string(handled.kind_tag()).c_str(),
               util::terminal_line(reason).c_str());
  std::fflush(err_);
}

void OutputReporter::dispatched(std::uint16_t status, const events::Event& handled) {
  (void)bus_->publish(
      outbound_event(events::OutboundDispatched{.sink = instance_,
                                                .sink_type = sink_type_,
                                                .status = status,
                                                .triggered_by = std::string(handled.kind_tag())},
                     instance_, handled));
}

void OutputReporter::failed(std::string reason, const events::Event& handled) {
  warnings_.note(handled, reason);
  (void)bus_->publish(
      outbound_event(events::OutboundFailed{.sink = instance_,
                                            .sink_type = sink_type_,
                                            .reason = std::move(reason),
                                            .triggered_by = std::string(handled.kind_tag())},
                     instance_, handled));
}

OutputQueue::OutputQueue(events::EventBus& bus, KindSelection selection, std::string instance,
                         std::size_t capacity)
    : state_(std::make_shared<State>(capacity)),
      subscription_(
          bus.subscribe_matching([state = state_, selection = std::move(selection),
                                  instance = std::move(instance)](const events::Event& event) {
            if (!selection.selects(event, instance)) return false;
            if (state->waiting.fetch_add(1) >= state->capacity) {
              std::lock_guard lock(state->mutex);
              state->overflow.insert(event.id);
            }
            return true;
          })) {}

OutputQueue::Taken OutputQueue::mark(events::SharedEvent event) {
  state_->waiting.fetch_sub(1);
  bool overflow = false;
  {
    std::lock_guard lock(state_->mutex);
    overflow = !state_->overflow.empty() && state_->overflow.erase(event->id) > 0;
  }
  return Taken{.event = std::move(event), .overflow = overflow};
}

std::optional<OutputQueue::Taken> OutputQueue::take(std::stop_token stop) {
  auto event = subscription_.recv(stop);
  if (!event) return std::nullopt;
  return mark(std::move(*event));
}

std::optional<OutputQueue::Taken> OutputQueue::try_take() {
  auto event = subscription_.try_recv();
  if (!event) return std::nullopt;
  return mark(std::move(*event));
}

std::string queue_full_reason(std::size_t capacity) {
  return fmt::format("queue full: {} events were waiting for this output", capacity);
}

void run_output_loop(OutputQueue& queue, std::stop_token stop, const OutputHandlers& handlers) {
  const std::string full = queue_full_reason(queue.capacity());
  while (!stop.stop_requested()) {
    auto taken = queue.take(stop);
    if (!taken) break;  // stopped, or the bus is gone
    if (taken->overflow)
      handlers.fail(*taken->event, full);
    else
      handlers.deliver(*taken->event);
  }
  while (auto taken = queue.try_take()) {
    if (taken->overflow)
      handlers.fail(*taken->event, full);
    else
      handlers.at_stop(*taken->event);
  }
}

std::string with_line_end(std::string text, bool newline) {
  if (newline && (text.empty() || text.back() != '\n')) text += '\n';
  return text;
}

}  // namespace velk::connectors
