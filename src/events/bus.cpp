#include "events/bus.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/invariant.hpp"

namespace velk::events {

namespace detail {

// One subscription's queue. The bus is its only sender; the Subscription its only receiver.
struct SubscriptionQueue {
  explicit SubscriptionQueue(std::size_t capacity) : capacity(capacity) {}

  // Offers an event without waiting: false when the queue is full or its receiver is gone.
  bool offer(const SharedEvent& event) EXCLUDES(mutex) {
    {
      util::MutexLock lock(mutex);
      if (receiver_closed) return false;
      if (items.size() >= capacity) {
        ++dropped;
        return false;
      }
      items.push_back(event);
    }
    ready.notify_one();
    return true;
  }

  void close_sender() EXCLUDES(mutex) {
    {
      util::MutexLock lock(mutex);
      sender_closed = true;
    }
    ready.notify_all();
  }

  void close_receiver() EXCLUDES(mutex) {
    util::MutexLock lock(mutex);
    receiver_closed = true;
    items.clear();
  }

  bool is_receiver_closed() EXCLUDES(mutex) {
    util::MutexLock lock(mutex);
    return receiver_closed;
  }

  // Takes the next event if there is one.
  std::optional<SharedEvent> take_locked() REQUIRES(mutex) {
    if (items.empty()) return std::nullopt;
    SharedEvent event = std::move(items.front());
    items.pop_front();
    return event;
  }

  const std::size_t capacity;
  util::Mutex mutex;
  std::condition_variable_any ready;
  std::deque<SharedEvent> items GUARDED_BY(mutex);
  bool sender_closed GUARDED_BY(mutex) = false;
  bool receiver_closed GUARDED_BY(mutex) = false;
  std::uint64_t dropped GUARDED_BY(mutex) = 0;  // deliveries refused because the queue was full
};

// The approvals of this process's waiting steps, by approval id. An entry exists from
// open_approval to close; while a channel's decision on it is being appended it is Deciding, and
// nothing else may change it (a close or a second channel waits for `settled`).
struct OpenApprovals {
  enum class State { Open, Deciding, Decided };
  struct Entry {
    State state = State::Open;
    SharedEvent decision;  // set once Decided
  };

