#include "events/store/watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>

#include "events/store/factory.hpp"
#include "events/store/sqlite_store.hpp"
#include "events/store/store_test_util.hpp"

namespace velk::events {
namespace {

using namespace std::chrono_literals;
using store_test::Child;
using store_test::FlakyStore;
using store_test::make_event;
using store_test::RawDb;
using store_test::ScratchDir;

// Takes everything a subscription yields on its own thread, so no queue ever fills.
class Collector {
 public:
  explicit Collector(EventBus& bus) : sub_(bus.subscribe()) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (auto e = sub_.recv(stop)) {
        std::lock_guard lock(mutex_);
        events_.push_back(*e);
        cv_.notify_all();
      }
    });
  }
  // Waits until `n` events have come (or the time is up) and returns what came.
  std::vector<SharedEvent> wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<SharedEvent> now() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  Subscription sub_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SharedEvent> events_;
  std::jthread thread_;
};

struct WatcherFixture : ::testing::Test {
  ScratchDir dir;
  std::filesystem::path path = dir.file("events.db");
  std::shared_ptr<EventStore> real = open_store(SqliteBackend{path}).value();
  std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>(real);
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(store);
  // Stands in for another process: its own connection to the same file, its own bus.
  std::shared_ptr<EventStore> other = open_store(SqliteBackend{path}).value();

  // Stores `n` events in one transaction, as another process's burst that a single read can
  // find complete.
  void burst(std::size_t n, const std::string& stream = "burst") {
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

  void wait_for_reads(std::size_t n) {
    for (int i = 0; i < 1000 && store->reads().size() < n; ++i) std::this_thread::sleep_for(2ms);
  }

  // The recorded reads grouped into ticks: reads of one tick follow each other without a
  // wait, reads of the next tick come at least a poll interval later. Idle ticks (one empty
  // read) are left out.
  std::vector<std::vector<std::size_t>> busy_ticks(std::chrono::milliseconds poll) {
    std::vector<std::vector<std::size_t>> ticks;
    std::optional<std::chrono::steady_clock::time_point> last;
    for (const auto& read : store->reads()) {
      if (!last || read.at - *last > poll * 9 / 10) ticks.emplace_back();
      ticks.back().push_back(read.rows);
      last = read.at;
    }
    std::erase_if(ticks, [](const auto& t) { return t.size() == 1 && t[0] == 0; });
    return ticks;
  }

  int bursts_ = 0;
};

TEST_F(WatcherFixture, HandsOnOnlyWhatOthersAppendAfterItStarted) {
  auto before = make_event("s", "before");
  ASSERT_TRUE(other->append(before));
  Collector collector(*bus);
  auto handle = StoreWatcher::spawn(store, bus, {.poll_interval = 10ms});
  wait_for_reads(1);

  auto foreign = make_event("s", "foreign");
  ASSERT_TRUE(other->append(foreign));
  ASSERT_TRUE(bus->publish(make_event("s", "own")));
  auto got = collector.wait_for(2);
  std::this_thread::sleep_for(50ms);  // several more ticks: nothing doubled
  got = collector.now();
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
  auto handle = StoreWatcher::spawn(store, bus, {.poll_interval = 10ms, .start_after = *end});
  auto got = collector.wait_for(1);
  std::this_thread::sleep_for(50ms);
  got = collector.now();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->kind.get_if<WorkflowStarted>()->user_message, "early");
}

