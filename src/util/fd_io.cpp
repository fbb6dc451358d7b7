#include "util/fd_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace velk::util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<PipePair, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError::from_errno(errno));
  return PipePair{.read = UniqueFd(fds[0]), .write = UniqueFd(fds[1])};
}

std::expected<void, OsError> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(OsError::from_errno(errno));
  return {};
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it no wait of this object could ever be cancelled.
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void WakeFd::notify() noexcept {
  const std::uint64_t one = 1;
  // A full counter (impossible in practice) still leaves the descriptor readable.
  [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

std::expected<void, OsError> write_all(int fd, std::string_view data,
                                       std::chrono::steady_clock::time_point deadline, int wake) {
  return write_all(fd, data, system_clock(), deadline, wake);
}

std::expected<void, OsError> write_all(int fd, std::string_view data, Clock& clock,
                                       Clock::TimePoint deadline, int wake) {
  // A blocked write looks at the clock at least this often, so a clock that tests move by hand
  // ends it as surely as real time does.
  constexpr auto kClockSlice = std::chrono::milliseconds(50);
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto now = clock.steady_now();
    if (now >= deadline)
      return std::unexpected(OsError{.code = ETIMEDOUT, .message = "write timed out"});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const int timeout_ms =
        static_cast<int>(std::min<std::chrono::milliseconds>(left, kClockSlice).count());
    pollfd fds[2] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                     {.fd = wake, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno(errno));
    }
    if (wake >= 0 && (fds[1].revents & POLLIN))
      return std::unexpected(OsError{.code = ECANCELED, .message = "write cancelled"});
    if (ready == 0) continue;

    // A reader that has gone away must show up as EPIPE, not as a signal that ends the
    // process: block SIGPIPE for this thread around the write and take back the one the write
    // raised (unless one was already pending before).
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old_mask;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    const ssize_t n = ::write(fd, data.data() + pos, data.size() - pos);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    if (n < 0) {
      if (err == EINTR || err == EAGAIN) continue;
      return std::unexpected(OsError::from_errno(err));
    }
    if (n == 0)
      return std::unexpected(OsError{.code = EIO, .message = "failed to write whole buffer"});
    pos += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace velk::util
