// The read of one run's part of a stream that several runs share.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "events/store/sqlite_store.hpp"
#include "events/store/store_test_util.hpp"

namespace velk::events {
namespace {

// A wrapper that answers the run read as a store without indexes does: the stream read whole.
class UnindexedRunRead final : public velk::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  StoreResult<std::vector<Event>> read_stream_of_run(std::string_view stream_id,
                                                     const util::Uuid& correlation_id) override {
    return EventStore::read_stream_of_run(stream_id, correlation_id);
  }
};

std::vector<std::pair<std::string, std::uint64_t>> ids_and_sequences(
    const std::vector<Event>& events) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& e : events) out.emplace_back(e.id.to_string(), e.sequence);
  return out;
}

TEST(StoreRunRead, TakesWhatEventsOfRunTakesOfTheWholeStream) {
  store_test::ScratchDir dir;
  const auto path = dir.file("events.db");
  std::shared_ptr<EventStore> store = SqliteEventStore::open(path).value();
  const std::string stream = "shared:step:a";
  const auto run = util::Uuid::new_v4();
  const auto other = util::Uuid::new_v4();
  auto put = [&](std::string on, std::optional<util::Uuid> correlation,
                 std::optional<util::Uuid> cause = std::nullopt) {
    auto e = store_test::make_event(std::move(on));
    e.correlation_id = correlation;
    e.causation_id = cause;
    EXPECT_TRUE(store->append(e));
    return e;
  };
  const auto first = put(stream, run);
  put(stream, other);
  const auto elsewhere = put("shared", run);  // the run's own, on another stream
  // The run's later event, whose id an earlier row names as its cause.
  auto later = store_test::make_event(stream);
  later.correlation_id = run;
  put(stream, util::Uuid::new_v4(), later.id);  // caused by what comes after it: not the run's
  ASSERT_TRUE(store->append(later));
  // A compaction of this run (an id of its own, caused by the run's event), the record its
  // summary caused in turn, and one of the other run's.
  const auto compaction = put(stream, util::Uuid::new_v4(), first.id);
  const auto summary = put(stream, util::Uuid::new_v4(), compaction.id);
  put(stream, util::Uuid::new_v4(), put(stream, other).id);
  put(stream, std::nullopt);                        // no run's
  put(stream, util::Uuid::new_v4(), elsewhere.id);  // caused from another stream
  put("shared:step:b", run);
  const auto last = put(stream, run);

  const auto whole = store->read_stream(stream, 0).value();
  const auto expected = ids_and_sequences(events_of_run(whole, run));
  ASSERT_EQ(expected, ids_and_sequences({first, later, compaction, summary, last}));
  EXPECT_EQ(ids_and_sequences(store->read_stream_of_run(stream, run).value()), expected);
  UnindexedRunRead unindexed(store);
  EXPECT_EQ(ids_and_sequences(unindexed.read_stream_of_run(stream, run).value()), expected);
  // The events come whole, as the stream read gives them.
  EXPECT_EQ(store->read_stream_of_run(stream, run).value().front(), whole.front());

  // A file of a version without the index on causes still reads the same, also read-only.
  store.reset();
  store_test::RawDb(path).exec("DROP INDEX idx_events_causation");
  auto reader = SqliteEventStore::open_read_only(path).value();
  EXPECT_EQ(ids_and_sequences(reader->read_stream_of_run(stream, run).value()), expected);
  EXPECT_TRUE(reader->read_stream_of_run("no such stream", run).value().empty());
}

}  // namespace
}  // namespace velk::events
