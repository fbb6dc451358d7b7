#include "events/bus.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <latch>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"
#include "mcp/child_processes.hpp"
#include "support/forwarding_store.hpp"

namespace velk::events {
namespace {

using namespace std::chrono_literals;
using store_test::FlakyStore;
using store_test::make_event;
using store_test::ScratchDir;

struct BusFixture : ::testing::Test {
  ScratchDir dir;
  std::shared_ptr<EventStore> real = open_store(SqliteBackend{dir.file("events.db")}).value();
  std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>(real);
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(store);

  // Everything queued for the subscription right now, without waiting.
  static std::vector<SharedEvent> drain(Subscription& sub) {
    std::vector<SharedEvent> out;
    while (auto e = sub.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

TEST_F(BusFixture, PublishStoresThenDeliversToLaterSubscribersOnly) {
  ASSERT_TRUE(bus->publish(make_event("s", "before anyone listens")));
  EXPECT_EQ(real->count("s", std::nullopt).value(), 1u);

  auto sub = bus->subscribe();
  EXPECT_EQ(sub.capacity(), 256u);
  auto event = make_event("s", "second");
  const auto id = event.id;
  ASSERT_TRUE(bus->publish(event));
  auto late = bus->subscribe();

  auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->id, id);
  EXPECT_EQ(got[0]->sequence, 2u);  // the sequence the store assigned
  EXPECT_TRUE(drain(late).empty());
}

TEST_F(BusFixture, CorrelationSubscribersSeeOnlyTheirOwnCorrelation) {
  const auto mine = util::Uuid::new_v4();
  auto sub = bus->subscribe_correlation(mine);
  EXPECT_EQ(sub.capacity(), 4u);
  ASSERT_TRUE(bus->publish(make_event("s")));
  ASSERT_TRUE(bus->publish(make_event("s").with_correlation(util::Uuid::new_v4())));
  ASSERT_TRUE(bus->publish(make_event("s", "mine").with_correlation(mine)));
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->correlation_id, mine);
}

TEST_F(BusFixture, FullQueuesMissEventsWithoutSlowingThePublisher) {
  const auto corr = util::Uuid::new_v4();
  auto all = bus->subscribe();
  auto one = bus->subscribe_correlation(corr);
  std::vector<util::Uuid> ids;
  for (int i = 0; i < 300; ++i) {
    auto event = make_event("s", std::to_string(i)).with_correlation(corr);
    ids.push_back(event.id);
    ASSERT_TRUE(bus->publish(std::move(event)));
  }
  auto got_all = drain(all);
  auto got_one = drain(one);
  ASSERT_EQ(got_all.size(), 256u);
  ASSERT_EQ(got_one.size(), 4u);
  for (std::size_t i = 0; i < got_all.size(); ++i) EXPECT_EQ(got_all[i]->id, ids[i]);
  for (std::size_t i = 0; i < got_one.size(); ++i) EXPECT_EQ(got_one[i]->id, ids[i]);
  EXPECT_EQ(real->count("s", std::nullopt).value(), 300u);  // nothing missed in the store
}

TEST_F(BusFixture, MatchingSubscriptionsKeepEveryMatchAndNothingElse) {
  auto kept = bus->subscribe_matching(
      [](const Event& e) { return e.kind.get_if<WorkflowStarted>()->user_message == "keep"; });
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(bus->publish(make_event("s", i % 2 == 0 ? "keep" : "skip")));
  }
  bus->publish_external(std::make_shared<const Event>(make_event("other", "keep")));
  auto got = drain(kept);
  EXPECT_EQ(got.size(), 301u);  // more than a bounded queue holds, none missed
  EXPECT_EQ(kept.take_dropped(), 0u);
  for (const auto& e : got) EXPECT_EQ(e->kind.get_if<WorkflowStarted>()->user_message, "keep");
}

TEST_F(BusFixture, FailedAppendDeliversNothingAndLeavesTheWindowAlone) {
  auto sub = bus->subscribe();
  store->fail_appends = true;
  auto event = make_event("s");
  auto failed = bus->publish(event);
  store->fail_appends = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "connection error: injected");
  EXPECT_TRUE(drain(sub).empty());
  // Its id was taken out of the window again: the same event arriving from elsewhere passes.
  bus->publish_external(std::make_shared<const Event>(event));
  EXPECT_EQ(drain(sub).size(), 1u);

