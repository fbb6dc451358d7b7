/*
 * Tests the cron input connector: how CronFactory refuses configurations, how next_daily_fire
 * finds the next local-time firing in POSIX zones around clock changes, and how a started
 * connector behaves on a manual clock. Rig supplies the bus, store, cursor store and ManualClock.
 * A test advances the clock only after wait_sleeper or pass confirms the connector is asleep, then
 * waits for an event count. The kept tick lives in the cursor "cron:c", which is why a restart
 * resumes the schedule instead of restarting it. TzGuard sets the process zone for daily cases,
 * and SlowStore and RefusingStore bend the store to force overruns and refusals.
 */
#include "connectors/cron.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <span>

#include "connectors/connector_rig.hpp"

namespace velk::connectors {
namespace {

using namespace std::chrono_literals;
using test::Rig;
using test::yaml;

// Maps success to "<built>" so accepted and refused entries share one table of expected strings.
std::string build_error(std::string_view entry) {
  auto built = CronFactory().build("cron", yaml(entry));
  return built ? std::string("<built>") : built.error().message;
}

TEST(CronFactoryTest, RefusesWhatCannotBeScheduled) {
  struct Case {
    std::string entry, error;
  };
  // A period of 0, both keys, or neither key is refused. A negative period fails while decoding,
  // before any range check. The largest 64-bit period and a one-digit hour such as '7:05' are
  // accepted. Each HH:MM refusal quotes the text and the parser's reason.
  const std::vector<Case> cases = {
      {"type: cron\nevery_secs: 0\ncontent: x", "invalid configuration: every_secs must be > 0"},
      {"type: cron\nevery_secs: 0\nat: '08:00'\ncontent: x",
       "invalid configuration: set either 'every_secs' or 'at', not both"},
      {"type: cron\ncontent: x", "invalid configuration: cron requires 'every_secs' or 'at'"},
      {"type: cron\nevery_secs: 5", "missing field `content`"},
      {"type: cron\nat: '24:00'\ncontent: x",
       "invalid configuration: at: invalid HH:MM '24:00': input is out of range"},
      {"type: cron\nat: '12:60'\ncontent: x",
       "invalid configuration: at: invalid HH:MM '12:60': input is out of range"},
      {"type: cron\nat: '07:30:00'\ncontent: x",
       "invalid configuration: at: invalid HH:MM '07:30:00': trailing input"},
      {"type: cron\nat: '7.30'\ncontent: x",
       "invalid configuration: at: invalid HH:MM '7.30': input contains invalid characters"},
      {"type: cron\nat: '07'\ncontent: x",
       "invalid configuration: at: invalid HH:MM '07': premature end of input"},
      {"type: cron\nat: ''\ncontent: x",
       "invalid configuration: at: invalid HH:MM '': premature end of input"},
      {"type: cron\nevery_secs: -1\ncontent: x",
       "invalid value: integer `-1`, expected a whole number (0 or more)"},
      {"type: cron\nevery_secs: 18446744073709551615\ncontent: x", "<built>"},
      {"type: cron\nat: '7:05'\ncontent: x", "<built>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(build_error(c.entry), c.error);
  }
}

// Throws so a mistyped literal stops the test instead of yielding a default time.
util::Timestamp at(std::string_view text) {
  auto t = util::Timestamp::parse_rfc3339(text);
  if (!t) throw std::runtime_error(t.error());
  return *t;
}

// Sets TZ for one scope and restores it or removes it afterwards, so later tests see the zone they
// started with.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it local-time conversions would keep the old
    // zone.
    tzset();
  }
  ~TzGuard() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// A fire at exactly now goes to the next day, while 07:59:59.999 still fires the same day. In CET
// summer, 08:00 is 06:00Z; in winter it is 07:00Z.
TEST(CronScheduleTest, NextDailyFireInPosixZones) {
  struct Case {
    const char* tz;
    std::string now, at, expected;
  };
  const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";
  const char* us = "EST5EDT,M3.2.0,M11.1.0";
  const std::vector<Case> cases = {
      {"UTC0", "2024-03-10T07:59:59Z", "08:00", "2024-03-10T08:00:00Z"},
      {"UTC0", "2024-03-10T08:00:00Z", "08:00", "2024-03-11T08:00:00Z"},
      {"UTC0", "2024-03-10T08:00:00.5Z", "08:00", "2024-03-11T08:00:00Z"},
      {"UTC0", "2024-03-10T07:59:59.999Z", "08:00", "2024-03-10T08:00:00Z"},
      {"UTC0", "2024-12-31T23:59:59Z", "00:00", "2025-01-01T00:00:00Z"},
      {cet, "2024-06-01T05:00:00Z", "08:00", "2024-06-01T06:00:00Z"},
      {cet, "2024-01-15T12:00:00Z", "08:00", "2024-01-16T07:00:00Z"},
      // Spring forward: 02:30 does not exist on 31 March; the fire comes as the clock jumps.
      {cet, "2024-03-30T22:00:00Z", "02:30", "2024-03-31T01:00:00Z"},
      {cet, "2024-03-31T01:00:00Z", "02:30", "2024-04-01T00:30:00Z"},
      // Fall back: 02:30 happens twice on 27 October; the earlier one fires, once.
      {cet, "2024-10-26T22:00:00Z", "02:30", "2024-10-27T00:30:00Z"},
      {cet, "2024-10-27T00:30:00Z", "02:30", "2024-10-28T01:30:00Z"},
      {cet, "2024-10-27T00:45:00Z", "02:30", "2024-10-28T01:30:00Z"},
      // Started within the repeated hour, before its second 02:30.
      {cet, "2024-10-27T01:10:00Z", "02:30", "2024-10-27T01:30:00Z"},
      {us, "2024-03-10T06:30:00Z", "02:00", "2024-03-10T07:00:00Z"},
      {us, "2024-03-10T06:30:00Z", "02:59", "2024-03-10T07:00:00Z"},
      {us, "2024-03-10T06:30:00Z", "03:00", "2024-03-10T07:00:00Z"},
      {us, "2024-11-03T04:00:00Z", "01:30", "2024-11-03T05:30:00Z"},
      {"<+0530>-5:30", "2024-05-01T02:00:00Z", "08:00", "2024-05-01T02:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " now " + c.now + " at " + c.at);
    // The guard must be alive while system_local_zone and next_daily_fire run, since both rely on
    // TZ.
    TzGuard tz(c.tz);
    auto time = parse_time_of_day(c.at);
    ASSERT_TRUE(time);
    auto next = next_daily_fire(at(c.now), *time, system_local_zone());
    EXPECT_EQ(next.to_rfc3339_z(), c.expected);
  }
}

// A store whose appends take `cost` of manual time, so a fire can overrun its period.
class SlowStore final : public velk::testing::ForwardingStore {
 public:
  SlowStore(std::shared_ptr<events::EventStore> inner, std::shared_ptr<util::ManualClock> clock)
      : ForwardingStore(std::move(inner)), clock_(std::move(clock)) {}
  // The next append takes this long; later ones take no time.
  void next_append_costs(std::chrono::seconds d) {
    std::lock_guard lock(mutex_);
    cost_ = d;
  }
  std::vector<util::Clock::TimePoint> appended_at() {
    std::lock_guard lock(mutex_);
    return times_;
  }

  // The arrival time is noted and the cost charged before delegating, so the recorded time is when
  // the append began and the clock has already moved when it returns.
  events::StoreResult<std::uint64_t> append(events::Event& e) override {
    note_and_charge();
    return inner().append(e);
  }
  events::StoreResult<std::vector<std::uint64_t>> append_all(
      std::span<events::Event> events) override {
    note_and_charge();
    return inner().append_all(events);
  }

 private:
  // Notes when an append came and lets the clock run for what it costs.
  void note_and_charge() {
    std::chrono::seconds cost{0};
    {
      std::lock_guard lock(mutex_);
      // The timestamp is the steady clock, the same one the tests measure from start.
      times_.push_back(clock_->steady_now());
      // The swap takes the pending cost and leaves 0, so only one append is slowed.
      std::swap(cost, cost_);
    }
    // Advances outside the lock; a sleeper woken by the clock may append at once and would need
    // the mutex.
    clock_->advance(cost);
  }
  std::shared_ptr<util::ManualClock> clock_;
  std::mutex mutex_;
  std::vector<util::Clock::TimePoint> times_;
  std::chrono::seconds cost_{0};
};

// Throws on a bad entry so a test's setup cannot silently continue without a connector.
std::unique_ptr<InputConnector> build_cron(std::string_view entry) {
  auto built = CronFactory().build("x", yaml(entry));
  if (!built) throw std::runtime_error(built.error().message);
  return std::move(*built);
}

// Starting at manual time 0 with a 60 s period, nothing is recorded at 59 s. At 60 s both events
// appear: the message, then the pipeline request.
TEST(CronConnectorTest, FiresOnePeriodAfterTheStartWithBothEvents) {
  Rig rig;
  auto cron = build_cron("type: cron\nevery_secs: 60\ncontent: tick\npipeline: p");
  auto handle = cron->start("nightly", rig.context());
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->kind, "cron");
  EXPECT_EQ(handle->name, "nightly");
  // Advancing before the connector sleeps would move the clock past a deadline not yet set.
  ASSERT_TRUE(rig.wait_sleeper());
  rig.clock->advance(59s);
  ASSERT_TRUE(rig.wait_sleeper());
  EXPECT_TRUE(rig.all().empty());
  rig.clock->advance(1s);
  ASSERT_TRUE(rig.wait_count(2));
  ASSERT_TRUE(rig.wait_sleeper());
  rig.clock->advance(60s);
  ASSERT_TRUE(rig.wait_count(4));

  auto events = rig.stream("nightly");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(test::message_text(events[0]), "tick");
  EXPECT_EQ(events[0].source, "nightly");
  EXPECT_EQ(events[0].kind.get_if<events::UserMessageReceived>()->connector, "nightly");
  const auto* request = events[1].kind.get_if<events::PipelineRequested>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->pipeline, "p");
  // The request passes the content as the "message" input.
  EXPECT_EQ(request->inputs, (std::map<std::string, std::string>{{"message", "tick"}}));
  // Each firing's two events share a correlation id, and each firing gets a new one. A firing
  // starts a chain, so it has no causation id.
  EXPECT_EQ(events[0].correlation_id, events[1].correlation_id);
  EXPECT_EQ(events[2].correlation_id, events[3].correlation_id);
  EXPECT_NE(events[0].correlation_id, events[2].correlation_id);
  EXPECT_FALSE(events[0].causation_id);

