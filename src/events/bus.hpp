#pragma once
// The in-process event bus: publish persists an event first and then hands it, as one shared
// read-only object, to every subscriber whose filter matches.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "events/event.hpp"
#include "events/store/event_store.hpp"
#include "util/mutex.hpp"

namespace velk::events {

using SharedEvent = std::shared_ptr<const Event>;

namespace detail {
struct SubscriptionQueue;
struct OpenApprovals;
}  // namespace detail

// The receiving end of one subscription: a bounded queue that the bus fills without waiting.
// Events come out in the order the bus put them in. A subscription may be used by one thread at
// a time for receiving; it may outlive the bus (it then yields what is left, then its end).
// Dropping it closes the queue: later deliveries to it fail silently.
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<detail::SubscriptionQueue> queue);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // Waits for the next event; nullopt once the queue is empty and the bus is gone (the end),
  // or when `stop` is requested.
  std::optional<SharedEvent> recv(std::stop_token stop = {});
  // As recv, also giving up (nullopt) at `deadline`. An event already queued is taken even
  // when the deadline has passed.
  std::optional<SharedEvent> recv_until(std::chrono::steady_clock::time_point deadline,
                                        std::stop_token stop = {});
  // Never waits: the first queued event, or nullopt when the queue is empty.
  std::optional<SharedEvent> try_recv();
  // True once the queue is empty and the bus is gone: nothing will come any more.
  bool ended() const;

  std::size_t capacity() const noexcept;
  // The number of events the bus could not deliver here because the queue was full, since the
  // last call; resets the count.
  std::uint64_t take_dropped();

 private:
  std::shared_ptr<detail::SubscriptionQueue> queue_;
};

// A waiting step's hold on one approval id (EventBus::open_approval). While it is open, a
// channel's decision on that id may go on record through EventBus::publish_decision; once it is
// closed, none can. So a decision the step never acts on is never written: either it went on
// record before the close, and close hands it to the step, or it is refused
// (BusApprovals.AClosedOrUnknownApprovalTakesNoDecision,
// BusApprovals.CloseWaitsForADecisionBeingRecordedAndHandsItOver). Move-only; may outlive the
// bus; destroying an open one closes it. One thread at a time.
class OpenApproval {
 public:
  OpenApproval(std::shared_ptr<detail::OpenApprovals> table, std::string approval_id);
  OpenApproval(const OpenApproval&) = delete;
  OpenApproval& operator=(const OpenApproval&) = delete;
  OpenApproval(OpenApproval&&) noexcept = default;
  OpenApproval& operator=(OpenApproval&&) noexcept;
  ~OpenApproval();

  // Ends the hold: publish_decision refuses every later decision on the id (Cause::Withdrawn).
  // When a channel's decision is being recorded, waits for its append to end (a store write, not
  // a human). Gives the decision publish_decision recorded, or nullptr when none went on record
  // through it; a second close gives nullptr.
  SharedEvent close();

 private:
  std::shared_ptr<detail::OpenApprovals> table_;
  std::string approval_id_;
};

// Shared (std::shared_ptr) by the runtime, its components and the Python class; every
// operation may be called from any thread. The bus holds the store. One stream's published
// events reach every subscriber in the order of their sequences, however many threads publish
// to it (BusFixture.ConcurrentPublishersToOneStream,
// BusFixture.AnEventWaitsForTheLowerSequenceStillBeingPublished). No lock is held while the
// store runs. Lock order: the stream-order lock, then the subscriber list's; the recent-id
// window's lock and the open approvals' lock are each not held with another (their members say
// so: EXCLUDES). A decision being recorded is marked under the open approvals' lock and recorded
// after it is released; a close waits for the mark to clear, so no lock waits on the store.
class EventBus {
 public:
  static constexpr std::size_t subscription_capacity = 256;
  static constexpr std::size_t correlation_capacity = 4;
  static constexpr std::size_t recent_id_window = 8192;

  explicit EventBus(std::shared_ptr<EventStore> store);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  // Ends every subscription's sending side: receivers drain what is left, then see the end
  // (BusFixture.SubscriptionsEndWhenTheBusGoes).
  ~EventBus();

