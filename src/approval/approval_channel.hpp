#pragma once
// Approval channels: the side of an approval that asks a human. A step that needs consent
// publishes an `ApprovalRequested` event naming a channel and waits on its correlation id for
// an `ApprovalGranted` or `ApprovalDenied` with the same approval id. A started channel
// subscribes to the bus, takes the requests whose `channel` is exactly its name
// (ConsoleFixture.RequestsForOtherNamesAndDecisionsForUnknownIdsChangeNothing), asks its human
// and publishes the decision. Steps and channels do not call each other; they meet on the bus
// alone.
//
// The decision contract of the channels, which decision_event builds
// (ConsoleFixture.TheDecisionKeepsTheContract,
// TelegramCallback.APressPublishesTheDecisionByTheContract):
// - `approval_id` and `stream_id` are the request's;
// - `decided_by` begins with the kind of channel ("terminal:<name>", "telegram:<user>");
// - the event goes on the stream the request's `stream_id` field names (not the stream the
//   request was stored on), with source "approval_channel" and the request's correlation id;
// - it goes out through EventBus::publish_decision, so it is stored before anyone receives it,
//   and only while the step that asked still waits for it: a decision on a request no step of
//   this process waits for any more is refused before it is written (Cause::Withdrawn), and the
//   channel tells its human the request was withdrawn.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/yaml.hpp"
#include "events/bus.hpp"
#include "events/event.hpp"
#include "plugin/plugin_registry.hpp"
#include "util/uuid.hpp"

namespace velk::approval {

// What a started channel hands back: its name and the long-lived tasks it started, in the order
// it started them (TelegramCallback.AStartedChannelListsItsServerThenItsSender). Each task must end
// promptly once its stop token is requested (a task that blocks elsewhere registers a
// std::stop_callback that wakes it). Move-only; destroying a handle that was not stopped stops it.
struct ApprovalChannelHandle {
  std::string name;
  std::vector<std::jthread> tasks;

  ApprovalChannelHandle() = default;
  ApprovalChannelHandle(std::string name, std::vector<std::jthread> tasks);
  ApprovalChannelHandle(ApprovalChannelHandle&&) noexcept = default;
  ApprovalChannelHandle& operator=(ApprovalChannelHandle&&) noexcept;
  ~ApprovalChannelHandle();

  // Asks each task to stop, in list order, and then waits for each, in list order. A task that
  // already ended is just joined. Afterwards the handle holds no task; a second stop does
  // nothing (ConsoleFixture.AHandleWhoseTasksEndedStopsAtOnceAndTwice).
  void stop();
};

// The interface of approval channels. A channel object is built by its factory (or directly),
// started once, and may be dropped after start: the started tasks own copies of what they need
// and do not refer back to it. name and start may be called from any thread.
class ApprovalChannel {
 public:
  ApprovalChannel() = default;
  ApprovalChannel(const ApprovalChannel&) = delete;
  ApprovalChannel& operator=(const ApprovalChannel&) = delete;
  virtual ~ApprovalChannel() = default;

  // The name requests must carry in their `channel` field to be answered here.
  virtual std::string_view name() const = 0;
  // Subscribes to `bus` and starts the channel's tasks. When it returns, the subscription
  // exists, so an event published from then on reaches the channel. A failure leaves nothing
  // running (TelegramChannelStart.RefusesBadEntriesAndLeavesNothingRunning) and gives a text for
  // "approval channel '{}' failed to start: {}".
  virtual std::expected<ApprovalChannelHandle, std::string> start(
      std::shared_ptr<events::EventBus> bus) = 0;
};

using ApprovalChannelFactory = plugin::PluginFactory<ApprovalChannel>;
using ApprovalChannelRegistry = plugin::PluginRegistry<ApprovalChannel>;

// What a channel keeps of a request it takes; the request event itself is not looked at again.
struct ApprovalRequest {
  std::string approval_id;
  std::string stream_id;  // the request's `stream_id` field: where the decision goes
  std::string description;
  std::optional<std::string> explanation;
  std::string channel;
  std::optional<util::Uuid> correlation_id;
  // The event the request was raised for (the `IntentionEmitted` of the call), when the
  // requester linked it.
  std::optional<util::Uuid> causation_id;
  util::Timestamp requested_at;  // the request event's timestamp

  // The request an event carries, or nullopt for any other kind of event.
  static std::optional<ApprovalRequest> of(const events::Event& event);
};

// The decision on `request`: granted or denied, by `decided_by`, with an optional reason,
// published with `source` ("approval_channel" for channels).
events::Event decision_event(const ApprovalRequest& request, bool granted, std::string decided_by,
                             std::optional<std::string> reason = std::nullopt,
                             std::string source = "approval_channel");

// The approval id of an `ApprovalGranted` or `ApprovalDenied` event; nullptr for other kinds.
const std::string* decided_approval_id(const events::Event& event);

}  // namespace velk::approval
