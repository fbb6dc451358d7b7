/*
 * Supplies the two Clock implementations: a process-wide clock over the system's wall and steady
 * clocks that sleeps through wait_for_stop, and ManualClock, whose readings move only when advance
 * or set is called. ManualClock keeps its wall and steady times, its sleeper counts and one
 * condition variable under a single mutex. Every sleep and every await_sleeps waits on that
 * variable, and every move of time notifies it, so each waiter rechecks its condition whenever the
 * clock moves.
 */
#include "util/clock.hpp"

namespace velk::util {

namespace {

class SystemClock final : public Clock {
 public:
  Timestamp now() const override { return Timestamp::now(); }
  TimePoint steady_now() const override { return std::chrono::steady_clock::now(); }

  bool sleep_until(TimePoint deadline, std::stop_token stop) override {
    return !wait_for_stop(stop, deadline);
  }

 protected:
  bool follows_system_time() const override { return true; }
};

}  // namespace

bool wait_for_stop(std::stop_token stop, Clock::TimePoint deadline) {
  // Nothing notifies this condition variable: only the stop callback or the deadline wakes it.
  Mutex mutex;
  std::condition_variable_any cv;
  MutexLock lock(mutex);
  // TimePoint::max() takes the untimed wait, so no deadline is computed at the very end of the
  // clock's range.
  if (deadline == Clock::TimePoint::max())
    cv.wait(lock, stop, [] { return false; });
  else
    cv.wait_until(lock, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

std::shared_ptr<Clock> shared_system_clock() {
  // Made once, on first use, as a function-local static; every caller shares this one object.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Clock& system_clock() {
  return *shared_system_clock();
}

ManualClock::ManualClock(Timestamp start) : wall_(start) {}

Timestamp ManualClock::now() const {
  MutexLock lock(mutex_);
  return wall_;
}

Clock::TimePoint ManualClock::steady_now() const {
  MutexLock lock(mutex_);
  return TimePoint(steady_);
}

bool ManualClock::sleep_until(TimePoint deadline, std::stop_token stop) {
  MutexLock lock(mutex_);
  ++sleepers_;
  ++sleeps_begun_;
  // Wakes await_sleeps callers, which wait on the same condition variable for sleeps_begun_ to
  // reach their count.
  moved_.notify_all();
  const bool passed =
      moved_.wait(lock, stop, [&]() REQUIRES(mutex_) { return TimePoint(steady_) >= deadline; });
  --sleepers_;
  return passed;
}

void ManualClock::advance(Duration d) {
  {
    MutexLock lock(mutex_);
    steady_ += d;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Splits d into whole seconds and a nanosecond remainder, then carries: wall 10 s + 800000000
    // ns advanced by 500 ms gives total 1300000000, so seconds becomes 11 and nanos 300000000.
    std::int64_t total = static_cast<std::int64_t>(wall_.nanos()) + nanos % 1'000'000'000;
    std::int64_t seconds = wall_.seconds() + nanos / 1'000'000'000;
    if (total >= 1'000'000'000) {
      total -= 1'000'000'000;
      ++seconds;
    } else if (total < 0) {
      total += 1'000'000'000;
      --seconds;
    }
    wall_ = Timestamp(seconds, static_cast<std::uint32_t>(total));
  }
  moved_.notify_all();
}

void ManualClock::set(Timestamp wall) {
  {
    MutexLock lock(mutex_);
    const auto delta = wall.to_sys_time() - wall_.to_sys_time();
    // A backward set moves only the wall time, so steady_now does not go back.
    if (delta > Duration::zero()) steady_ += std::chrono::duration_cast<Duration>(delta);
    wall_ = wall;
  }
  moved_.notify_all();
}

int ManualClock::sleepers() const {
  MutexLock lock(mutex_);
  return sleepers_;
}

std::uint64_t ManualClock::sleeps_begun() const {
  MutexLock lock(mutex_);
  return sleeps_begun_;
}

bool ManualClock::await_sleeps(std::uint64_t n, std::chrono::steady_clock::duration limit) {
  MutexLock lock(mutex_);
  return moved_.wait_for(lock, limit, [&]() REQUIRES(mutex_) { return sleeps_begun_ >= n; });
}

}  // namespace velk::util
