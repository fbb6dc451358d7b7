#pragma once
// A step's wait for a human decision on one tool call. The request goes out on the bus; any
// channel may answer, and the first `ApprovalGranted` or `ApprovalDenied` carrying the request's
// approval id decides. At most one party decides, and the wait acts on the decision that does:
// - the wait holds the approval open on the bus (EventBus::open_approval) from before its request
//   goes out until it ends, and a channel records its decision only while it is open
//   (EventBus::publish_decision); once the wait has ended, by a decision, its deadline or a stop,
//   a channel's decision is refused before it is written, and the channel tells its human the
//   request was withdrawn (WaitFixture.AnAnswerAfterAStoppedWaitGaveUpIsWithdrawnNotRecorded);
// - a decision a channel was recording as the wait ended is waited for and acted on
//   (WaitFixture.ADecisionBeingRecordedAsTheWaitEndsIsTheOneItActsOn);
// - the store refuses a second decision from any writer (StoreError::Cause::Decided), and the
//   wait acts on the one on record, also when its own timeout denial or a stop comes while
//   another writer's decision is being recorded
//   (WaitFixture.ADecisionRecordedAsTheTimeRunsOutOrAStopComesStands).
//
// The wait listens on the run's correlation id, whose queue holds only a few events while the
// run's other steps keep publishing. A decision is not lost to that queue
// (ToolGate.GrantLostToAFullQueueStillDecides): when the bus
// reports events it could not deliver, the wait looks for the decision in the run stream of the
// store, where every decision is appended before it is delivered.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "handlers/emit_event.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace velk::handlers {

struct ApprovalAsk {
  std::string run_stream;   // where the request and the step's own denials go
  std::string channel;      // the channel name the request addresses
  std::string description;  // the verdict's reason, shown to the human
  util::Uuid correlation_id;
  std::chrono::nanoseconds timeout{std::chrono::seconds(300)};
  // The `IntentionEmitted` event of the call; set as the request's causation id so channels
  // can show the whole intention, not only the description.
  std::optional<util::Uuid> intention_event_id;
};

// How one wait for a human ended. A stop is no answer: `Undecided` is neither a grant nor a
// denial, and the gate records no result for it (ToolGate.AStopDuringTheWaitRecordsNoDecision).
enum class ApprovalOutcome {
  Granted,    // an `ApprovalGranted` for the request
  Denied,     // an `ApprovalDenied` for it, a human's or the wait's own on its deadline
  Undecided,  // a stop came first: nothing was decided or recorded after the request
};

// Subscribes to `ask.correlation_id`, publishes `ApprovalRequested` (fresh approval id, source
// "orchestrator", causation id = `ask.intention_event_id`) on `ask.run_stream` and waits for the
// first decision carrying its id. When `ask.timeout` passes on `clock` first, or the bus goes,
// publishes the denial {decided_by "orchestrator", reason "timeout"} and returns Denied, or the
// decision recorded first (a channel's as the time ran out, or one the store refuses the denial
// for). `stop` ends the wait with the decision on record, if one was recorded first, else with
// Undecided, and publishes nothing: no channel can decide the request any more, it stays
// undecided on record, and
// the start-up of a later process leaves it so once this run's end is on record. A request or a
// denial that the store refuses is the error: the step stops there, since the decision it would
// act on is not on record.
// Blocks the calling thread; safe on several threads at once.
[[nodiscard]] RecordResult<ApprovalOutcome> await_approval(
    const std::shared_ptr<events::EventBus>& bus, const ApprovalAsk& ask,
    util::Clock& clock = util::system_clock(), std::stop_token stop = {});

// await_approval in two halves, so the request can go on record in the one commit that announces
// the call: made, the wait subscribes to `ask.correlation_id`, opens its approval on the bus,
// builds the request and starts its deadline; the caller records take_request() (with the rest
// of the announcement), then waits with the sequence the store gave it. The approval stays open
// until wait returns or the wait is destroyed. Not copyable; one thread at a time.
class ApprovalWait {
 public:
  ApprovalWait(std::shared_ptr<events::EventBus> bus, const ApprovalAsk& ask,
               util::Clock& clock = util::system_clock());
  ApprovalWait(const ApprovalWait&) = delete;
  ApprovalWait& operator=(const ApprovalWait&) = delete;

  // The `ApprovalRequested` to record; call once.
  events::Event take_request();
  // As await_approval, once the request is on record at `request_sequence` of the run stream.
  [[nodiscard]] RecordResult<ApprovalOutcome> wait(std::uint64_t request_sequence,
                                                   std::stop_token stop = {});

 private:
  std::shared_ptr<events::EventBus> bus_;
  util::Clock& clock_;
  std::string run_stream_;
  util::Uuid correlation_id_;
  std::string approval_id_;
  events::Subscription decisions_;
  events::OpenApproval open_;
  std::optional<events::Event> request_;
  util::Clock::TimePoint deadline_;
};

// The request addressed to "<none>" and at once its denial (reason "no_approval_channel"), for a
// verdict that asks for approval when no channel is configured; both on the run stream with
// source "orchestrator", not yet recorded.
std::vector<events::Event> refusal_without_channel(const std::string& run_stream,
                                                   const std::string& description,
                                                   const util::Uuid& correlation_id);

// For a verdict that asks for approval when no channel is configured: publishes a request
// addressed to "<none>" and at once its denial (reason "no_approval_channel"), both on the run
// stream with source "orchestrator". The first the store refuses is the error.
[[nodiscard]] RecordResult<void> refuse_without_channel(events::EventBus& bus,
                                                        const std::string& run_stream,
                                                        const std::string& description,
                                                        const util::Uuid& correlation_id);

}  // namespace velk::handlers
