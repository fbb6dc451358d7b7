#include "events/store/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "events/store/factory.hpp"
#include "events/store/sqlite_store.hpp"
#include "events/store/store_test_util.hpp"
#include "util/clock.hpp"

namespace velk::events {
namespace {

using namespace std::chrono_literals;
using store_test::Child;
using store_test::FlakyStore;
using store_test::make_event;
using store_test::RawDb;
using store_test::ScratchDir;

// Keeps every event the bus hands on: the subscription has no bound, so nothing is dropped
// however late it is drained. The watcher hands events on synchronously, so once a tick has
// ended its events are already queued here.
class Collector {
 public:
  explicit Collector(EventBus& bus)
      : sub_(bus.subscribe_matching([](const Event&) { return true; })) {}
  // Everything that has come so far.
  const std::vector<SharedEvent>& now() {
    while (auto e = sub_.try_recv()) events_.push_back(*e);
    return events_;
  }

 private:
  Subscription sub_;
  std::vector<SharedEvent> events_;
};

// Generous: a starved sanitizer build may take long to run one tick, never this long.
constexpr auto kTickLimit = 60s;

struct WatcherFixture : ::testing::Test {
  ScratchDir dir;
  std::filesystem::path path = dir.file("events.db");
  std::shared_ptr<EventStore> real = open_store(SqliteBackend{path}).value();
  std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>(real);
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(store);
  // Stands in for another process: its own connection to the same file, its own bus.
  std::shared_ptr<EventStore> other = open_store(SqliteBackend{path}).value();
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();

  // Starts a watcher on the manual clock and returns once it has made its first try (the start,
  // then a read once the start is known): it is then waiting for its next tick.
  StoreWatcherHandle spawn(StoreWatcherOptions options = {}) {
    options.clock = clock;
    poll_ = options.poll_interval;
    auto handle = StoreWatcher::spawn(store, bus, options);
    stuck_ = !clock->await_sleeps(1, kTickLimit);
    EXPECT_FALSE(stuck_) << "the watcher never waited";
    return handle;
  }
  // One poll interval passes; returns once the watcher has made that tick's reads and waits
  // again. Gives the rows of each read of the tick.
  std::vector<std::size_t> tick() {
    if (stuck_) return {};  // one failure is enough: no further minute of waiting per tick
    const auto before = store->reads().size();
    const auto sleeps = clock->sleeps_begun();
    clock->advance(poll_);
    stuck_ = !clock->await_sleeps(sleeps + 1, kTickLimit);
    EXPECT_FALSE(stuck_) << "the tick never ended";
    const auto reads = store->reads();
    std::vector<std::size_t> rows;
    for (auto i = before; i < reads.size(); ++i) rows.push_back(reads[i].rows);
    return rows;
  }

  // Stores `n` events in one transaction, as another process's burst that a single read can
  // find complete; each burst on a stream of its own, as the file takes each stream's sequences
  // once.
  void burst(std::size_t n) {
    const std::string stream = "burst-" + std::to_string(bursts_);
    auto staging_path = dir.file("staging-" + std::to_string(bursts_++) + ".db");
    auto staging = SqliteEventStore::open(staging_path).value();
    for (std::size_t i = 0; i < n; ++i) {
      auto e = make_event(stream, std::to_string(i));
      ASSERT_TRUE(staging->append(e));
    }
    RawDb raw(path);
    raw.exec("ATTACH '" + staging_path.string() + "' AS staging");
    raw.exec(
        "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
        "correlation_id, causation_id, source, prev_hash, hash) SELECT event_id, "
        "stream_id, sequence, timestamp, kind_tag, data, correlation_id, causation_id, "
        "source, prev_hash, hash FROM staging.events ORDER BY id");
  }

