#pragma once
// The service's own handling of Ctrl-C and SIGTERM: for as long as a StopSignals lives, either
// signal asks its stop source to stop instead of ending the process, so the service can shut
// down in order. When it goes, the previous actions come back, or, for a process that stops only
// once, the handlers stay and take every later signal without effect, so a signal repeated during
// the stop's last steps cannot kill the process it has already stopped
// (ServeSignals.ASignalAfterTheStopIsTakenWithoutEffect).

#include <csignal>
#include <stop_token>
#include <thread>

#include "util/fd_io.hpp"

namespace velk::cli {

// What a second signal does while the first one's stop is still under way.
enum class SecondSignal {
  stop_again,   // asks for the stop again (the stop already under way goes on)
  end_at_once,  // ends the process at once with status 130
};

// What the handlers do once the StopSignals goes.
enum class AfterStop {
  restore,          // the previous actions come back
  keep_until_exit,  // the handlers stay; a later SIGINT or SIGTERM has no effect
};

// One at a time per process (the handler writes to a single pipe). The handler only writes
// one byte to a pipe; a thread of this object turns that into the stop request.
class StopSignals {
 public:
  explicit StopSignals(std::stop_source target, SecondSignal second = SecondSignal::stop_again,
                       AfterStop after = AfterStop::restore);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Restores the previous actions (or leaves the handlers without effect), then ends the thread.
  ~StopSignals();

  // False when the handlers could not be installed (the caller then treats it as a stop).
  bool installed() const noexcept { return installed_; }
  // The signal that asked for the stop, 0 while none has.
  int received() const noexcept;

 private:
  std::stop_source target_;
  util::UniqueFd read_end_;
  util::UniqueFd write_end_;
  util::WakeFd wake_;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  bool installed_ = false;
  AfterStop after_ = AfterStop::restore;
  std::jthread thread_;
};

}  // namespace velk::cli