  // Publishing an id twice: the second append fails and the first entry stays in the window.
  auto twice = make_event("s");
  ASSERT_TRUE(bus->publish(twice));
  EXPECT_TRUE(bus->publish(twice).error().is_connection());
  drain(sub);
  bus->publish_external(std::make_shared<const Event>(twice));
  EXPECT_TRUE(drain(sub).empty());
}

TEST_F(BusFixture, ExternalEventsAreDeliveredUnlessThisBusPublishedThem) {
  auto sub = bus->subscribe();
  auto own = make_event("s");
  ASSERT_TRUE(bus->publish(own));
  drain(sub);
  bus->publish_external(std::make_shared<const Event>(own));
  EXPECT_TRUE(drain(sub).empty());

  auto foreign = std::make_shared<const Event>(make_event("s"));
  bus->publish_external(foreign);
  bus->publish_external(foreign);
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], foreign);  // the same shared object, not a copy
}

TEST_F(BusFixture, OwnSubscriptionsSeeNothingFromOtherProcesses) {
  auto all = bus->subscribe();
  auto own = bus->subscribe_own();
  auto mine = make_event("s");
  ASSERT_TRUE(bus->publish(mine));
  std::vector<Event> pair{make_event("t"), make_event("t")};
  ASSERT_TRUE(bus->publish_all(pair));
  auto foreign = std::make_shared<const Event>(make_event("s"));
  bus->publish_external(foreign);
  EXPECT_EQ(drain(all).size(), 4u);
  auto got = drain(own);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->id, mine.id);
  for (const auto& event : got) EXPECT_NE(event->id, foreign->id);
}

TEST_F(BusFixture, OwnSubscriptionsWithAFilterKeepOnlyTheirMatches) {
  auto kept = bus->subscribe_own(
      [](const Event& e) { return e.kind.get_if<WorkflowStarted>()->user_message == "keep"; });
  // More of the others than the queue holds come first: the match after them is not missed.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(bus->publish(make_event("s", "skip")));
  auto match = make_event("s", "keep");
  ASSERT_TRUE(bus->publish(match));
  std::vector<Event> pair{make_event("t", "keep"), make_event("t", "skip")};
  ASSERT_TRUE(bus->publish_all(pair));
  bus->publish_external(std::make_shared<const Event>(make_event("other", "keep")));
  auto got = drain(kept);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->id, match.id);
  EXPECT_EQ(got[1]->id, pair[0].id);
  EXPECT_EQ(kept.take_dropped(), 0u);
}

TEST_F(BusFixture, TheWindowHoldsTheLast8192Ids) {
  auto first = make_event("s");
  ASSERT_TRUE(bus->publish(first));
  auto second = make_event("s");
  ASSERT_TRUE(bus->publish(second));
  for (int i = 2; i < 8192; ++i) ASSERT_TRUE(bus->publish(make_event("s")));
  auto sub = bus->subscribe();
  bus->publish_external(std::make_shared<const Event>(first));
  EXPECT_TRUE(drain(sub).empty()) << "8192 ids: the first is still remembered";
  ASSERT_TRUE(bus->publish(make_event("s")));  // the 8193rd
  drain(sub);
  bus->publish_external(std::make_shared<const Event>(first));
  EXPECT_EQ(drain(sub).size(), 1u);
  bus->publish_external(std::make_shared<const Event>(second));
  EXPECT_TRUE(drain(sub).empty());
}