  std::chrono::milliseconds poll_{0};
  std::atomic<bool> stuck_{false};
  int bursts_ = 0;
};

TEST_F(WatcherFixture, HandsOnOnlyWhatOthersAppendAfterItStarted) {
  auto before = make_event("s", "before");
  ASSERT_TRUE(other->append(before));
  Collector collector(*bus);
  auto handle = spawn();

  auto foreign = make_event("s", "foreign");
  ASSERT_TRUE(other->append(foreign));
  ASSERT_TRUE(bus->publish(make_event("s", "own")));
  for (int i = 0; i < 5; ++i) tick();  // several ticks: nothing doubled
  const auto& got = collector.now();
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, int> by_message;
  for (auto& e : got) by_message[e->kind.get_if<WorkflowStarted>()->user_message]++;
  EXPECT_EQ(by_message, (std::map<std::string, int>{{"foreign", 1}, {"own", 1}}));
  for (auto& e : got) {
    if (e->id == foreign.id) {
      EXPECT_EQ(e->sequence, 2u);  // the row's sequence
    }
  }
}

TEST_F(WatcherFixture, AGivenStartIsKeptWhateverIsAppendedBeforeTheThreadRuns) {
  auto history = make_event("s", "history");
  ASSERT_TRUE(other->append(history));
  auto end = store->max_global_id();
  ASSERT_TRUE(end);
  // Appended after the caller read the end but before the watcher started: still handed on.
  auto early = make_event("s", "early");
  ASSERT_TRUE(other->append(early));
  Collector collector(*bus);
  auto handle = spawn({.start_after = *end});
  for (int i = 0; i < 3; ++i) tick();
  const auto& got = collector.now();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->kind.get_if<WorkflowStarted>()->user_message, "early");
}

TEST_F(WatcherFixture, CatchUpReadsAreBoundedPerTick) {
  struct Case {
    std::uint64_t batch_limit, max_batches;
    std::size_t burst;
    std::vector<std::vector<std::size_t>> ticks;  // the reads of each tick after the burst
  };
  const std::vector<Case> cases = {
      {256, 16, 600, {{256, 256, 88}, {0}}},
      {256, 16, 5000, {std::vector<std::size_t>(16, 256), {256, 256, 256, 136}, {0}}},
      {1, 3, 5, {{1, 1, 1}, {1, 1, 0}, {0}}},
      {0, 0, 3, {{1}, {1}, {1}, {0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.burst);
    store = std::make_shared<FlakyStore>(real);
    bus = std::make_shared<EventBus>(store);
    clock = std::make_shared<util::ManualClock>();
    auto handle = spawn({.batch_limit = c.batch_limit, .max_catch_up_batches = c.max_batches});
    burst(c.burst);
    std::vector<std::vector<std::size_t>> ticks;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) ticks.push_back(tick());
    EXPECT_EQ(ticks, c.ticks);
  }
}

TEST_F(WatcherFixture, FailedReadsAreRetriedWithNothingLostOrDoubled) {
  Collector collector(*bus);
  auto handle = spawn();
  std::vector<util::Uuid> ids;
  auto append_some = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto e = make_event("s");
      ASSERT_TRUE(other->append(e));
      ids.push_back(e.id);
    }
  };
  append_some(10);
  tick();
  EXPECT_EQ(collector.now().size(), 10u);
  store->fail_reads = true;
  append_some(30);
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(collector.now().size(), 10u);  // nothing handed on while reads fail
  store->fail_reads = false;
  append_some(10);
  for (int i = 0; i < 3; ++i) tick();
  const auto& got = collector.now();
  ASSERT_EQ(got.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(got[i]->id, ids[i]);  // in order
}

TEST_F(WatcherFixture, UnreadableStartIsRetriedNotTakenAsZero) {
  for (int i = 0; i < 3; ++i) {
    auto e = make_event("s");
    ASSERT_TRUE(other->append(e));
  }
  store->failing_max_global_id = 3;
  Collector collector(*bus);
  auto handle = spawn();
  // One try of the start per tick: three fail, the fourth reads the end.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(store->reads().empty());
    tick();
  }
  EXPECT_EQ(store->failing_max_global_id.load(), 0);
  EXPECT_EQ(store->reads().size(), 1u);
  auto after = make_event("s", "after");
  ASSERT_TRUE(other->append(after));
  for (int i = 0; i < 3; ++i) tick();
  const auto& got = collector.now();
  ASSERT_EQ(got.size(), 1u);  // the history before the start is not replayed
  EXPECT_EQ(got[0]->id, after.id);
}