  handle->cancel();
  // Cancel must wake the sleeping task; the 5 s bound is real time.
  EXPECT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + 5s));
}

// Fire 1 is due at 3 s, but its append costs 10 s, so it ends at 13 s with the next period already
// past. The late fire then comes at once at 13 s, and the period restarts from it: 16 s, not 15 s.
TEST(CronConnectorTest, AnOverrunningFireIsFollowedAtOnceThenByThePeriod) {
  auto clock = std::make_shared<util::ManualClock>();
  store_test::ScratchDir dir;
  auto inner = events::open_store(events::SqliteBackend{dir.file("e.db")});
  ASSERT_TRUE(inner);
  auto slow = std::make_shared<SlowStore>(*inner, clock);
  Rig rig(slow);
  // The Rig's clock is replaced by the one SlowStore advances, so the connector and the store
  // share one time line; this must happen before start.
  rig.clock = clock;
  auto cron = build_cron("type: cron\nevery_secs: 3\ncontent: c\nstream_id: s");
  const auto start = clock->steady_now();
  auto handle = cron->start("c", rig.context());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(rig.wait_sleeper());
  // Only fire 1 is slowed; later appends take no time.
  slow->next_append_costs(10s);
  clock->advance(3s);  // fire 1 at 3 s, taking until 13 s; fire 2 at once
  ASSERT_TRUE(rig.wait_count(2));
  ASSERT_TRUE(rig.wait_sleeper());
  clock->advance(3s);  // 16 s
  ASSERT_TRUE(rig.wait_count(3));
  ASSERT_TRUE(rig.wait_sleeper());
  auto times = slow->appended_at();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0] - start, 3s);
  EXPECT_EQ(times[1] - start, 13s);
  EXPECT_EQ(times[2] - start, 16s);
  EXPECT_EQ(rig.stream("s").size(), 3u);
}