  // Held with no other lock, and never across the store: a decision's append runs under its
  // Deciding mark, with the mutex released.
  util::Mutex mutex;
  std::condition_variable_any settled;
  std::unordered_map<std::string, Entry> entries GUARDED_BY(mutex);
};

}  // namespace detail

namespace {

// The approval id a decision carries; nullptr for other kinds.
const std::string* decided_id(const Event& event) {
  if (const auto* granted = event.kind.get_if<ApprovalGranted>()) return &granted->approval_id;
  if (const auto* denied = event.kind.get_if<ApprovalDenied>()) return &denied->approval_id;
  return nullptr;
}

}  // namespace

// ---- OpenApproval ----------------------------------------------------------------------

OpenApproval::OpenApproval(std::shared_ptr<detail::OpenApprovals> table, std::string approval_id)
    : table_(std::move(table)), approval_id_(std::move(approval_id)) {}

OpenApproval& OpenApproval::operator=(OpenApproval&& other) noexcept {
  if (this != &other) {
    (void)close();
    table_ = std::move(other.table_);
    approval_id_ = std::move(other.approval_id_);
  }
  return *this;
}

OpenApproval::~OpenApproval() {
  (void)close();
}

SharedEvent OpenApproval::close() {
  if (!table_) return nullptr;
  // Held to the end: the bus, the table's other owner, may be gone already.
  const std::shared_ptr<detail::OpenApprovals> owned = std::exchange(table_, nullptr);
  detail::OpenApprovals& table = *owned;
  util::MutexLock lock(table.mutex);
  table.settled.wait(lock, [&]() REQUIRES(table.mutex) {
    const auto found = table.entries.find(approval_id_);
    return found == table.entries.end() ||
           found->second.state != detail::OpenApprovals::State::Deciding;
  });
  const auto found = table.entries.find(approval_id_);
  if (found == table.entries.end()) return nullptr;
  SharedEvent decision = std::move(found->second.decision);
  table.entries.erase(found);
  return decision;
}

// ---- Subscription ----------------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<detail::SubscriptionQueue> queue)
    : queue_(std::move(queue)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close_receiver();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Subscription::~Subscription() {
  if (queue_) queue_->close_receiver();
}

std::uint64_t Subscription::take_dropped() {
  if (!queue_) return 0;
  util::MutexLock lock(queue_->mutex);
  return std::exchange(queue_->dropped, 0);
}

std::size_t Subscription::capacity() const noexcept {
  return queue_ ? queue_->capacity : 0;
}

std::optional<SharedEvent> Subscription::recv(std::stop_token stop) {
  if (!queue_) return std::nullopt;
  detail::SubscriptionQueue& queue = *queue_;
  util::MutexLock lock(queue.mutex);
  queue.ready.wait(lock, stop, [&]() REQUIRES(queue.mutex) {
    return !queue.items.empty() || queue.sender_closed;
  });
  return queue.take_locked();
}

std::optional<SharedEvent> Subscription::recv_until(std::chrono::steady_clock::time_point deadline,
                                                    std::stop_token stop) {
  if (!queue_) return std::nullopt;
  detail::SubscriptionQueue& queue = *queue_;
  util::MutexLock lock(queue.mutex);
  queue.ready.wait_until(lock, stop, deadline, [&]() REQUIRES(queue.mutex) {
    return !queue.items.empty() || queue.sender_closed;
  });
  return queue.take_locked();
}

std::optional<SharedEvent> Subscription::try_recv() {
  if (!queue_) return std::nullopt;
  util::MutexLock lock(queue_->mutex);
  return queue_->take_locked();
}

bool Subscription::ended() const {
  if (!queue_) return true;
  util::MutexLock lock(queue_->mutex);
  return queue_->items.empty() && queue_->sender_closed;
}

// ---- EventBus --------------------------------------------------------------------------

EventBus::EventBus(std::shared_ptr<EventStore> store)
    : store_(std::move(store)), approvals_(std::make_shared<detail::OpenApprovals>()) {}

EventBus::~EventBus() {
  for (auto& subscriber : subscribers_) subscriber.queue->close_sender();
}

bool EventBus::remember(const util::Uuid& id) {
  util::MutexLock lock(recent_mutex_);
  if (!recent_set_.insert(id).second) return false;
  recent_order_.push_back(id);
  if (recent_order_.size() > recent_id_window) {
    recent_set_.erase(recent_order_.front());
    recent_order_.pop_front();
  }
  return true;
}

void EventBus::forget(const util::Uuid& id) {
  util::MutexLock lock(recent_mutex_);
  if (recent_set_.erase(id) == 0) return;  // already pushed out of the window
  // Rare (a failed append): the id is most likely at the back.
  auto it = std::find(recent_order_.rbegin(), recent_order_.rend(), id);
  if (it != recent_order_.rend()) recent_order_.erase(std::next(it).base());
}

bool EventBus::recently_published(const util::Uuid& id) {
  util::MutexLock lock(recent_mutex_);
  return !recent_set_.empty() && recent_set_.contains(id);
}

void EventBus::deliver_locked(const SharedEvent& event, Origin origin) {
  for (const auto& subscriber : subscribers_) {
    if (subscriber.own_only && origin == Origin::External) continue;
    if (subscriber.filter && event->correlation_id != subscriber.filter) continue;
    if (subscriber.keep && !subscriber.keep(*event)) continue;
    // A full or closed queue misses this event; the publisher never waits for it.
    (void)subscriber.queue->offer(event);
  }
}

StoreResult<void> EventBus::publish(Event event) {
  auto published = publish_sequenced(std::move(event));
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

StoreResult<std::uint64_t> EventBus::publish_sequenced(Event event) {
  auto published = publish_shared(std::move(event));
  if (!published) return std::unexpected(std::move(published.error()));
  return (*published)->sequence;
}

OpenApproval EventBus::open_approval(const std::string& approval_id) {
  {
    util::MutexLock lock(approvals_->mutex);
    const bool fresh = approvals_->entries.try_emplace(approval_id).second;
    VELK_INVARIANT_MSG(fresh, "an approval id is opened once");
  }
  return OpenApproval(approvals_, approval_id);
}

StoreResult<void> EventBus::publish_decision(Event decision) {
  using State = detail::OpenApprovals::State;
  const std::string* decided = decided_id(decision);
  VELK_INVARIANT_MSG(decided != nullptr, "a channel publishes a decision");
  if (decided == nullptr)
    return std::unexpected(StoreError::serialization("a channel's decision is not a decision"));
  const std::string approval_id = *decided;
  detail::OpenApprovals& table = *approvals_;
  {
    util::MutexLock lock(table.mutex);
    // Another channel's decision on the same id is being appended: its outcome decides this one.
    table.settled.wait(lock, [&]() REQUIRES(table.mutex) {
      const auto found = table.entries.find(approval_id);
      return found == table.entries.end() || found->second.state != State::Deciding;
    });
    const auto found = table.entries.find(approval_id);
    if (found == table.entries.end())
      return std::unexpected(StoreError::connection(
          "no step waits for a decision on approval " + approval_id, StoreError::Cause::Withdrawn));
    if (found->second.state == State::Decided)
      return std::unexpected(StoreError::connection(
          "approval " + approval_id + " is decided already", StoreError::Cause::Decided));
    found->second.state = State::Deciding;
  }
  // The mark is cleared on every way out, or a close would wait for ever.
  const auto settle = [&](SharedEvent recorded) {
    {
      util::MutexLock lock(table.mutex);
      const auto found = table.entries.find(approval_id);
      VELK_INVARIANT_MSG(found != table.entries.end() && found->second.state == State::Deciding,
                         "a decision being recorded keeps its approval open");
      if (found != table.entries.end()) {
        found->second.state = recorded ? State::Decided : State::Open;
        found->second.decision = std::move(recorded);
      }
    }
    table.settled.notify_all();
  };
  StoreResult<SharedEvent> published = [&] {
    try {
      return publish_shared(std::move(decision));
    } catch (...) {
      settle(nullptr);
      throw;
    }
  }();
  if (!published) {
    settle(nullptr);
    return std::unexpected(std::move(published.error()));
  }
  settle(*published);
  return {};
}

StoreResult<SharedEvent> EventBus::publish_shared(Event event) {
  // An id that is already in the window (the same event published again) stays where it
  // is; only an id this call added is taken out when the append fails.
  const util::Uuid id = event.id;
  const bool added = remember(id);
  // The shared copy is made before the append: nothing between a stored event and the end of
  // its ticket may fail, or the stream's later events would wait for it for ever.
  auto stored = std::make_shared<Event>(std::move(event));
  const std::string stream_id = stored->stream_id;
  const std::uint64_t ticket = begin_append(stream_id);
  auto appended = [&] {
    try {
      return store_->append(*stored);
    } catch (...) {
      // A store that throws has broken its contract, but the stream's ticket still ends here:
      // left open, it would hold back every later event of the stream for ever.
      if (added) forget(id);
      end_append(stream_id, ticket, {});
      throw;
    }
  }();
  if (!appended) {
    if (added) forget(id);
    end_append(stream_id, ticket, {});
    return std::unexpected(std::move(appended.error()));
  }
  SharedEvent delivered = std::move(stored);
  end_append(stream_id, ticket, std::span(&delivered, 1));
  return delivered;
}

StoreResult<std::vector<std::uint64_t>> EventBus::publish_all(std::vector<Event> events) {
  if (events.empty()) return std::vector<std::uint64_t>{};
  // As publish_sequenced, for several: the window first, the shared copies made before the
  // append (empty ones the stored events move into), and one ticket per stream.
  std::vector<util::Uuid> added;
  for (const Event& event : events)
    if (remember(event.id)) added.push_back(event.id);
  std::vector<std::shared_ptr<Event>> shared;
  shared.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) shared.push_back(std::make_shared<Event>());
  struct StreamPart {
    std::string stream_id;
    std::uint64_t ticket = 0;
    std::vector<SharedEvent> stored;
  };
  std::vector<StreamPart> parts;
  for (const Event& event : events) {
    if (std::ranges::none_of(parts,
                             [&](const StreamPart& p) { return p.stream_id == event.stream_id; }))
      parts.push_back(StreamPart{.stream_id = event.stream_id, .ticket = 0, .stored = {}});
  }
  for (StreamPart& part : parts) part.ticket = begin_append(part.stream_id);
  auto fail = [&] {
    for (const util::Uuid& id : added) forget(id);
    for (StreamPart& part : parts) end_append(part.stream_id, part.ticket, {});
  };
  auto appended = [&] {
    try {
      return store_->append_all(events);
    } catch (...) {
      fail();
      throw;
    }
  }();
  if (!appended) {
    fail();
    return std::unexpected(std::move(appended.error()));
  }
  // Nothing from here on can fail: the copies and the streams' lists have their room already.
  for (StreamPart& part : parts) part.stored.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    *shared[i] = std::move(events[i]);
    auto part = std::ranges::find(parts, shared[i]->stream_id, &StreamPart::stream_id);
    part->stored.push_back(std::move(shared[i]));
  }
  for (StreamPart& part : parts) end_append(part.stream_id, part.ticket, part.stored);
  return std::move(*appended);
}

std::uint64_t EventBus::begin_append(const std::string& stream_id) {
  util::MutexLock lock(order_mutex_);
  const std::uint64_t ticket = next_ticket_++;
  order_[stream_id].appending.insert(ticket);
  return ticket;
}

bool EventBus::lowest_waiting_is_due(const StreamOrder& order) {
  if (order.waiting.empty()) return false;
  auto first = order.waiting.begin();
  const bool follows = order.last_delivered && first->first == *order.last_delivered + 1;
  const bool none_earlier =
      order.appending.empty() || *order.appending.begin() >= first->second.issued_before_return;
  return follows || none_earlier;
}

void EventBus::end_append(const std::string& stream_id, std::uint64_t ticket,
                          std::span<const SharedEvent> stored) {
  util::MutexLock lock(order_mutex_);
  auto found = order_.find(stream_id);
  VELK_INVARIANT_MSG(found != order_.end(), "an append ends on a stream whose ticket it holds");
  StreamOrder& order = found->second;
  const bool held = order.appending.erase(ticket) == 1;
  VELK_INVARIANT_MSG(held, "a ticket ends once, on the stream that issued it");
  for (const SharedEvent& event : stored) {
    const std::uint64_t sequence = event->sequence;
    VELK_INVARIANT_MSG(!order.last_delivered || sequence > *order.last_delivered,
                       "a stored event comes after the stream's last delivered one");
    order.waiting.emplace(sequence, StreamOrder::Waiting{event, next_ticket_});
  }
  // Deliveries only offer to queues, so holding the order lock through them is brief; it
  // keeps two threads from handing one stream's events over in a different order. The
  // subscriber list is locked only once an event's turn has come.
  if (lowest_waiting_is_due(order)) {
    util::ReaderLock subscribers(subscribers_mutex_);
    do {
      auto first = order.waiting.begin();
      if (!subscribers_.empty()) deliver_locked(first->second.event);
      order.last_delivered = first->first;
      order.waiting.erase(first);
    } while (lowest_waiting_is_due(order));
  }
  if (order.appending.empty() && order.waiting.empty()) order_.erase(found);
}

void EventBus::publish_external(SharedEvent event) {
  if (!event || recently_published(event->id)) return;
  util::ReaderLock lock(subscribers_mutex_);
  deliver_locked(event, Origin::External);
}

Subscription EventBus::add_subscriber(std::size_t capacity, std::optional<util::Uuid> filter,
                                      std::function<bool(const Event&)> keep, bool own_only) {
  auto queue = std::make_shared<detail::SubscriptionQueue>(capacity);
  {
    util::WriterLock lock(subscribers_mutex_);
    std::erase_if(subscribers_, [](const Subscriber& s) { return s.queue->is_receiver_closed(); });
    subscribers_.push_back(Subscriber{
        .queue = queue, .filter = filter, .keep = std::move(keep), .own_only = own_only});
  }
  return Subscription(std::move(queue));
}

Subscription EventBus::subscribe() {
  return add_subscriber(subscription_capacity, std::nullopt);
}

Subscription EventBus::subscribe_own(std::function<bool(const Event&)> keep) {
  return add_subscriber(subscription_capacity, std::nullopt, std::move(keep), true);
}

Subscription EventBus::subscribe_correlation(const util::Uuid& correlation_id) {
  return add_subscriber(correlation_capacity, correlation_id);
}

Subscription EventBus::subscribe_matching(std::function<bool(const Event&)> keep) {
  return add_subscriber(std::numeric_limits<std::size_t>::max(), std::nullopt, std::move(keep));
}

}  // namespace velk::events
