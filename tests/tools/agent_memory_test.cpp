// The run memory against a real store file: what it holds, the MemoryWritten events read back
// from the store, a store that refuses the append, and concurrent writers of one key.
#include "tools/agent_memory.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/store/sqlite_store.hpp"
#include "events/store/store_test_util.hpp"

namespace velk::tools {
namespace {

using store_test::FlakyStore;
using store_test::ScratchDir;

// Every write in these tests goes to this stream, and stored() reads it back.
const std::string run_stream = "pipeline-p-1";

// Opens an SQLite event store in a scratch directory and wraps it in FlakyStore so that a test can
// make appends fail. A bus is built on top. run_id is passed as each write's correlation id.
struct Fixture {
  ScratchDir dir;
  std::shared_ptr<FlakyStore> store;
  std::shared_ptr<events::EventBus> bus;
  util::Uuid run_id = util::Uuid::new_v4();

  Fixture() {
    auto opened = events::SqliteEventStore::open(dir.file("events.db"));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    store = std::make_shared<FlakyStore>(std::shared_ptr<events::EventStore>(std::move(*opened)));
    bus = std::make_shared<events::EventBus>(store);
  }

  // Reads the stream from sequence 1, the first one stored, and throws on a store error so the
  // test stops there.
  std::vector<events::Event> stored() {
    auto events = store->read_stream(run_stream, 1);
    if (!events) throw std::runtime_error(events.error().to_string());
    return *events;
  }
};

// Dereferences the result unchecked, so callers pass only events that hold a MemoryWritten.
const events::MemoryWritten& written(const events::Event& e) {
  return *e.kind.get_if<events::MemoryWritten>();
}

TEST(AgentMemory, ANewMemoryIsEmpty) {
  Fixture f;
  auto memory = AgentMemory::create(f.bus);
  EXPECT_TRUE(memory->is_empty());
  EXPECT_EQ(memory->read("k"), std::nullopt);
  EXPECT_TRUE(memory->snapshot().empty());
}

// The foreign event takes sequence 2. The second write of plan therefore names 1, and the third
// names 3, the sequence of the last plan write. Keys are case-sensitive, so Plan starts with no
// previous value and PLAN reads as absent.
TEST(AgentMemory, WritesAreKeptAndRecordedWithThePreviousEventsSequence) {
  Fixture f;
  auto memory = AgentMemory::create(f.bus);
  ASSERT_TRUE(memory->write("plan", "first", run_stream, f.run_id));
  // Another producer's event in between: the previous sequence is the store's, not a count.
  ASSERT_TRUE(f.bus->publish(store_test::make_event(run_stream)));
  ASSERT_TRUE(memory->write("plan", "second", run_stream, f.run_id));
  ASSERT_TRUE(memory->write("empty", "", run_stream, f.run_id));
  ASSERT_TRUE(memory->write("Plan", "other case", run_stream, f.run_id));
  ASSERT_TRUE(memory->write("plan", "third", run_stream, f.run_id));

  EXPECT_FALSE(memory->is_empty());
  EXPECT_EQ(memory->read("plan"), "third");
  EXPECT_EQ(memory->read("empty"), "");
  EXPECT_EQ(memory->read("PLAN"), std::nullopt);
  const std::map<std::string, std::string> expected = {
      {"Plan", "other case"}, {"empty", ""}, {"plan", "third"}};
  EXPECT_EQ(memory->snapshot(), expected);

  auto events = f.stored();
  // Five writes plus the one foreign event.
  ASSERT_EQ(events.size(), 6u);
  struct Row {
    std::uint64_t sequence;
    const char* key;
    const char* value;
    std::optional<std::uint64_t> previous;
  };
  const Row rows[] = {{1, "plan", "first", std::nullopt},
                      {3, "plan", "second", 1},
                      {4, "empty", "", std::nullopt},
                      {5, "Plan", "other case", std::nullopt},
                      {6, "plan", "third", 3}};
  std::size_t i = 0;
  for (const auto& e : events) {
    // Skips the foreign event so that the rows line up with the writes.
    if (e.kind_tag() != "memory_written") continue;
    ASSERT_LT(i, std::size(rows));
    SCOPED_TRACE(rows[i].value);
    EXPECT_EQ(e.sequence, rows[i].sequence);
    EXPECT_EQ(written(e), (events::MemoryWritten{rows[i].key, rows[i].value, rows[i].previous}));
    EXPECT_EQ(e.stream_id, run_stream);
    EXPECT_EQ(e.source, "agent");
    EXPECT_EQ(e.correlation_id, f.run_id);
    EXPECT_EQ(e.causation_id, std::nullopt);
    ++i;
  }
  EXPECT_EQ(i, std::size(rows));
}

// A refused append returns the store's error text and reaches no subscriber. It leaves both an
// existing key and a new one as they were.
TEST(AgentMemory, ARefusedAppendChangesNothing) {
  Fixture f;
  auto memory = AgentMemory::create(f.bus);
  ASSERT_TRUE(memory->write("k", "old", run_stream, f.run_id));
  auto subscription = f.bus->subscribe();
  f.store->fail_appends = true;
  for (const char* key : {"k", "new_key"}) {
    auto refused = memory->write(key, "new", run_stream, f.run_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "failed to publish MemoryWritten: connection error: injected");
  }
  EXPECT_EQ(subscription.try_recv(), std::nullopt);
  EXPECT_EQ(memory->read("k"), "old");
  EXPECT_EQ(memory->read("new_key"), std::nullopt);

  // Once the store takes appends again, the next event still names the last stored one.
  f.store->fail_appends = false;
  ASSERT_TRUE(memory->write("k", "newer", run_stream, f.run_id));
  auto events = f.stored();
  ASSERT_EQ(events.size(), 2u);
  // The refused writes left no trace, so the new event names the first one's sequence.
  EXPECT_EQ(written(events[1]).previous_value_seq, events[0].sequence);
}

// Two memories on one bus keep separate maps, and a write to one is not seen by the other.
TEST(AgentMemory, RunsDoNotShareTheirMemory) {
  Fixture f;
  auto first_run = AgentMemory::create(f.bus);
  auto second_run = AgentMemory::create(f.bus);
  ASSERT_TRUE(first_run->write("k", "v", run_stream, f.run_id));
  EXPECT_EQ(second_run->read("k"), std::nullopt);
  ASSERT_TRUE(second_run->write("k", "w", "pipeline-p-2", util::Uuid::new_v4()));
  EXPECT_EQ(first_run->read("k"), "v");
}

// The jthreads join at the end of the block. The 40 events must form a chain in which each names
// the sequence of the one stored before it. That means no two writes took the same previous value,
// and the final read must match the last event.
TEST(AgentMemory, ConcurrentWritersOfOneKeyLeaveAConsistentLog) {
  Fixture f;
  auto memory = AgentMemory::create(f.bus);
  constexpr int writers = 4;
  constexpr int writes_each = 10;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < writers; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < writes_each; ++i)
          EXPECT_TRUE(memory->write("k", std::to_string(t * 100 + i), run_stream, f.run_id));
      });
  }
  auto events = f.stored();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(writers * writes_each));
  // Each event names the one before it, and the memory holds the last one's value.
  std::optional<std::uint64_t> previous;
  for (const auto& e : events) {
    EXPECT_EQ(written(e).previous_value_seq, previous);
    previous = e.sequence;
  }
  EXPECT_EQ(memory->read("k"), written(events.back()).value);
}

}  // namespace
}  // namespace velk::tools
