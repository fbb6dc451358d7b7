#pragma once
// Settling the approval requests an earlier process left undecided. A request outlives the
// process that raised it, but the step that waited for it does not. At start-up, once every
// channel has started (so its subscription exists), replay_pending_approvals reads the log's
// approval requests and decisions (no other event), finds the requests that no
// `ApprovalGranted` or `ApprovalDenied` anywhere in the log answers, denies those at least as
// old as the timeout ("restart_timeout", by "orchestrator") and hands the younger ones once more
// to the bus's current subscribers, so the channels that just started ask their humans again. A
// re-delivered request is not appended again; its channel's decision is, so the next start-up
// counts it as decided.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "util/clock.hpp"

namespace velk::approval {

struct ApprovalReplaySummary {
  std::vector<std::string> timed_out;    // ids whose denial was published, in that order
  std::vector<std::string> redelivered;  // ids handed to the subscribers again, in that order
  bool operator==(const ApprovalReplaySummary&) const = default;
};

// What a timeout beyond the signed 64-bit range of milliseconds acts as.
inline constexpr std::chrono::seconds kReplayFallbackTimeout{300};

// Runs on the calling thread, blocking on the bus's store. Ages are measured against one
// reading of `clock`'s wall time; a request exactly as old as the timeout is denied, one with a
// timestamp in the future is re-delivered. Pending requests are taken in the order their ids
// first appear in the log; with two requests of one id, the later event is the one kept. A
// failed read ends the replay with "approval replay: tail: {}" before anything is published;
// a denial whose publication fails is listed nowhere and stays pending for a later replay.
std::expected<ApprovalReplaySummary, std::string> replay_pending_approvals(
    std::shared_ptr<events::EventBus> bus, std::chrono::duration<std::uint64_t, std::milli> timeout,
    const util::Clock& clock = util::system_clock());

}  // namespace velk::approval