  // Appends the event to the store, then delivers it, after every event of its stream with a
  // lower sequence that this bus is publishing at the same time. The id enters the recent-id window
  // before the append, so a store watcher in this process that reads the new row at once
  // still recognises it as this bus's own
  // (BusFixture.OwnEventSeenInTheStoreBeforePublishReturnsIsDeliveredOnce); a failed append takes
  // it out again and delivers nothing
  // (BusFixture.FailedAppendDeliversNothingAndLeavesTheWindowAlone).
  StoreResult<void> publish(Event event);
  // As publish, also giving the sequence the store assigned to the event in its stream (the
  // caller's copy is not updated), for a producer that records it in a later event.
  StoreResult<std::uint64_t> publish_sequenced(Event event);
  // Appends the events in one transaction (EventStore::append_all), then delivers each of them
  // once, every stream's in the order of its sequences, after the events of its streams that
  // this bus is publishing at the same time with lower sequences
  // (BusFixture.AtomicAndSinglePublishersKeepEachStreamInOrder). A failure stores none, delivers
  // none and leaves the window as it was
  // (BusFixture.AnAtomicPublishWhoseThirdEventFailsDeliversNone). Gives the sequences the store
  // assigned, in the order of `events`.
  StoreResult<std::vector<std::uint64_t>> publish_all(std::vector<Event> events);
  // Delivers an event that is already stored (found by the store watcher, or re-announced)
  // unless this bus published it recently
  // (BusFixture.ExternalEventsAreDeliveredUnlessThisBusPublishedThem). Returns nothing: there is no
  // failure to report.
  void publish_external(SharedEvent event);
  // Opens `approval_id` for one decision by a channel (OpenApproval). A step opens it before its
  // request goes out and keeps it open as long as it waits; an id is opened once.
  OpenApproval open_approval(const std::string& approval_id);
  // A channel's decision (an `ApprovalGranted` or `ApprovalDenied`): published as publish does
  // while its approval id is open here and undecided through this call, else refused before it
  // is written: Cause::Withdrawn when no step of this process waits for the id (never opened, or
  // closed), Cause::Decided when a decision went on record through this call already. Two
  // channels deciding at once make one decision; the second waits for the first's append and is
  // refused once it is on record (BusApprovals.TwoChannelsAtOnceMakeOneDecision). The store's own
  // refusal (a decision another process recorded) is passed on as it is.
  StoreResult<void> publish_decision(Event decision);
  // Every event published or delivered from now on; a queue of 256.
  Subscription subscribe();
  // Every event this bus publishes from now on, and none that publish_external brings in (what the
  // store watcher read of another process's appends); a queue of 256. For consumers that act on
  // what this process's own runs ask for, such as the approval channels: a request another process
  // raised is its own channels' to answer, and a decision recorded here would reach no step
  // (BusFixture.OwnSubscriptionsSeeNothingFromOtherProcesses). With `keep`, only those for which
  // it is true: a consumer that acts on a few kinds is then not woken by every event of a run,
  // and a long run of other events cannot fill its queue and push out one it acts on
  // (BusFixture.OwnSubscriptionsWithAFilterKeepOnlyTheirMatches). `keep` runs as for
  // subscribe_matching.
  Subscription subscribe_own(std::function<bool(const Event&)> keep = {});
  // The events from now on whose correlation id equals `correlation_id`; a queue of 4.
  Subscription subscribe_correlation(const util::Uuid& correlation_id);
  // The events from now on for which `keep` is true, every one of them: the queue has no bound,
  // so a slow receiver misses nothing
  // (BusFixture.MatchingSubscriptionsKeepEveryMatchAndNothingElse; for consumers that must not lose
  // one, such as the service's router of run requests). `keep` runs on the publishing thread under
  // the subscriber list's lock: it must be quick and must not use the bus.
  Subscription subscribe_matching(std::function<bool(const Event&)> keep);

  const std::shared_ptr<EventStore>& store() const noexcept { return store_; }

 private:
  struct Subscriber {
    std::shared_ptr<detail::SubscriptionQueue> queue;
    std::optional<util::Uuid> filter;
    std::function<bool(const Event&)> keep;  // empty: every event
    bool own_only = false;                   // passes over what publish_external delivers
  };

  // The publishes of one stream under way and the stored events waiting for a lower sequence
  // still being appended. Each publish takes a ticket before its append; an event is held
  // back only while a publish that started before its append returned is still appending
  // (that one may hold a lower sequence), or delivered at once when it follows the last one.
  struct StreamOrder {
    struct Waiting {
      SharedEvent event;
      std::uint64_t issued_before_return;  // the tickets taken when its append returned
    };
    std::set<std::uint64_t> appending;         // tickets of the appends under way
    std::map<std::uint64_t, Waiting> waiting;  // by sequence
    std::optional<std::uint64_t> last_delivered;
  };

  // publish_sequenced, giving the event as stored and delivered.
  StoreResult<SharedEvent> publish_shared(Event event);
  std::uint64_t begin_append(const std::string& stream_id) EXCLUDES(order_mutex_);
  // Ends the append of `ticket`; the stored events of that stream (none when it failed) join
  // its order and every event whose turn has come is delivered, lowest sequence first.
  void end_append(const std::string& stream_id, std::uint64_t ticket,
                  std::span<const SharedEvent> stored) EXCLUDES(order_mutex_, subscribers_mutex_);
  // Whether the stream's lowest waiting event may be delivered now: it directly follows the
  // last delivered one, or no append under way began before it was stored.
  static bool lowest_waiting_is_due(const StreamOrder& order);

  // Returns true when the id was not in the window and has been added.
  bool remember(const util::Uuid& id) EXCLUDES(recent_mutex_);
  void forget(const util::Uuid& id) EXCLUDES(recent_mutex_);
  bool recently_published(const util::Uuid& id) EXCLUDES(recent_mutex_);
  // Whether an event reaches the subscribers: published by this bus, or brought in from the store.
  enum class Origin { Published, External };
  // Offers the event to every matching subscriber.
  void deliver_locked(const SharedEvent& event, Origin origin = Origin::Published)
      REQUIRES_SHARED(subscribers_mutex_);
  Subscription add_subscriber(std::size_t capacity, std::optional<util::Uuid> filter,
                              std::function<bool(const Event&)> keep = {}, bool own_only = false)
      EXCLUDES(subscribers_mutex_);

  std::shared_ptr<EventStore> store_;
  // Shared with the OpenApproval handles, which may outlive the bus.
  const std::shared_ptr<detail::OpenApprovals> approvals_;

  util::Mutex order_mutex_ ACQUIRED_BEFORE(subscribers_mutex_);
  std::uint64_t next_ticket_ GUARDED_BY(order_mutex_) = 0;
  // Only streams with work under way.
  std::unordered_map<std::string, StreamOrder> order_ GUARDED_BY(order_mutex_);

  util::SharedMutex subscribers_mutex_;
  std::vector<Subscriber> subscribers_ GUARDED_BY(subscribers_mutex_);

  util::Mutex recent_mutex_;
  std::unordered_set<util::Uuid> recent_set_ GUARDED_BY(recent_mutex_);
  std::deque<util::Uuid> recent_order_ GUARDED_BY(recent_mutex_);
};

}  // namespace velk::events
