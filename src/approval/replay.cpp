#include "approval/replay.hpp"

#include <array>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "approval/approval_channel.hpp"
#include "events/kind_tag.hpp"

namespace velk::approval {

namespace {

// Whether `stamp` lies at least `timeout_ms` before `now`. Stored timestamps may lie anywhere
// in years 0 to 9999, beyond what a nanosecond count holds, so seconds and nanoseconds are
// compared apart.
bool at_least_as_old(const util::Timestamp& stamp, const util::Timestamp& now,
                     std::int64_t timeout_ms) {
  constexpr std::int64_t kNano = 1'000'000'000;
  std::int64_t seconds = now.seconds() - stamp.seconds();
  std::int64_t nanos = static_cast<std::int64_t>(now.nanos()) - stamp.nanos();
  // A leap second carries up to 2e9 nanoseconds; bring the difference into [0, 1e9).
  seconds += nanos / kNano;
  nanos %= kNano;
  if (nanos < 0) {
    nanos += kNano;
    --seconds;
  }
  const std::int64_t timeout_seconds = timeout_ms / 1000;
  const std::int64_t timeout_nanos = (timeout_ms % 1000) * 1'000'000;
  return seconds > timeout_seconds || (seconds == timeout_seconds && nanos >= timeout_nanos);
}

}  // namespace

std::expected<ApprovalReplaySummary, std::string> replay_pending_approvals(
    std::shared_ptr<events::EventBus> bus, std::chrono::duration<std::uint64_t, std::milli> timeout,
    const util::Clock& clock) {
  auto& store = *bus->store();
  std::unordered_map<std::string, events::Event> pending;
  std::vector<std::string> order;  // ids in the order they first appear
  std::unordered_set<std::string> decided;

  // Only the approval kinds are read: the store finds them through its kind index, so a
  // start-up's cost follows the approvals on record, not the length of the whole log.
  constexpr std::array<std::string_view, 3> kApprovalKinds{
      events::kind_tag_of<events::ApprovalRequested>, events::kind_tag_of<events::ApprovalGranted>,
      events::kind_tag_of<events::ApprovalDenied>};
  auto read = store.read_kinds(kApprovalKinds);
  if (!read) return std::unexpected("approval replay: tail: " + read.error().to_string());
  for (auto& event : *read) {
    if (const auto* request = event.kind.get_if<events::ApprovalRequested>()) {
      auto [slot, fresh] = pending.insert_or_assign(request->approval_id, event);
      if (fresh) order.push_back(slot->first);
    } else if (const std::string* id = decided_approval_id(event)) {
      decided.insert(*id);
    }
  }

  const auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t timeout_ms =
      timeout.count() > max_ms
          ? std::chrono::duration_cast<std::chrono::milliseconds>(kReplayFallbackTimeout).count()
          : static_cast<std::int64_t>(timeout.count());
  const util::Timestamp now = clock.now();

  ApprovalReplaySummary summary;
  for (const auto& id : order) {
    if (decided.contains(id)) continue;
    events::Event& stored = pending.at(id);
    if (at_least_as_old(stored.timestamp, now, timeout_ms)) {
      const auto request = ApprovalRequest::of(stored);
      auto denial =
          decision_event(*request, false, "orchestrator", "restart_timeout", "orchestrator");
      if (bus->publish(std::move(denial))) summary.timed_out.push_back(id);
    } else {
      bus->publish_external(std::make_shared<const events::Event>(std::move(stored)));
      summary.redelivered.push_back(id);
    }
  }
  return summary;
}

}  // namespace velk::approval