TEST_F(WatcherFixture, CatchUpReadsAreBoundedPerTick) {
  struct Case {
    std::uint64_t batch_limit, max_batches;
    std::size_t burst;
    std::vector<std::vector<std::size_t>> ticks;
  };
  const std::vector<Case> cases = {
      {256, 16, 600, {{256, 256, 88}}},
      {256, 16, 5000, {std::vector<std::size_t>(16, 256), {256, 256, 256, 136}}},
      {1, 3, 5, {{1, 1, 1}, {1, 1, 0}}},
      {0, 0, 3, {{1}, {1}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.burst);
    store = std::make_shared<FlakyStore>(real);
    bus = std::make_shared<EventBus>(store);
    const auto poll = 250ms;
    auto handle = StoreWatcher::spawn(store, bus,
                                      {.poll_interval = poll,
                                       .batch_limit = c.batch_limit,
                                       .max_catch_up_batches = c.max_batches});
    wait_for_reads(1);
    burst(c.burst);
    // Until the whole burst has been read (slow builds take longer), then one idle tick.
    for (int i = 0; i < 3000; ++i) {
      std::size_t rows = 0;
      for (const auto& read : store->reads()) rows += read.rows;
      if (rows >= c.burst) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(poll * 2);
    handle.stop();
    auto ticks = busy_ticks(poll);
    ASSERT_GE(ticks.size(), c.ticks.size());
    ticks.resize(c.ticks.size());
    EXPECT_EQ(ticks, c.ticks);
  }
}

TEST_F(WatcherFixture, FailedReadsAreRetriedWithNothingLostOrDoubled) {
  Collector collector(*bus);
  auto handle = StoreWatcher::spawn(store, bus, {.poll_interval = 5ms});
  wait_for_reads(1);
  std::vector<util::Uuid> ids;
  auto append_some = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto e = make_event("s");
      ASSERT_TRUE(other->append(e));
      ids.push_back(e.id);
    }
  };
  append_some(10);
  collector.wait_for(10);
  store->fail_reads = true;
  append_some(30);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(collector.now().size(), 10u);  // nothing handed on while reads fail
  store->fail_reads = false;
  append_some(10);
  auto got = collector.wait_for(50);
  std::this_thread::sleep_for(30ms);
  got = collector.now();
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
  auto handle = StoreWatcher::spawn(store, bus, {.poll_interval = 5ms});
  wait_for_reads(1);
  EXPECT_EQ(store->failing_max_global_id.load(), 0);
  auto after = make_event("s", "after");
  ASSERT_TRUE(other->append(after));
  auto got = collector.wait_for(1);
  std::this_thread::sleep_for(30ms);
  got = collector.now();
  ASSERT_EQ(got.size(), 1u);  // the history before the start is not replayed
  EXPECT_EQ(got[0]->id, after.id);
}

TEST_F(WatcherFixture, UnreadableRowIsReportedOnceAndSkipped) {
  Collector collector(*bus);
  ::testing::internal::CaptureStderr();
  auto handle = StoreWatcher::spawn(store, bus, {.poll_interval = 5ms});
  wait_for_reads(1);
  auto first = make_event("s", "first");
  ASSERT_TRUE(other->append(first));
  RawDb(path).exec(
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
      "VALUES ('bad', 'x', 1, 't', 'k', 'not json', 'y')");
  auto last = make_event("s", "last");
  ASSERT_TRUE(other->append(last));
  auto got = collector.wait_for(2);
  std::this_thread::sleep_for(50ms);  // many more ticks
  handle.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  got = collector.now();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->id, first.id);
  EXPECT_EQ(got[1]->id, last.id);
  const std::string needle =
      "store watcher: skipping the event at global id 2, which cannot be read: serialization "
      "error: ";
  EXPECT_EQ(err.find(needle), 0u) << err;
  EXPECT_EQ(err.find(needle, 1), std::string::npos) << "reported once: " << err;
}

TEST_F(WatcherFixture, StopEndsPromptlyAndTwiceIsHarmless) {
  auto handle = StoreWatcher::spawn(store, bus, {.poll_interval = 10s});
  wait_for_reads(1);
  auto start = std::chrono::steady_clock::now();
  handle.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  handle.stop();
  EXPECT_EQ(store->reads().size(), 1u);  // no read after the stop
}

TEST_F(WatcherFixture, EventsOfAnotherProcessArriveOnceEachThroughFailures) {
  Collector collector(*bus);
  auto handle = StoreWatcher::spawn(store, bus, {.poll_interval = 5ms});
  wait_for_reads(1);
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
  auto got = collector.wait_for(400);
  std::this_thread::sleep_for(30ms);
  got = collector.now();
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
