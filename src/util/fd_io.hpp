#pragma once
// Descriptor I/O: owned descriptors, close-on-exec pipes, a wake-up for poll(), and a write that
// gives up at a deadline or on a wake-up instead of blocking for ever.

#include <chrono>
#include <expected>
#include <string_view>

#include "util/clock.hpp"
#include "util/os_error.hpp"

namespace velk::util {

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec.
struct PipePair {
  UniqueFd read;
  UniqueFd write;
};
std::expected<PipePair, OsError> make_pipe();

// Sets O_NONBLOCK on the open file description of `fd`.
std::expected<void, OsError> set_nonblocking(int fd);

// Wakes a thread blocked in poll(): an eventfd that becomes readable once notified and stays so.
// Safe to notify from any thread, any number of times.
class WakeFd {
 public:
  WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  void notify() noexcept;
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Writes all of `data` to `fd` until `deadline` on `clock` (the overload without one: the
// system's steady clock), or until `wake` (when >= 0) becomes readable. Never raises SIGPIPE: a
// closed reader is the error EPIPE. A write that accepts no bytes is an error. On a deadline the
// error has code ETIMEDOUT and the message "write timed out"; on a wake-up, ECANCELED and "write
// cancelled". `fd` must be non-blocking for the deadline to hold (set_nonblocking).
std::expected<void, OsError> write_all(int fd, std::string_view data,
                                       std::chrono::steady_clock::time_point deadline,
                                       int wake = -1);
std::expected<void, OsError> write_all(int fd, std::string_view data, Clock& clock,
                                       Clock::TimePoint deadline, int wake = -1);

}  // namespace velk::util
