#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velk::util {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesOnlyWhenTimePassesItsDeadline) {
  ManualClock clock(Timestamp(100, 0));
  // A sleep of 10 s, once 9 s have passed, is still a sleep: stopping it now reports the stop,
  // not its deadline.
  std::stop_source stop;
  std::atomic<int> short_sleep{-1};
  std::jthread stopped([&] { short_sleep = clock.sleep_for(10s, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.await_sleeps(1, 60s));
  clock.advance(9s);
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(short_sleep.load(), 0);

  // The 10th second ends it.
  std::atomic<int> full_sleep{-1};
  std::jthread sleeper(
      [&](std::stop_token token) { full_sleep = clock.sleep_for(10s, token) ? 1 : 0; });
  ASSERT_TRUE(clock.await_sleeps(2, 60s));
  clock.advance(9s);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(full_sleep.load(), 1);
  EXPECT_EQ(clock.now(), Timestamp(119, 0));
}

TEST(ManualClock, StopEndsASleepAtOnce) {
  ManualClock clock;
  std::stop_source source;
  std::atomic<bool> result{true};
  std::jthread sleeper([&] { result = clock.sleep_for(1h, source.get_token()); });
  while (clock.sleepers() == 0) std::this_thread::yield();
  source.request_stop();
  sleeper.join();
  EXPECT_FALSE(result.load());
}

TEST(ManualClock, AdvanceCarriesNanosecondsAndSetMovesSteadyTimeForward) {
  ManualClock clock(Timestamp(5, 900'000'000));
  clock.advance(200ms);
  EXPECT_EQ(clock.now(), Timestamp(6, 100'000'000));
  const auto before = clock.steady_now();
  clock.set(Timestamp(16, 100'000'000));
  EXPECT_EQ(clock.steady_now() - before, std::chrono::seconds(10));
  clock.set(Timestamp(1, 0));  // the wall clock may go back; the steady clock never does
  EXPECT_EQ(clock.steady_now() - before, std::chrono::seconds(10));
}

TEST(Clock, WaitUntilSeesThePredicateTheDeadlineAndStop) {
  for (bool manual : {false, true}) {
    ManualClock manual_clock;
    Clock& clock = manual ? static_cast<Clock&>(manual_clock) : system_clock();
    std::mutex mutex;
    std::condition_variable_any cv;
    bool ready = false;
    // The lock is taken before the setter starts, so the setter gets it only once the wait has
    // given it up: the predicate comes true while the wait waits.
    std::unique_lock lock(mutex);
    std::jthread setter([&] {
      std::lock_guard setting(mutex);
      ready = true;
      cv.notify_all();
    });
    EXPECT_TRUE(clock.wait_until(cv, lock, {}, clock.steady_now() + 1h, [&] { return ready; }));
    ready = false;
    const auto deadline = clock.steady_now() + 30ms;
    if (manual) manual_clock.advance(31ms);
    EXPECT_FALSE(clock.wait_until(cv, lock, {}, deadline, [&] { return ready; }));
  }
}

TEST(Clock, WaitForStopEndsOnTheStopOrTheDeadline) {
  // With no deadline only the stop ends the wait; the stop comes from another thread once the
  // waiter is known to have begun.
  std::stop_source source;
  std::atomic<bool> began{false};
  std::atomic<int> stopped{-1};
  std::jthread waiter([&] {
    began = true;
    stopped = wait_for_stop(source.get_token()) ? 1 : 0;
  });
  while (!began) std::this_thread::yield();
  source.request_stop();
  waiter.join();
  EXPECT_EQ(stopped.load(), 1);

  // A deadline ends it unstopped; a token already stopped ends it at once, deadline or not.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_stop({}, start + 20ms));
  EXPECT_GE(std::chrono::steady_clock::now(), start + 20ms);
  EXPECT_TRUE(wait_for_stop(source.get_token(), start + 1h));
  EXPECT_TRUE(wait_for_stop(source.get_token()));
  // The system clock's sleep reports the same two ends the other way round.
  EXPECT_TRUE(system_clock().sleep_for(1ms, {}));
  EXPECT_FALSE(system_clock().sleep_for(1h, source.get_token()));
}

}  // namespace
}  // namespace velk::util
