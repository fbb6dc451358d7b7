#pragma once
// The clock seam: the engine's timers, ages and deadlines read time and wait through a Clock, so
// tests can fix time or make it pass at will. The product uses system_clock(); tests use
// ManualClock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "util/mutex.hpp"
#include "util/time.hpp"

namespace velk::util {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Wall time, for timestamps, ages and calendar rules.
  virtual Timestamp now() const = 0;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint steady_now() const = 0;

  // Blocks until `deadline` has passed on this clock or `stop` is requested. Returns true when
  // the deadline passed, false when stopped first.
  virtual bool sleep_until(TimePoint deadline, std::stop_token stop) = 0;
  bool sleep_for(Duration d, std::stop_token stop) { return sleep_until(steady_now() + d, stop); }

  // Waits on `cv` (with `lock`, a std::unique_lock or a MutexLock, held on entry and on return)
  // until `pred` holds, `stop` is requested or `deadline` passes on this clock. Returns pred() as
  // of the return.
  template <class Lock, class Pred>
  bool wait_until(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                  TimePoint deadline, Pred pred);

 protected:
  // How long a waiter may block on its condition variable before looking at this clock again;
  // none for a clock that follows the system's steady clock.
  virtual bool follows_system_time() const = 0;
};

// `from` + `d`, or TimePoint::max() when the sum would pass the end of the clock's range: a
// wait too long to express waits for ever instead of wrapping into the past.
template <class Rep, class Period>
constexpr Clock::TimePoint saturating_deadline(Clock::TimePoint from,
                                               std::chrono::duration<Rep, Period> d) {
  // Compared in the units of `d`, so a long duration is never converted to nanoseconds before it
  // is known to fit.
  using Given = std::chrono::duration<Rep, Period>;
  if (d > std::chrono::duration_cast<Given>(Clock::TimePoint::max() - from))
    return Clock::TimePoint::max();
  return from + std::chrono::duration_cast<Clock::Duration>(d);
}

// Blocks the calling thread until `stop` is requested or `deadline` passes on the system's steady
// clock (TimePoint::max(), the default, waits for the stop alone). Returns whether the stop was
// requested. For a thread whose only work is to outlast its owner's stop
// (Clock.WaitForStopEndsOnTheStopOrTheDeadline).
bool wait_for_stop(std::stop_token stop, Clock::TimePoint deadline = Clock::TimePoint::max());

// The process's clock over the system's wall and steady clocks.
Clock& system_clock();
std::shared_ptr<Clock> shared_system_clock();

// A clock that stands still until advanced. Sleepers wake when `advance` or `set` moves time
// past their deadlines. Safe to use from several threads at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp(1'700'000'000, 0));

  Timestamp now() const override;
  TimePoint steady_now() const override;
  bool sleep_until(TimePoint deadline, std::stop_token stop) override;

  // Moves both the wall and the steady time forward by `d` and wakes every sleeper.
  void advance(Duration d);
  // Sets the wall time (the steady time moves forward by the difference when it is positive).
  void set(Timestamp wall);
  // The number of threads blocked in sleep_until right now; lets tests wait for a sleeper.
  int sleepers() const;
  // The number of sleep_until calls begun since the clock was made. A call counts once it
  // waits: time advanced after the count was seen reaches that sleeper.
  std::uint64_t sleeps_begun() const;
  // Waits in real time, at most `limit`, until `n` sleep_until calls have begun. Returns
  // whether they have. Lets a test drive a loop one tick at a time: advance, then wait for
  // the loop's next sleep.
  bool await_sleeps(std::uint64_t n, std::chrono::steady_clock::duration limit);

 protected:
  bool follows_system_time() const override { return false; }

 private:
  mutable Mutex mutex_;
  std::condition_variable_any moved_;
  Timestamp wall_ GUARDED_BY(mutex_);
  Duration steady_ GUARDED_BY(mutex_) = Duration::zero();
  int sleepers_ GUARDED_BY(mutex_) = 0;
  std::uint64_t sleeps_begun_ GUARDED_BY(mutex_) = 0;
};

// The caller's lock is held whenever `pred` runs, which the lock analysis cannot see through a
// lock of any type.
template <class Lock, class Pred>
bool Clock::wait_until(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                       TimePoint deadline, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
  if (follows_system_time()) return cv.wait_until(lock, stop, deadline, pred);
  // A manual clock cannot wake this condition variable, so look at it every millisecond.
  while (!pred()) {
    if (stop.stop_requested() || steady_now() >= deadline) return pred();
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), pred);
  }
  return true;
}

}  // namespace velk::util
