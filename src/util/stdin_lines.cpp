#include "util/stdin_lines.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace velk::util {

StdinLines::StdinLines(int fd) : fd_(fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  } else {
    wake_error_ = errno;
  }
}

StdinLines::~StdinLines() {
  {
    MutexLock lock(mutex_);
    closing_ = true;
  }
  wake_reader();
  if (reader_.joinable()) reader_.join();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

StdinLines& StdinLines::process() {
  // Never destroyed: a reader may still wait in another thread while the process exits, and
  // the reading thread, when one runs then, only sleeps in poll().
  static StdinLines* const lines = new StdinLines(STDIN_FILENO);
  return *lines;
}

InputLine StdinLines::read_line(std::stop_token stop) {
  return wait(false, std::move(stop));
}

InputLine StdinLines::read_prompt_line(std::stop_token stop) {
  return wait(true, std::move(stop));
}

bool StdinLines::reader_running() const {
  MutexLock lock(mutex_);
  return running_;
}

std::size_t StdinLines::waiting() const {
  MutexLock lock(mutex_);
  return prompts_.size() + readers_.size();
}

InputLine StdinLines::wait(bool prompt, std::stop_token stop) {
  Waiter self;
  MutexLock lock(mutex_);
  auto& queue = prompt ? prompts_ : readers_;
  queue.push_back(&self);

  InputLine out{InputLine::Status::Stopped, {}, 0};
  for (;;) {
    // A reader that is told to stop leaves a line that is already there for the next one.
    if (stop.stop_requested()) break;
    if (is_turn_locked(&self) && ready_locked()) {
      out = take_locked();
      break;
    }
    start_reader_locked();
    changed_.wait(lock, stop, [&]() REQUIRES(mutex_) {
      return (is_turn_locked(&self) && ready_locked()) || (!running_ && needs_reading_locked());
    });
  }

  queue.erase(std::find(queue.begin(), queue.end(), &self));
  const bool nobody_waits = prompts_.empty() && readers_.empty();
  lock.unlock();
  changed_.notify_all();
  // The reading thread sleeps until the input moves; tell it that nobody needs it any more.
  if (nobody_waits) wake_reader();
  return out;
}

bool StdinLines::is_turn_locked(const Waiter* w) const {
  if (!prompts_.empty()) return prompts_.front() == w;
  return !readers_.empty() && readers_.front() == w;
}

bool StdinLines::ready_locked() const {
  return buffer_.find('\n') != std::string::npos || ended_ || read_error_ != 0 || wake_error_ != 0;
}

bool StdinLines::needs_reading_locked() const {
  return !closing_ && !ended_ && read_error_ == 0 && wake_error_ == 0 &&
         (!prompts_.empty() || !readers_.empty()) && buffer_.find('\n') == std::string::npos;
}

InputLine StdinLines::take_locked() {
  if (const auto eol = buffer_.find('\n'); eol != std::string::npos) {
    InputLine line{InputLine::Status::Line, buffer_.substr(0, eol + 1), 0};
    buffer_.erase(0, eol + 1);
    return line;
  }
  // The last line of the input, without its line feed.
  if (!buffer_.empty()) {
    InputLine line{InputLine::Status::Line, std::move(buffer_), 0};
    buffer_.clear();
    return line;
  }
  if (const int error = wake_error_ != 0 ? wake_error_ : read_error_; error != 0)
    return InputLine{InputLine::Status::Failed, {}, error};
  return InputLine{InputLine::Status::End, {}, 0};
}

void StdinLines::start_reader_locked() {
  if (running_ || !needs_reading_locked()) return;
  // A thread that left its loop has given up the lock for good, so it is joined here at once.
  if (reader_.joinable()) reader_.join();
  try {
    reader_ = std::thread([this] { run_reader(); });
    running_ = true;
  } catch (const std::system_error& e) {
    read_error_ = e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
}

void StdinLines::wake_reader() {
  if (wake_write_ < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
}

void StdinLines::run_reader() noexcept {
  MutexLock lock(mutex_);
  try {
    while (needs_reading_locked()) read_once();
  } catch (...) {
    // Only the work done with the lock held can throw, so it is held here.
    read_error_ = ENOMEM;
  }
  running_ = false;
  changed_.notify_all();
}

void StdinLines::read_once() {
  // Nothing between the unlock and the lock below throws, so the caller's guard holds the lock
  // again whenever this returns or throws.
  mutex_.unlock();
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
  char chunk[4096];
  ssize_t got = 0;
  bool end = false;
  int error = 0;
  if (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR && errno != EAGAIN) error = errno;
  } else {
    if (fds[1].revents & POLLIN) {
      char sink[64];
      while (::read(wake_read_, sink, sizeof sink) > 0) {}
    }
    if (fds[0].revents & POLLNVAL) {
      end = true;  // no descriptor there: nothing will ever come
    } else if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      got = ::read(fd_, chunk, sizeof chunk);
      if (got == 0) {
        end = true;
      } else if (got < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        got = 0;
      }
    }
  }
  mutex_.lock();
  if (got > 0) buffer_.append(chunk, static_cast<std::size_t>(got));
  if (end) ended_ = true;
  if (error != 0) read_error_ = error;
  if (got > 0 || end || error != 0) changed_.notify_all();
}

}  // namespace velk::util