// A reader of the store in this process (the store watcher) may see the new row before publish
// has returned; the event must still reach the subscribers once.
TEST_F(BusFixture, OwnEventSeenInTheStoreBeforePublishReturnsIsDeliveredOnce) {
  auto sub = bus->subscribe();
  store->after_append = [this](const Event& stored) {
    bus->publish_external(std::make_shared<const Event>(stored));
  };
  ASSERT_TRUE(bus->publish(make_event("s")));
  store->after_append = nullptr;
  EXPECT_EQ(drain(sub).size(), 1u);
}

TEST_F(BusFixture, DroppedSubscriptionsDoNotDisturbPublishing) {
  {
    auto dropped = bus->subscribe();
    auto dropped_too = bus->subscribe_correlation(util::Uuid::new_v4());
  }
  ASSERT_TRUE(bus->publish(make_event("s")));
  auto sub = bus->subscribe();  // prunes the dropped entries
  ASSERT_TRUE(bus->publish(make_event("s")));
  EXPECT_EQ(drain(sub).size(), 1u);
}

TEST_F(BusFixture, SubscriptionsEndWhenTheBusGoes) {
  auto sub = bus->subscribe();
  ASSERT_TRUE(bus->publish(make_event("s")));
  std::latch received(1);
  std::jthread waiter([&] {
    // Receives the queued event, then waits until the bus is gone.
    EXPECT_TRUE(sub.recv().has_value());
    received.count_down();
    EXPECT_FALSE(sub.recv().has_value());
  });
  // The bus goes once the queued event is taken: the second receive ends on it, whether it
  // was already waiting or comes after.
  received.wait();
  bus.reset();
  waiter.join();
  EXPECT_TRUE(sub.ended());
  EXPECT_FALSE(sub.try_recv().has_value());
}

TEST_F(BusFixture, ReceivingWithDeadlinesAndStops) {
  auto sub = bus->subscribe();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sub.recv_until(start + 30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(bus->publish(make_event("s")));
  // A queued event is taken even when the deadline has passed.
  EXPECT_TRUE(sub.recv_until(start).has_value());
  // A stop from another thread, once the receiver is blocked waiting, ends the receive (and
  // not as the end); a token already stopped does not wait at all.
  std::stop_source stop;
  const auto receiver = static_cast<pid_t>(::syscall(SYS_gettid));
  std::jthread stopper([&] {
    EXPECT_TRUE(velk::testing::eventually([&] { return velk::testing::is_blocked(receiver); }));
    stop.request_stop();
  });
  EXPECT_FALSE(sub.recv(stop.get_token()).has_value());
  stopper.join();
  EXPECT_FALSE(sub.recv(stop.get_token()).has_value());
  EXPECT_FALSE(sub.ended());
  // The stop ended nothing but those receives: the next event still arrives.
  ASSERT_TRUE(bus->publish(make_event("s")));
  EXPECT_TRUE(sub.recv().has_value());
}

// Publishers, receivers and subscription churn at once (run under ThreadSanitizer), every
// publisher writing to one stream, as parallel steps do to their run's: every event is stored,
// none is delivered twice, and each receiver sees the stream's events in sequence order.
TEST_F(BusFixture, ConcurrentPublishersToOneStream) {
  constexpr int kPublishers = 8, kEach = 200;
  auto counting = bus->subscribe();
  auto every = bus->subscribe_matching([](const Event&) { return true; });
  std::atomic<bool> done{false};
  std::set<util::Uuid> seen;
  std::uint64_t last = 0;
  std::jthread receiver([&] {
    for (;;) {
      auto e = counting.recv_until(std::chrono::steady_clock::now() + 10ms);
      if (!e) {
        if (done) break;
        continue;
      }
      EXPECT_TRUE(seen.insert((*e)->id).second);
      EXPECT_GT((*e)->sequence, last);
      last = (*e)->sequence;
    }
  });
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < kPublishers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(bus->publish(make_event("run")));
          if (i % 10 == 0) auto passing = bus->subscribe();  // churn the list
        }
      });
    }
  }
  done = true;
  receiver.join();
  // The bounded receiver may fall behind its queue; what it missed is counted, never lost
  // silently. The unbounded one has every sequence, in order.
  EXPECT_EQ(seen.size() + counting.take_dropped(), std::uint64_t{kPublishers * kEach});
  auto all = drain(every);
  ASSERT_EQ(all.size(), std::size_t{kPublishers * kEach});
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i]->sequence, i + 1);
  EXPECT_EQ(real->verify_chain("run").value(), std::uint64_t{kPublishers * kEach});
}

