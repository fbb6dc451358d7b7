#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velk::util {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesOnlyWhenTimePassesItsDeadline) {
  ManualClock clock(Timestamp(100, 0));
  std::atomic<int> woke{0};
  std::jthread sleeper([&](std::stop_token stop) {
    if (clock.sleep_for(10s, stop)) woke = 1;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.now(), Timestamp(110, 0));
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
    std::jthread setter([&] {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mutex);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(clock.wait_until(cv, lock, {}, clock.steady_now() + 1h, [&] { return ready; }));
    ready = false;
    const auto deadline = clock.steady_now() + 30ms;
    if (manual) manual_clock.advance(31ms);
    EXPECT_FALSE(clock.wait_until(cv, lock, {}, deadline, [&] { return ready; }));
  }
}

}  // namespace
}  // namespace velk::util