TEST_F(WatcherFixture, UnreadableRowIsReportedOnceAndSkipped) {
  Collector collector(*bus);
  ::testing::internal::CaptureStderr();
  auto handle = spawn();
  auto first = make_event("s", "first");
  ASSERT_TRUE(other->append(first));
  RawDb(path).exec(
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
      "VALUES ('bad', 'x', 1, 't', 'k', 'not json', 'y')");
  auto last = make_event("s", "last");
  ASSERT_TRUE(other->append(last));
  for (int i = 0; i < 5; ++i) tick();  // many more ticks after the skip
  handle.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto& got = collector.now();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->id, first.id);
  EXPECT_EQ(got[1]->id, last.id);
  const std::string needle =
      "store watcher: skipping the event at global id 2, which cannot be read: serialization "
      "error: ";
  EXPECT_EQ(err.find(needle), 0u) << err;
  EXPECT_EQ(err.find(needle, 1), std::string::npos) << "reported once: " << err;
}

TEST_F(WatcherFixture, StopEndsAWaitAndTwiceIsHarmless) {
  // On the manual clock time never moves here, so only the stop can end the wait; on the
  // system clock the wait is far longer than any run of this test.
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual);
    store = std::make_shared<FlakyStore>(real);
    std::shared_ptr<util::Clock> used =
        manual ? std::shared_ptr<util::Clock>(clock) : util::shared_system_clock();
    auto handle =
        StoreWatcher::spawn(store, bus, {.poll_interval = std::chrono::hours(1), .clock = used});
    if (manual) {
      ASSERT_TRUE(clock->await_sleeps(1, kTickLimit));
    } else {
      for (int i = 0; i < 30000 && store->reads().empty(); ++i) std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(store->reads().size(), 1u);
    handle.stop();
    handle.stop();
    EXPECT_EQ(store->reads().size(), 1u);  // no read after the stop
  }
}

TEST_F(WatcherFixture, EventsOfAnotherProcessArriveOnceEachThroughFailures) {
  Collector collector(*bus);
  auto handle = spawn();
  // Ticks come one after another while the child appends and this process publishes.
  std::atomic<bool> ticking{true};
  std::jthread ticker([&] {
    while (ticking) tick();
  });
  Child child("append", {path.string(), "child", "300"});
  std::vector<std::string> child_ids;
  std::jthread reader([&] {
    std::string line;
    while (child.read_line(line)) child_ids.push_back(line);
  });
  // Meanwhile this process publishes its own events and the watcher's reads fail for a while.
  std::set<std::string> own;
  for (int i = 0; i < 100; ++i) {
    auto e = make_event("parent");
    own.insert(e.id.to_string());
    ASSERT_TRUE(bus->publish(std::move(e)));
    if (i == 30) store->fail_reads = true;
    if (i == 60) store->fail_reads = false;
  }
  reader.join();
  ASSERT_EQ(child.wait(), 0);
  ASSERT_EQ(child_ids.size(), 300u);
  ticking = false;
  ticker.join();
  for (int i = 0; i < 3; ++i) tick();  // everything stored is read by now, once
  const auto& got = collector.now();
  std::map<std::string, int> seen;
  std::vector<std::string> child_order;
  for (auto& e : got) {
    ++seen[e->id.to_string()];
    if (e->stream_id == "child") child_order.push_back(e->id.to_string());
  }
  EXPECT_EQ(got.size(), 400u);
  for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(child_order, child_ids);  // in the order they were stored
  for (auto& id : own) EXPECT_EQ(seen[id], 1);
}

}  // namespace
}  // namespace velk::events