// The publisher of a stream's first event is still returning from its append when a second
// publisher's append to the same stream has finished: the second event waits for the first.
// Other streams are not held up by it.
TEST_F(BusFixture, AnEventWaitsForTheLowerSequenceStillBeingPublished) {
  auto sub = bus->subscribe();
  std::mutex m;
  std::condition_variable cv;
  bool first_stored = false, release_first = false;
  store->after_append = [&](const Event& e) {
    if (e.stream_id != "run" || e.sequence != 1) return;
    std::unique_lock lock(m);
    first_stored = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release_first; });
  };
  std::jthread first([&] { ASSERT_TRUE(bus->publish(make_event("run"))); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return first_stored; });
  }
  ASSERT_TRUE(bus->publish(make_event("run")));
  ASSERT_TRUE(bus->publish(make_event("other")));
  auto other = sub.recv_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->stream_id, "other");
  {
    std::lock_guard lock(m);
    release_first = true;
  }
  cv.notify_all();
  first.join();
  auto rest = drain(sub);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0]->sequence, 1u);
  EXPECT_EQ(rest[1]->sequence, 2u);
}

// An atomic publish whose third event is already stored: none of the four is stored or
// delivered, and the window holds again what it held before: the ids it added are gone, the
// stored event's id stays. A publish of several that succeeds delivers each once, in stream order.
TEST_F(BusFixture, AnAtomicPublishWhoseThirdEventFailsDeliversNone) {
  auto sub = bus->subscribe();
  auto stored = make_event("s");
  ASSERT_TRUE(bus->publish(stored));
  drain(sub);
  auto first = make_event("s");
  auto failed = bus->publish_all({first, make_event("t"), stored, make_event("s")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "connection error: UNIQUE constraint failed: events.event_id");
  EXPECT_TRUE(drain(sub).empty());
  EXPECT_EQ(real->count("s", std::nullopt).value(), 1u);
  EXPECT_EQ(real->count("t", std::nullopt).value(), 0u);
  bus->publish_external(std::make_shared<const Event>(first));
  EXPECT_EQ(drain(sub).size(), 1u);
  bus->publish_external(std::make_shared<const Event>(stored));
  EXPECT_TRUE(drain(sub).empty());

  std::vector<Event> events{make_event("s"), make_event("t"), make_event("s")};
  ASSERT_TRUE(bus->publish_all(events));
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 3u);
  std::map<util::Uuid, std::pair<std::string, std::uint64_t>> delivered;
  std::map<std::string, std::uint64_t> last;
  for (const auto& e : got) {
    EXPECT_GT(e->sequence, last[e->stream_id]);
    last[e->stream_id] = e->sequence;
    delivered[e->id] = {e->stream_id, e->sequence};
  }
  EXPECT_EQ(delivered[events[0].id], (std::pair<std::string, std::uint64_t>{"s", 2}));
  EXPECT_EQ(delivered[events[1].id], (std::pair<std::string, std::uint64_t>{"t", 1}));
  EXPECT_EQ(delivered[events[2].id], (std::pair<std::string, std::uint64_t>{"s", 3}));
  // Its own events, found in the store, are not delivered again.
  bus->publish_external(std::make_shared<const Event>(events[1]));
  EXPECT_TRUE(drain(sub).empty());
}

