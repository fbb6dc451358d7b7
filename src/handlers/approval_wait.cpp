#include "handlers/approval_wait.hpp"

#include <algorithm>
#include <optional>

namespace velk::handlers {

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
  return util::saturating_deadline(now, timeout);
}

std::optional<ApprovalOutcome> decision_of(const events::Event& event,
                                           const std::string& approval_id) {
  if (const auto* granted = event.kind.get_if<events::ApprovalGranted>();
      granted != nullptr && granted->approval_id == approval_id)
    return ApprovalOutcome::Granted;
  if (const auto* denied = event.kind.get_if<events::ApprovalDenied>();
      denied != nullptr && denied->approval_id == approval_id)
    return ApprovalOutcome::Denied;
  return std::nullopt;
}

// The first decision for `approval_id` recorded in the run stream after the request. Channels
// answer on the stream the request names, and the bus appends before it delivers, so a
// decision the queue dropped is already here.
std::optional<ApprovalOutcome> recorded_decision(events::EventStore& store,
                                                 const std::string& run_stream,
                                                 std::uint64_t request_sequence,
                                                 const std::string& approval_id) {
  auto events = store.read_stream(run_stream, request_sequence + 1);
  if (!events) return std::nullopt;
  for (const auto& event : *events)
    if (auto decision = decision_of(event, approval_id)) return decision;
  return std::nullopt;
}

}  // namespace

RecordResult<ApprovalOutcome> await_approval(const std::shared_ptr<events::EventBus>& bus,
                                             const ApprovalAsk& ask, util::Clock& clock,
                                             std::stop_token stop) {
  const std::string approval_id = util::Uuid::new_v4().to_string();
  auto decisions = bus->subscribe_correlation(ask.correlation_id);
  auto request = orchestrator_event(ask.run_stream,
                                    events::ApprovalRequested{.approval_id = approval_id,
                                                              .stream_id = ask.run_stream,
                                                              .description = ask.description,
                                                              .explanation = std::nullopt,
                                                              .channel = ask.channel},
                                    ask.correlation_id);
  request.causation_id = ask.intention_event_id;
  // Counted from just before the request goes out, so whoever sees the request also knows the
  // wait's deadline has begun.
  const auto deadline = deadline_after(clock, ask.timeout);
  const auto request_sequence = bus->publish_sequenced(std::move(request));
  if (!request_sequence)
    return std::unexpected(RecordError{"ApprovalRequested", request_sequence.error()});

  while (!stop.stop_requested() && clock.steady_now() < deadline && !decisions.ended()) {
    const auto left = deadline - clock.steady_now();
    const auto slice = std::min<util::Clock::Duration>(left, kSlice);
    auto event = decisions.recv_until(std::chrono::steady_clock::now() + slice, stop);
    if (event) {
      if (auto decision = decision_of(**event, approval_id)) return *decision;
    }
    if (decisions.take_dropped() > 0) {
      if (auto decision =
              recorded_decision(*bus->store(), ask.run_stream, *request_sequence, approval_id))
        return *decision;
    }
  }
  // Nobody answered and nobody was asked to give up: the stop decides nothing.
  if (stop.stop_requested()) return ApprovalOutcome::Undecided;
  // A decision may have been dropped in the very last slice.
  if (decisions.take_dropped() > 0) {
    if (auto decision =
            recorded_decision(*bus->store(), ask.run_stream, *request_sequence, approval_id))
      return *decision;
  }
  if (auto denied =
          bus->publish(orchestrator_event(ask.run_stream,
                                          events::ApprovalDenied{.approval_id = approval_id,
                                                                 .stream_id = ask.run_stream,
                                                                 .decided_by = "orchestrator",
                                                                 .reason = "timeout"},
                                          ask.correlation_id));
      !denied)
    return std::unexpected(RecordError{"ApprovalDenied", std::move(denied.error())});
  return ApprovalOutcome::Denied;
}

RecordResult<void> refuse_without_channel(events::EventBus& bus, const std::string& run_stream,
                                          const std::string& description,
                                          const util::Uuid& correlation_id) {
  const std::string approval_id = util::Uuid::new_v4().to_string();
  if (auto asked =
          bus.publish(orchestrator_event(run_stream,
                                         events::ApprovalRequested{.approval_id = approval_id,
                                                                   .stream_id = run_stream,
                                                                   .description = description,
                                                                   .explanation = std::nullopt,
                                                                   .channel = "<none>"},
                                         correlation_id));
      !asked)
    return std::unexpected(RecordError{"ApprovalRequested", std::move(asked.error())});
  if (auto denied =
          bus.publish(orchestrator_event(run_stream,
                                         events::ApprovalDenied{.approval_id = approval_id,
                                                                .stream_id = run_stream,
                                                                .decided_by = "orchestrator",
                                                                .reason = "no_approval_channel"},
                                         correlation_id));
      !denied)
    return std::unexpected(RecordError{"ApprovalDenied", std::move(denied.error())});
  return {};
}

}  // namespace velk::handlers
