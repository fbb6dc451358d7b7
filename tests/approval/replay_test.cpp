/*
 * Tests replay_pending_approvals, which at start-up finds approval requests that no decision in
 * the log settles, denies those at least as old as the timeout and hands younger ones to
 * subscribers again. The fixture appends requests and decisions straight to the SQLite store
 * (`real`), with timestamps set relative to a fixed manual clock, so each request's age is exact.
 * Replay runs through a bus over the FlakyStore wrapper, which tests use to make a read or an
 * append fail. Each test checks the returned summary, what subscribers receive and what ends up
 * stored.
 */
#include "approval/replay.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "approval/approval_test_util.hpp"

namespace velk::approval {
namespace {

using namespace std::chrono_literals;
using approval_test::decisions_in_store;
using approval_test::kRunStream;
using approval_test::request_event;

// The fixed instant the manual clock reads, so ages do not depend on wall time.
const util::Timestamp kNow(1'800'000'000, 500'000'000);

// Subtracts `age` from kNow: an age of 300s gives the instant 300s earlier, and a negative age
// gives a future time.
util::Timestamp before_now(std::chrono::nanoseconds age) {
  const auto t = kNow.to_sys_time() - age;
  return util::Timestamp::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

void filler_into(events::EventStore& store, int n) {
  for (int i = 0; i < n; ++i) {
    auto e = store_test::make_event("filler");
    EXPECT_TRUE(store.append(e));
  }
}

// `real` is the SQLite store and `store` the FlakyStore wrapping it; `bus` publishes through
// `store`, so a failure set on `store` reaches replay, while setup appended to `real` reaches no
// subscriber.
struct ReplayFixture : ::testing::Test, approval_test::StoreAndBus {
  util::ManualClock clock{kNow};

  // Stores a request raised `age` ago (negative: in the future).
  events::Event stored_request(const std::string& id, std::chrono::nanoseconds age,
                               std::optional<util::Uuid> correlation = util::Uuid::new_v4()) {
    auto event = request_event(id, "terminal", "desc " + id, std::nullopt, correlation);
    event.timestamp = before_now(age);
    EXPECT_TRUE(real->append(event));
    return event;
  }
  void stored_decision(const std::string& id, bool granted) {
    events::EventKind kind =
        granted
            ? events::EventKind(events::ApprovalGranted{id, kRunStream, "terminal:t", {}})
            : events::EventKind(events::ApprovalDenied{id, kRunStream, "orchestrator", "timeout"});
    auto event = events::Event::create(kRunStream, std::move(kind), "approval_channel");
    EXPECT_TRUE(real->append(event));
  }
  void filler(int n) { filler_into(*real, n); }
  // A failed replay fails the test and yields an empty summary, so the remaining expectations
  // still run.
  ApprovalReplaySummary replay(std::chrono::duration<std::uint64_t, std::milli> timeout = 300s) {
    auto summary = replay_pending_approvals(bus, timeout, clock);
    EXPECT_TRUE(summary.has_value()) << summary.error();
    return summary.value_or(ApprovalReplaySummary{});
  }
  // Takes only what is already queued for the subscription, without waiting.
  static std::vector<events::SharedEvent> drain(events::Subscription& sub) {
    std::vector<events::SharedEvent> out;
    while (auto e = sub.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

TEST_F(ReplayFixture, AnEmptyLogGivesAnEmptySummaryAndPublishesNothing) {
  auto sub = bus->subscribe();
  EXPECT_EQ(replay(), ApprovalReplaySummary{});
  EXPECT_TRUE(drain(sub).empty());
  // Zero rows means replay appended nothing, not even a denial.
  EXPECT_EQ(real->max_global_id().value(), 0u);
}

TEST_F(ReplayFixture, AgeAgainstTheTimeoutDecidesBetweenDenialAndRedelivery) {
  struct Case {
    const char* id;
    std::chrono::nanoseconds age;
    bool denied;
  };
  // The boundary cases show a request is denied once its age equals the timeout (300s) and is
  // redelivered 1ms before that; a future timestamp has a negative age and is redelivered.
  const Case cases[] = {
      {"exactly-as-old", 300s, true},          {"older", 3600s, true},
      {"a-moment-younger", 300s - 1ms, false}, {"fresh", 0s, false},
      {"in-the-future", -10s, false},          {"a-day-old", 24h, true},
  };
  for (const auto& c : cases) stored_request(c.id, c.age);
  const auto summary = replay();
  std::vector<std::string> denied, redelivered;
  // Expected lists are built in case order, which is also the order the requests were stored.
  for (const auto& c : cases) (c.denied ? denied : redelivered).push_back(c.id);
  // Ids are processed in the order they first appear in the log.
  EXPECT_EQ(summary.timed_out, denied);
  EXPECT_EQ(summary.redelivered, redelivered);
}

TEST_F(ReplayFixture, ATimeoutBeyondSignedMillisecondsActsAsFiveMinutes) {
  stored_request("old", 300s);
  stored_request("young", 299s);
  // The maximum unsigned count does not fit in signed milliseconds, so the timeout becomes 300s:
  // "old" at 300s is denied and "young" at 299s is redelivered.
  const auto summary = replay(
      std::chrono::duration<std::uint64_t, std::milli>(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(summary.timed_out, std::vector<std::string>{"old"});
  EXPECT_EQ(summary.redelivered, std::vector<std::string>{"young"});

  // The largest signed count itself is still a timeout of its own: nothing is that old.
  stored_request("older", 3600s);
  const auto huge = replay(std::chrono::duration<std::uint64_t, std::milli>(
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // "old" is now settled by the first replay's denial; with the largest signed timeout, neither
  // "young" nor "older" is old enough to be denied.
  EXPECT_TRUE(huge.timed_out.empty());
}

TEST_F(ReplayFixture, AnyDecisionAnywhereInTheLogSettlesARequest) {
  // A decision stored before its request still settles that request.
  stored_decision("decided-first", false);  // before its request
  stored_request("decided-first", 3600s);
  stored_request("granted", 3600s);
  stored_decision("granted", true);
  stored_request("denied-late", 10s);
  stored_decision("denied-late", false);
  stored_request("open", 3600s);
  auto sub = bus->subscribe();
  const auto summary = replay();
  EXPECT_EQ(summary.timed_out, std::vector<std::string>{"open"});
  EXPECT_TRUE(summary.redelivered.empty());
  // Settled requests publish nothing; only the denial of "open" is delivered.
  EXPECT_EQ(drain(sub).size(), 1u);  // the one denial
}

TEST_F(ReplayFixture, TheDenialKeepsTheDecisionContract) {
  const auto correlation = util::Uuid::new_v4();
  stored_request("with-correlation", 301s, correlation);
  stored_request("without-correlation", 301s, std::nullopt);
  auto sub = bus->subscribe();
  EXPECT_EQ(replay().timed_out.size(), 2u);

  for (const auto& [id, expected_correlation] :
       {std::pair{"with-correlation", std::optional(correlation)},
        std::pair{"without-correlation", std::optional<util::Uuid>()}}) {
    SCOPED_TRACE(id);
    const auto decisions = decisions_in_store(*real, id);
    ASSERT_EQ(decisions.size(), 1u);
    const auto& d = decisions[0];
    // The denial goes to the stream named in the request, not to kRequestStream where the request
    // was stored.
    EXPECT_EQ(d.stream_id, kRunStream);  // the request's stream_id field, not where it was stored
    EXPECT_EQ(d.source, "orchestrator");
    EXPECT_EQ(d.correlation_id, expected_correlation);
    EXPECT_FALSE(d.causation_id.has_value());
    ASSERT_TRUE(d.kind.is<events::ApprovalDenied>());
    EXPECT_EQ(d.kind.get_if<events::ApprovalDenied>()->decided_by, "orchestrator");
    EXPECT_EQ(d.kind.get_if<events::ApprovalDenied>()->reason, "restart_timeout");
    EXPECT_EQ(d.kind.get_if<events::ApprovalDenied>()->stream_id, kRunStream);
  }
  // Each of the two denials is appended and then delivered to the subscriber.
  EXPECT_EQ(drain(sub).size(), 2u);  // stored, then delivered
}

TEST_F(ReplayFixture, ARedeliveredRequestReachesSubscribersUnchangedAndIsNotAppendedAgain) {
  const auto stored = stored_request("young", 5s);
  const auto rows_before = real->max_global_id().value();
  auto sub = bus->subscribe();
  EXPECT_EQ(replay().redelivered, std::vector<std::string>{"young"});
  const auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  // Whole-event equality plus an unchanged row count show that the stored event itself was
  // delivered and nothing was appended.
  EXPECT_EQ(*got[0], stored);  // same id, stream, sequence, timestamp, ids and source
  EXPECT_EQ(real->max_global_id().value(), rows_before);
}

TEST_F(ReplayFixture, TwoRequestsWithOneIdMakeOnePendingEntryTheLaterEvent) {
  // Filler keeps the two requests apart in the log; only the later one, by event id, is delivered.
  stored_request("twice", 10s);
  filler(3);
  const auto later = stored_request("twice", 3s);
  auto sub = bus->subscribe();
  EXPECT_EQ(replay().redelivered, std::vector<std::string>{"twice"});
  const auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->id, later.id);
}

// Start-up must not cost a read of the whole history: only the approval events are read, so a
// row of another kind that cannot even be parsed is never touched.
TEST_F(ReplayFixture, OnlyApprovalEventsAreReadFromTheStore) {
  stored_request("decided", 3600s);
  filler(50);
  // This row has a non-approval kind and data that is not JSON, so replay would fail if it read
  // events of every kind.
  store_test::RawDb(dir.file("events.db"))
      .exec(
          "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
          "VALUES ('bad', 'x', 1, 't', 'workflow_started', 'not json', 'y')");
  stored_decision("decided", true);
  stored_request("late", 400s);
  filler(50);
  // A bus straight on `real` keeps FlakyStore out of this read.
  auto direct = std::make_shared<events::EventBus>(real);  // the SQLite store, unwrapped
  const auto summary = replay_pending_approvals(direct, 300s, clock);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->timed_out, std::vector<std::string>{"late"});
  EXPECT_TRUE(summary->redelivered.empty());
}

TEST_F(ReplayFixture, AReadThatFailsAfterEarlierBatchesPublishesNothing) {
  stored_request("old", 3600s);
  filler(1100);
  // One store read succeeds and the next fails; neither denials nor redeliveries may be published
  // before the whole read is done.
  store->reads_before_failure = 1;
  auto sub = bus->subscribe();
  const auto summary = replay_pending_approvals(bus, 300s, clock);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error(), "approval replay: tail: connection error: database is locked");
  EXPECT_TRUE(drain(sub).empty());
  EXPECT_TRUE(decisions_in_store(*real, "old").empty());
}

TEST_F(ReplayFixture, ADenialThatCannotBePublishedIsListedNowhereAndStaysPending) {
  stored_request("old", 3600s);
  stored_request("young", 1s);
  // The denial of "old" cannot be appended, so it is missing from timed_out while "young" is still
  // redelivered; the second replay then denies "old", which shows it stayed pending.
  store->fail_appends = true;
  const auto summary = replay();
  EXPECT_TRUE(summary.timed_out.empty());
  EXPECT_EQ(summary.redelivered, std::vector<std::string>{"young"});
  store->fail_appends = false;
  EXPECT_EQ(replay().timed_out, std::vector<std::string>{"old"});
}

}  // namespace
}  // namespace velk::approval