// Single and atomic publishes to two streams from several threads at once: every event is
// delivered once, and each stream's events reach the subscriber in the order of their sequences.
TEST_F(BusFixture, AtomicAndSinglePublishersKeepEachStreamInOrder) {
  constexpr int kPublishers = 6, kEach = 60;
  auto every = bus->subscribe_matching([](const Event&) { return true; });
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < kPublishers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          if (p % 2 == 0) {
            ASSERT_TRUE(bus->publish(make_event(i % 2 == 0 ? "a" : "b")));
          } else {
            ASSERT_TRUE(bus->publish_all({make_event("a"), make_event("b"), make_event("a")}));
          }
        }
      });
    }
  }
  std::map<std::string, std::uint64_t> last;
  std::set<util::Uuid> seen;
  for (const auto& e : drain(every)) {
    EXPECT_TRUE(seen.insert(e->id).second);
    EXPECT_EQ(e->sequence, last[e->stream_id] + 1) << e->stream_id;
    last[e->stream_id] = e->sequence;
  }
  const std::uint64_t singles = kPublishers / 2 * kEach, atomics = kPublishers / 2 * kEach;
  EXPECT_EQ(last["a"], singles / 2 + 2 * atomics);
  EXPECT_EQ(last["b"], singles / 2 + atomics);
  EXPECT_EQ(real->verify_chain("a").value(), last["a"]);
}

// A store that throws from the appends it is told to, as a broken driver might.
class ThrowingAppendStore final : public velk::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::atomic<int> throws_left{0};
  StoreResult<std::uint64_t> append(Event& event) override {
    if (throws_left.fetch_sub(1) > 0) throw std::runtime_error("driver exploded");
    return inner().append(event);
  }
};

// The throw reaches the publisher, and the stream is not held up by it: the next event of the
// same stream, which would otherwise wait for the thrown one's lower sequence, is delivered.
// The thrown event's id is not kept in the window either.
TEST_F(BusFixture, AStoreThatThrowsLeavesTheStreamFlowing) {
  auto throwing = std::make_shared<ThrowingAppendStore>(real);
  auto throwing_bus = std::make_shared<EventBus>(throwing);
  auto sub = throwing_bus->subscribe();
  throwing->throws_left = 1;
  auto lost = make_event("run");
  EXPECT_THROW((void)throwing_bus->publish(lost), std::runtime_error);
  ASSERT_TRUE(throwing_bus->publish(make_event("run")));
  ASSERT_TRUE(throwing_bus->publish(make_event("run")));
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->sequence, 1u);
  EXPECT_EQ(got[1]->sequence, 2u);
  throwing_bus->publish_external(std::make_shared<const Event>(lost));
  EXPECT_EQ(drain(sub).size(), 1u);
}

// ---- open approvals: one decision, only while a step waits ------------------------------

struct BusApprovals : BusFixture {
  static Event decision(const std::string& id, bool granted) {
    EventKind kind = granted ? EventKind(ApprovalGranted{id, "run", "terminal:t", {}})
                             : EventKind(ApprovalDenied{id, "run", "terminal:t", {}});
    return Event::create("run", std::move(kind), "approval_channel");
  }
  std::size_t stored() { return real->count("run", std::nullopt).value(); }

