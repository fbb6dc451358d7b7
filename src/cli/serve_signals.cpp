/*
 * Turns SIGINT and SIGTERM into a stop request through a pipe. The handler records the signal and
 * writes one byte to a non-blocking pipe. A thread waits on the pipe's read end and on a wake
 * descriptor, empties the pipe and asks the target source to stop. The constructor sets the shared
 * atomics before installing both actions. The destructor clears them, restores the previous
 * actions when asked to, and then wakes and joins the thread.
 */
#include "cli/serve_signals.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velk::cli {
namespace {

// The handler reads these; atomics are used because a signal handler can load them at any moment,
// and a write end of -1 makes the handler write nothing.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_received{0};
std::atomic<bool> g_end_on_second{false};

extern "C" void on_stop_signal(int signal_number) {
  // The write below can change errno in the interrupted code, so errno is put back before
  // returning.
  int saved = errno;
  // A second Ctrl-C means the orderly stop is not wanted: nothing more is recorded.
  if (g_received.exchange(signal_number) != 0 && g_end_on_second.load()) ::_exit(130);
  int fd = g_write_fd.load();
  if (fd >= 0) {
    char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost by dropping this one.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::stop_source target, SecondSignal second, AfterStop after)
    : target_(std::move(target)), after_(after) {
  int fds[2];
  // When the pipe cannot be made, no action is installed and installed_ stays false.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_end_ = util::UniqueFd(fds[0]);
  write_end_ = util::UniqueFd(fds[1]);
  g_received.store(0);
  g_end_on_second.store(second == SecondSignal::end_at_once);
  // This is set before sigaction, so a signal arriving right after installation already finds the
  // pipe.
  g_write_fd.store(write_end_.get());
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &previous_int_) != 0) {
    g_write_fd.store(-1);
    return;
  }
  if (::sigaction(SIGTERM, &action, &previous_term_) != 0) {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    g_write_fd.store(-1);
    return;
  }
  installed_ = true;
  thread_ = std::jthread([this] {
    try {
      for (;;) {
        pollfd fds[2] = {{.fd = read_end_.get(), .events = POLLIN, .revents = 0},
                         {.fd = wake_.fd(), .events = POLLIN, .revents = 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Readiness here is the destructor's wake-up, and it ends the thread even when a byte is
        // also waiting in the pipe.
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          char buffer[64];
          // The non-blocking read drains every byte, so several signals that arrive together give
          // one stop request.
          while (::read(read_end_.get(), buffer, sizeof buffer) > 0) {}
          target_.request_stop();
        }
      }
    } catch (...) {
      // Any failure in the loop still ends in a stop, so the service does not go on with no thread
      // turning signals into stops.
      target_.request_stop();
    }
  });
}

StopSignals::~StopSignals() {
  // Kept, the handler finds no pipe and no second-signal ending: the signal is only noted.
  g_end_on_second.store(false);
  g_write_fd.store(-1);
  if (installed_ && after_ == AfterStop::restore) {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
  }
  // The wake-up comes after the globals are cleared, so the thread ends once no later signal can
  // reach the pipe.
  wake_.notify();
  if (thread_.joinable()) thread_.join();
}

int StopSignals::received() const noexcept {
  return g_received.load();
}

}  // namespace velk::cli
