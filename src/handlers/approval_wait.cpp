#include "handlers/approval_wait.hpp"

#include "events/kind_tag.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace velk::handlers {

namespace {

using namespace std::chrono_literals;

// How long one receive waits in real time before the clock is looked at again; a manual clock
// cannot wake a receive by itself.
constexpr auto kSlice = 20ms;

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

// The decision on record for `approval_id` wherever it was stored (a channel that answered on
// another stream); read through the kind index, only when the store has refused a denial.
std::optional<ApprovalOutcome> stored_decision(events::EventStore& store,
                                               const std::string& approval_id) {
  constexpr std::array<std::string_view, 2> kDecisionKinds{
      events::kind_tag_of<events::ApprovalGranted>, events::kind_tag_of<events::ApprovalDenied>};
  auto events = store.read_kinds(kDecisionKinds);
  if (!events) return std::nullopt;
  for (const auto& event : *events)
    if (auto decision = decision_of(event, approval_id)) return decision;
  return std::nullopt;
}

}  // namespace

ApprovalWait::ApprovalWait(std::shared_ptr<events::EventBus> bus, const ApprovalAsk& ask,
                           util::Clock& clock)
    : bus_(std::move(bus)),
      clock_(clock),
      run_stream_(ask.run_stream),
      correlation_id_(ask.correlation_id),
      approval_id_(util::Uuid::new_v4().to_string()),
      // Both before the request exists, so a decision published right after it can be neither
      // missed nor refused.
      decisions_(bus_->subscribe_correlation(ask.correlation_id)),
      open_(bus_->open_approval(approval_id_)) {
  request_ = orchestrator_event(ask.run_stream,
                                events::ApprovalRequested{.approval_id = approval_id_,
                                                          .stream_id = ask.run_stream,
                                                          .description = ask.description,
                                                          .explanation = std::nullopt,
                                                          .channel = ask.channel},
                                ask.correlation_id);
  request_->causation_id = ask.intention_event_id;
  // Counted from just before the request goes out, so whoever sees the request also knows the
  // wait's deadline has begun.
  deadline_ = deadline_after(clock_, ask.timeout);
}

events::Event ApprovalWait::take_request() {
  events::Event request = std::move(*request_);
  request_.reset();
  return request;
}

RecordResult<ApprovalOutcome> ApprovalWait::wait(std::uint64_t request_sequence,
                                                 std::stop_token stop) {
  const auto received = [&]() -> std::optional<ApprovalOutcome> {
    while (!stop.stop_requested() && clock_.steady_now() < deadline_ && !decisions_.ended()) {
      const auto left = deadline_ - clock_.steady_now();
      const auto slice = std::min<util::Clock::Duration>(left, kSlice);
      auto event = decisions_.recv_until(std::chrono::steady_clock::now() + slice, stop);
      if (event) {
        if (auto decision = decision_of(**event, approval_id_)) return decision;
      }
      if (decisions_.take_dropped() > 0) {
        if (auto decision =
                recorded_decision(*bus_->store(), run_stream_, request_sequence, approval_id_))
          return decision;
      }
    }
    return std::nullopt;
  }();
  // The wait ends here, however it ends: from now on no channel of this process can record a
  // decision on the request. One that went on record first, perhaps while this looked the other
  // way, is the one that counts.
  const events::SharedEvent handed = open_.close();
  if (received) return *received;
  if (handed)
    if (auto decision = decision_of(*handed, approval_id_)) return *decision;
  // A stop decides nothing: a decision another writer of the store recorded stands, and without
  // one the request stays undecided. On the deadline, one may have been dropped in the very last
  // slice (another writer's makes the denial below refused).
  if (stop.stop_requested() || decisions_.take_dropped() > 0) {
    if (auto decision =
            recorded_decision(*bus_->store(), run_stream_, request_sequence, approval_id_))
      return *decision;
  }
  if (stop.stop_requested()) return ApprovalOutcome::Undecided;
  if (auto denied =
          bus_->publish(orchestrator_event(run_stream_,
                                           events::ApprovalDenied{.approval_id = approval_id_,
                                                                  .stream_id = run_stream_,
                                                                  .decided_by = "orchestrator",
                                                                  .reason = "timeout"},
                                           correlation_id_));
      !denied) {
    // A channel's decision was recorded first, while the time ran out: it is the one that counts.
    if (denied.error().cause() == events::StoreError::Cause::Decided) {
      if (auto decision =
              recorded_decision(*bus_->store(), run_stream_, request_sequence, approval_id_))
        return *decision;
      if (auto decision = stored_decision(*bus_->store(), approval_id_)) return *decision;
    }
    return std::unexpected(RecordError{"ApprovalDenied", std::move(denied.error())});
  }
  return ApprovalOutcome::Denied;
}

RecordResult<ApprovalOutcome> await_approval(const std::shared_ptr<events::EventBus>& bus,
                                             const ApprovalAsk& ask, util::Clock& clock,
                                             std::stop_token stop) {
  ApprovalWait wait(bus, ask, clock);
  const auto request_sequence = bus->publish_sequenced(wait.take_request());
  if (!request_sequence)
    return std::unexpected(RecordError{"ApprovalRequested", request_sequence.error()});
  return wait.wait(*request_sequence, stop);
}

std::vector<events::Event> refusal_without_channel(const std::string& run_stream,
                                                   const std::string& description,
                                                   const util::Uuid& correlation_id) {
  const std::string approval_id = util::Uuid::new_v4().to_string();
  std::vector<events::Event> events;
  events.push_back(orchestrator_event(run_stream,
                                      events::ApprovalRequested{.approval_id = approval_id,
                                                                .stream_id = run_stream,
                                                                .description = description,
                                                                .explanation = std::nullopt,
                                                                .channel = "<none>"},
                                      correlation_id));
  events.push_back(orchestrator_event(run_stream,
                                      events::ApprovalDenied{.approval_id = approval_id,
                                                             .stream_id = run_stream,
                                                             .decided_by = "orchestrator",
                                                             .reason = "no_approval_channel"},
                                      correlation_id));
  return events;
}

RecordResult<void> refuse_without_channel(events::EventBus& bus, const std::string& run_stream,
                                          const std::string& description,
                                          const util::Uuid& correlation_id) {
  for (auto& event : refusal_without_channel(run_stream, description, correlation_id)) {
    std::string name(event.kind.variant_name());
    if (auto published = bus.publish(std::move(event)); !published)
      return std::unexpected(RecordError{std::move(name), std::move(published.error())});
  }
  return {};
}

}  // namespace velk::handlers
