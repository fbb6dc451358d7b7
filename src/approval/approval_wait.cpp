#include "approval/approval_wait.hpp"

#include <algorithm>

namespace velk::approval {

namespace {

using namespace std::chrono_literals;

// How long one receive waits in real time before the clock is looked at again; a manual clock
// cannot wake a receive by itself.
constexpr auto kSlice = 20ms;

events::Event orchestrator_event(const std::string& run_stream, events::EventKind kind,
                                 const util::Uuid& correlation_id) {
  auto event = events::Event::create(run_stream, std::move(kind), "orchestrator");
  event.correlation_id = correlation_id;
  return event;
}

util::Clock::TimePoint deadline_after(const util::Clock& clock, std::chrono::nanoseconds timeout) {
  const auto now = clock.steady_now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  // A timeout too large for the clock waits for ever rather than wrapping into the past.
  if (timeout >= util::Clock::TimePoint::max() - now) return util::Clock::TimePoint::max();
  return now + std::chrono::duration_cast<util::Clock::Duration>(timeout);
}

}  // namespace

bool await_approval(const std::shared_ptr<events::EventBus>& bus, const ApprovalAsk& ask,
                    util::Clock& clock, std::stop_token stop) {
  const std::string approval_id = util::Uuid::new_v4().to_string();
  auto decisions = bus->subscribe_correlation(ask.correlation_id);
  auto request =
      orchestrator_event(ask.run_stream,
                         events::ApprovalRequested{approval_id, ask.run_stream, ask.description,
                                                   std::nullopt, ask.channel},
                         ask.correlation_id);
  request.causation_id = ask.intention_event_id;
  // Counted from just before the request goes out, so whoever sees the request also knows the
  // wait's deadline has begun.
  const auto deadline = deadline_after(clock, ask.timeout);
  if (!bus->publish(std::move(request))) return false;

  while (!stop.stop_requested() && clock.steady_now() < deadline && !decisions.ended()) {
    const auto left = deadline - clock.steady_now();
    const auto slice = std::min<util::Clock::Duration>(left, kSlice);
    auto event = decisions.recv_until(std::chrono::steady_clock::now() + slice, stop);
    if (!event) continue;
    if (const auto* granted = (*event)->kind.get_if<events::ApprovalGranted>();
        granted != nullptr && granted->approval_id == approval_id)
      return true;
    if (const auto* denied = (*event)->kind.get_if<events::ApprovalDenied>();
        denied != nullptr && denied->approval_id == approval_id)
      return false;
  }
  if (stop.stop_requested()) return false;
  (void)bus->publish(orchestrator_event(
      ask.run_stream,
      events::ApprovalDenied{approval_id, ask.run_stream, "orchestrator", "timeout"},
      ask.correlation_id));
  return false;
}

void refuse_without_channel(events::EventBus& bus, const std::string& run_stream,
                            const std::string& description, const util::Uuid& correlation_id) {
  const std::string approval_id = util::Uuid::new_v4().to_string();
  (void)bus.publish(orchestrator_event(
      run_stream,
      events::ApprovalRequested{approval_id, run_stream, description, std::nullopt, "<none>"},
      correlation_id));
  (void)bus.publish(orchestrator_event(
      run_stream,
      events::ApprovalDenied{approval_id, run_stream, "orchestrator", "no_approval_channel"},
      correlation_id));
}

}  // namespace velk::approval