TEST(CronConnectorTest, DailyAtFiresAtTheLocalTimeAndCancelsWhileWaiting) {
  TzGuard tz("UTC0");
  Rig rig;
  // Starting one second before 08:00 UTC makes a single advance reach the daily time.
  rig.clock->set(at("2030-01-01T07:59:59Z"));
  auto cron = build_cron("type: cron\nat: '08:00'\ncontent: morning");
  auto handle = cron->start("cron", rig.context());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(rig.wait_sleeper());
  rig.clock->advance(1s);
  ASSERT_TRUE(rig.wait_count(1));
  ASSERT_TRUE(rig.wait_sleeper());
  auto events = rig.stream("cron");
  ASSERT_EQ(events.size(), 1u);  // no pipeline: the message alone
  EXPECT_EQ(test::message_text(events[0]), "morning");

  const auto begin = std::chrono::steady_clock::now();
  handle->cancel();
  EXPECT_TRUE(handle->task.wait_until(begin + 5s));
  // Cancelling while waiting for tomorrow's 08:00 finishes within a second, so the wait is
  // interrupted, not slept out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

}  // namespace
}  // namespace velk::connectors

namespace velk::connectors {
namespace {

// The ASSERT inside a void helper ends only the helper; the caller carries on.
void stop_cron(ConnectorHandle& handle) {
  handle.cancel();
  ASSERT_TRUE(handle.task.wait_until(std::chrono::steady_clock::now() + 20s));
}

// A service restarted more often than its period still fires on time, and one that was down for
// several periods fires once at start, not once per missed tick.
TEST(CronConnectorTest, ARestartCountsFromTheKeptTickAndMakesUpOneMissedTick) {
  Rig rig;
  auto cron = build_cron("type: cron\nevery_secs: 60\ncontent: tick\nstream_id: s");
  auto first = cron->start("c", rig.context());
  ASSERT_TRUE(first);
  ASSERT_TRUE(rig.wait_sleeper());
  rig.clock->advance(30s);
  ASSERT_TRUE(rig.wait_sleeper());
  // Stopped halfway through the first period; no tick has fired yet.
  stop_cron(*first);

  auto second = cron->start("c", rig.context());  // 30 s after the first start
  ASSERT_TRUE(second);
  ASSERT_TRUE(rig.wait_sleeper());
  rig.clock->advance(29s);
  ASSERT_TRUE(rig.wait_sleeper());
  EXPECT_TRUE(rig.all().empty());
  // The second run fires 60 s after the first start, not 60 s after its own, so the schedule
  // counts from the tick kept in the cursor.
  rig.clock->advance(1s);  // 60 s after the first start
  ASSERT_TRUE(rig.wait_count(1));
  ASSERT_TRUE(rig.wait_sleeper());
  stop_cron(*second);

  // Five whole periods pass with nothing running.
  rig.clock->advance(300s);  // down for five periods
  auto third = cron->start("c", rig.context());
  ASSERT_TRUE(third);
  // A third start fires one make-up tick at once, one event, not five.
  ASSERT_TRUE(rig.wait_count(2));
  ASSERT_TRUE(rig.wait_sleeper());
  EXPECT_EQ(rig.all().size(), 2u);
  // The next period counts from the make-up tick, so 59 s later there is still nothing new.
  rig.clock->advance(59s);
  ASSERT_TRUE(rig.wait_sleeper());
  EXPECT_EQ(rig.all().size(), 2u);
  rig.clock->advance(1s);  // a period after the made-up tick
  ASSERT_TRUE(rig.wait_count(3));
  ASSERT_TRUE(rig.wait_sleeper());
  stop_cron(*third);
  EXPECT_EQ(rig.stream("s").size(), 3u);
}

// Lets `d` of manual time pass and waits until the connector sleeps again.
void pass(util::ManualClock& clock, util::Clock::Duration d) {
  // Reads the sleep count before advancing; waiting for one more sleep proves the connector
  // handled the time and went back to waiting.
  const auto begun = clock.sleeps_begun();
  clock.advance(d);
  ASSERT_TRUE(clock.await_sleeps(begun + 1, 20s));
}

// A firing the store refuses is warned about once and offered again every kRecordRetry; the
// schedule waits for it, the store taking it is the tick (once, after four periods refused), the
// tick is kept only then, and the next one comes a period later. A request refused after its
// message went on record is offered alone. A stop while refused says so, and the next start
// fires at once, as for a missed tick.
TEST(CronConnectorTest, AFiringTheStoreRefusesFiresOnceWhenItIsTakenAndIsKeptOnlyThen) {
  store_test::ScratchDir dir;
  test::RefusingStore refusing(dir);
  using Refuse = test::RefusingStore::Refuse;
  Rig rig(refusing.store);
  auto cron = build_cron("type: cron\nevery_secs: 10\ncontent: tick\nstream_id: s\npipeline: p");
  ::testing::internal::CaptureStderr();
  auto handle = cron->start("c", rig.context());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(rig.wait_sleeper());
  // The start saves a non-empty cursor under "cron:c", and it serves as the baseline for "kept
  // only when taken".
  const auto kept_at_start = rig.cursors->load("cron:c");
  ASSERT_TRUE(kept_at_start && *kept_at_start);
  refusing.refuse(Refuse::Everything);
  // The firing at 10 s is refused, then offered again at each of 20 retries of kRecordRetry; with
  // kRecordRetry at 2 s, as the warning below says, 20 retries make 40 s.
  pass(*rig.clock, 10s);
  for (int n = 0; n < 20; ++n) pass(*rig.clock, kRecordRetry);  // four periods
  EXPECT_TRUE(rig.all().empty());
  // 21 offers is the first attempt plus 20 retries; the cursor has not moved, so no tick was kept
  // while refused.
  EXPECT_EQ(*refusing.offered, 21u);
  EXPECT_EQ(rig.cursors->load("cron:c"), kept_at_start);
  // The message goes on record but its request is refused; the next retry offers the request
  // alone, giving two events in all, not a second message.
  refusing.refuse(Refuse::Requests);
  pass(*rig.clock, kRecordRetry);
  refusing.refuse(Refuse::Nothing);
  pass(*rig.clock, kRecordRetry);
  ASSERT_EQ(rig.all().size(), 2u);
  const auto taken = rig.cursors->load("cron:c");
  ASSERT_TRUE(taken && *taken);
  EXPECT_NE(*taken, *kept_at_start);
  // The period counts from when the firing was taken, so 9 s later the connector is still asleep
  // with two events.
  rig.clock->advance(9s);  // still within the period: the same sleep goes on
  ASSERT_TRUE(rig.wait_sleeper());
  EXPECT_EQ(rig.all().size(), 2u);
  pass(*rig.clock, 1s);  // a period after the firing went on record
  ASSERT_EQ(rig.all().size(), 4u);
  auto events = rig.stream("s");
  EXPECT_EQ(test::message_text(events[0]), "tick");
  EXPECT_TRUE(events[1].kind.is<events::PipelineRequested>());
  EXPECT_EQ(events[0].correlation_id, events[1].correlation_id);

  // A new outage at the next firing; stopping during it prints the stop warning.
  refusing.refuse(Refuse::Everything);
  pass(*rig.clock, 10s);
  stop_cron(*handle);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string refused =
      "warning: cron 'c': the store refused a message (connection error: disk is full); it is "
      "offered again every 2 s until it is on record\n";
  // The refusal warning is printed once per outage, followed by one line when the store records
  // again, not once per retry.
  EXPECT_EQ(err, refused + "cron 'c': the store records messages again\n" + refused +
                     "warning: cron 'c': stopped before the store took a firing; the next start "
                     "fires it\n");

  refusing.refuse(Refuse::Nothing);
  auto again = cron->start("c", rig.context());
  ASSERT_TRUE(again);
  // After the unfinished firing, a new start fires at once, bringing both events to six.
  ASSERT_TRUE(rig.wait_count(6));
  stop_cron(*again);
}

// A daily 08:00 missed while stopped fires once at the next start, and a later start fires nothing
// until tomorrow's 08:00.
TEST(CronConnectorTest, DailyAtPassedWhileDownFiresOnceAtStart) {
  TzGuard tz("UTC0");
  Rig rig;
  auto cron = build_cron("type: cron\nat: '08:00'\ncontent: morning\nstream_id: s");
  rig.clock->set(at("2030-01-01T07:00:00Z"));
  auto first = cron->start("c", rig.context());
  ASSERT_TRUE(first);
  ASSERT_TRUE(rig.wait_sleeper());
  stop_cron(*first);

  rig.clock->set(at("2030-01-01T09:00:00Z"));  // 08:00 passed while down
  auto second = cron->start("c", rig.context());
  ASSERT_TRUE(second);
  ASSERT_TRUE(rig.wait_count(1));
  ASSERT_TRUE(rig.wait_sleeper());
  stop_cron(*second);

  // The 09:00 make-up was kept as a tick, so at 10:00 no 08:00 has passed since it.
  rig.clock->set(at("2030-01-01T10:00:00Z"));  // nothing due since the 09:00 tick
  auto third = cron->start("c", rig.context());
  ASSERT_TRUE(third);
  ASSERT_TRUE(rig.wait_sleeper());
  EXPECT_EQ(rig.all().size(), 1u);
  stop_cron(*third);
}

}  // namespace
}  // namespace velk::connectors
