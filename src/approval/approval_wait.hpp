#pragma once
// The step's side of an approval: raise the request on the bus and wait for its decision. Any
// channel may answer; the first `ApprovalGranted` or `ApprovalDenied` with the request's
// approval id decides, whatever its stream, source or `decided_by`.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "events/bus.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace velk::approval {

struct ApprovalAsk {
  std::string run_stream;   // where the request and the step's own denials go
  std::string channel;      // the channel name the request addresses
  std::string description;  // the verdict's reason, shown to the human
  util::Uuid correlation_id;
  std::chrono::nanoseconds timeout{std::chrono::seconds(300)};
  // The `IntentionEmitted` event of the call; set as the request's causation id so channels
  // can show the whole intention, not only the description (approval_subject.hpp).
  std::optional<util::Uuid> intention_event_id;
};

// Publishes `ApprovalRequested` (a fresh approval id, source "orchestrator", the correlation
// id) after subscribing to the correlation id, so a decision published right after cannot be
// missed, and waits for the decision. Returns true only for a grant. A request that cannot be
// published is refused at once without a denial. When `timeout` (counted from just before
// the request is published) passes on `clock` first, or
// the bus ends the subscription, publishes the denial {decided_by "orchestrator", reason
// "timeout"} on the run stream and returns false. `stop` (the step being cancelled) ends the
// wait at once with false and publishes nothing: the request stays pending for the replay.
// Blocks the calling thread; safe on several threads at once.
bool await_approval(const std::shared_ptr<events::EventBus>& bus, const ApprovalAsk& ask,
                    util::Clock& clock = util::system_clock(), std::stop_token stop = {});

// For a verdict that asks for approval when no channel is configured: publishes a request
// addressed to "<none>" and at once its denial (reason "no_approval_channel"), both on the run
// stream with source "orchestrator"; failures are dropped.
void refuse_without_channel(events::EventBus& bus, const std::string& run_stream,
                            const std::string& description, const util::Uuid& correlation_id);

}  // namespace velk::approval
