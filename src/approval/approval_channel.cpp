/*
 * Carries out the approval channel helpers: a handle that stops a channel's tasks, reading a
 * request out of an ApprovalRequested event, building the decision event for it, and finding the
 * approval id a decision answers. The handle's stop, run by move assignment and by the destructor,
 * asks all tasks to stop, joins them, then empties the list.
 */
#include "approval/approval_channel.hpp"

#include <utility>

namespace velk::approval {

ApprovalChannelHandle::ApprovalChannelHandle(std::string name, std::vector<std::jthread> tasks)
    : name(std::move(name)), tasks(std::move(tasks)) {}

ApprovalChannelHandle& ApprovalChannelHandle::operator=(ApprovalChannelHandle&& other) noexcept {
  if (this != &other) {
    // The tasks held now are stopped and joined before the other handle's tasks take their place.
    stop();
    name = std::move(other.name);
    tasks = std::move(other.tasks);
  }
  return *this;
}

ApprovalChannelHandle::~ApprovalChannelHandle() {
  stop();
}

void ApprovalChannelHandle::stop() {
  // Every task hears the stop before the first is awaited, so they wind down together.
  for (auto& task : tasks) task.request_stop();
  // The joinable check skips threads that were never started or were already joined.
  for (auto& task : tasks)
    if (task.joinable()) task.join();
  // The emptied list makes a later stop, such as the destructor's after an explicit stop, do
  // nothing.
  tasks.clear();
}

std::optional<ApprovalRequest> ApprovalRequest::of(const events::Event& event) {
  const auto* req = event.kind.get_if<events::ApprovalRequested>();
  if (req == nullptr) return std::nullopt;
  // Correlation id, causation id and timestamp come from the event envelope; the rest comes from
  // the request payload.
  return ApprovalRequest{.approval_id = req->approval_id,
                         .stream_id = req->stream_id,
                         .description = req->description,
                         .explanation = req->explanation,
                         .channel = req->channel,
                         .correlation_id = event.correlation_id,
                         .causation_id = event.causation_id,
                         .requested_at = event.timestamp};
}

events::Event decision_event(const ApprovalRequest& request, bool granted, std::string decided_by,
                             std::optional<std::string> reason, std::string source) {
  events::EventKind kind =
      granted ? events::EventKind(events::ApprovalGranted{.approval_id = request.approval_id,
                                                          .stream_id = request.stream_id,
                                                          .decided_by = std::move(decided_by),
                                                          .reason = std::move(reason)})
              : events::EventKind(events::ApprovalDenied{.approval_id = request.approval_id,
                                                         .stream_id = request.stream_id,
                                                         .decided_by = std::move(decided_by),
                                                         .reason = std::move(reason)});
  auto event = events::Event::create(request.stream_id, std::move(kind), std::move(source));
  // Only a request that has a correlation id replaces the one the created event carries.
  if (request.correlation_id) event.correlation_id = *request.correlation_id;
  return event;
}

const std::string* decided_approval_id(const events::Event& event) {
  // The pointer refers into the event, so it is usable only while the event lives.
  if (const auto* granted = event.kind.get_if<events::ApprovalGranted>())
    return &granted->approval_id;
  if (const auto* denied = event.kind.get_if<events::ApprovalDenied>()) return &denied->approval_id;
  return nullptr;
}

}  // namespace velk::approval