  // Holds the next append of a decision at the store until release() (a commit under way).
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  void hold_next_decision() {
    store->before_append = [this](const Event& e) {
      if (!e.kind.is<ApprovalGranted>() && !e.kind.is<ApprovalDenied>()) return;
      std::unique_lock lock(mutex);
      if (released) return;
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
  }
  bool held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  ~BusApprovals() override {
    release();
    store->before_append = nullptr;
  }
};

// A decision goes on record only while its approval is open and undecided through the bus; the
// refusals come before the store, so nothing of them is written.
TEST_F(BusApprovals, AClosedOrUnknownApprovalTakesNoDecision) {
  EXPECT_EQ(bus->publish_decision(decision("never-opened", true)).error().cause(),
            StoreError::Cause::Withdrawn);

  auto open = bus->open_approval("a1");
  store->fail_appends = true;  // a decision the store refuses leaves the approval open
  EXPECT_EQ(bus->publish_decision(decision("a1", false)).error().cause(), StoreError::Cause::Other);
  store->fail_appends = false;
  ASSERT_TRUE(bus->publish_decision(decision("a1", true)));
  for (const bool granted : {true, false})
    EXPECT_EQ(bus->publish_decision(decision("a1", granted)).error().cause(),
              StoreError::Cause::Decided);
  const SharedEvent handed = open.close();
  ASSERT_NE(handed, nullptr);
  EXPECT_TRUE(handed->kind.is<ApprovalGranted>());
  EXPECT_EQ(handed->sequence, 1u);
  EXPECT_EQ(open.close(), nullptr);
  EXPECT_EQ(bus->publish_decision(decision("a1", false)).error().cause(),
            StoreError::Cause::Withdrawn);

  // Closed undecided (the step stopped), and closed by destruction: later decisions are refused.
  auto stopped = bus->open_approval("a2");
  EXPECT_EQ(stopped.close(), nullptr);
  { auto dropped = bus->open_approval("a3"); }
  for (const std::string id : {"a2", "a3"})
    EXPECT_EQ(bus->publish_decision(decision(id, true)).error().cause(),
              StoreError::Cause::Withdrawn);
  EXPECT_EQ(stored(), 1u);
}

// The step closes while a channel's decision is being committed: the close waits for the commit
// and hands the decision over, so the step acts on the decision that went on record.
TEST_F(BusApprovals, CloseWaitsForADecisionBeingRecordedAndHandsItOver) {
  auto open = bus->open_approval("a1");
  auto watch = bus->subscribe();
  hold_next_decision();
  auto channel =
      std::async(std::launch::async, [&] { return bus->publish_decision(decision("a1", true)); });
  ASSERT_TRUE(held());
  auto closing = std::async(std::launch::async, [&] { return open.close(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  release();
  const SharedEvent handed = closing.get();
  ASSERT_TRUE(channel.get());
  ASSERT_NE(handed, nullptr);
  EXPECT_TRUE(handed->kind.is<ApprovalGranted>());
  // The one handed over is the one stored and delivered.
  const auto delivered = drain(watch);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]->id, handed->id);
  EXPECT_EQ(bus->publish_decision(decision("a1", false)).error().cause(),
            StoreError::Cause::Withdrawn);
}

// Two channels answer at once: the second waits for the first's commit; refused once that is on
// record, taken when it failed.
TEST_F(BusApprovals, TwoChannelsAtOnceMakeOneDecision) {
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "first fails" : "first stands");
    {
      std::lock_guard lock(mutex);
      holding = released = false;
    }
    const std::string id = first_fails ? "b2" : "b1";
    auto open = bus->open_approval(id);
    hold_next_decision();
    auto first =
        std::async(std::launch::async, [&] { return bus->publish_decision(decision(id, true)); });
    ASSERT_TRUE(held());
    store->before_append = nullptr;
    auto second =
        std::async(std::launch::async, [&] { return bus->publish_decision(decision(id, false)); });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    if (first_fails) store->appends_before_one_failure = 0;  // the held one
    release();
    const auto first_result = first.get();
    const auto second_result = second.get();
    EXPECT_EQ(first_result.has_value(), !first_fails);
    ASSERT_EQ(second_result.has_value(), first_fails);
    if (!first_fails) {
      EXPECT_EQ(second_result.error().cause(), StoreError::Cause::Decided);
    }
    const SharedEvent handed = open.close();
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(handed->kind.is<ApprovalGranted>(), !first_fails);
  }
  EXPECT_EQ(stored(), 2u);
}

}  // namespace
}  // namespace velk::events
