#pragma once
// A step's wait for a human decision on one tool call. The request goes out on the bus; any
// channel may answer, and the first `ApprovalGranted` or `ApprovalDenied` carrying the request's
// approval id decides.
//
// The wait listens on the run's correlation id, whose queue holds only a few events while the
// run's other steps keep publishing. A decision is never lost to that queue: when the bus
// reports events it could not deliver, the wait looks for the decision in the run stream of the
// store, where every decision is appended before it is delivered.

#include <stop_token>

#include "approval/approval_wait.hpp"
#include "events/bus.hpp"
#include "util/clock.hpp"

namespace velk::handlers {

// Subscribes to `ask.correlation_id`, publishes `ApprovalRequested` (fresh approval id, source
// "orchestrator", causation id = `ask.intention_event_id`) on `ask.run_stream` and waits. True
// only for a grant. A request that cannot be published refuses at once, with no denial. When
// `ask.timeout` passes on `clock` first, or the bus goes, publishes the denial {decided_by
// "orchestrator", reason "timeout"} and returns false. `stop` ends the wait with false and
// publishes nothing (the request stays pending for the replay of a later process).
// Blocks the calling thread; safe on several threads at once.
bool await_approval(const std::shared_ptr<events::EventBus>& bus, const approval::ApprovalAsk& ask,
                    util::Clock& clock = util::system_clock(), std::stop_token stop = {});

}  // namespace velk::handlers
