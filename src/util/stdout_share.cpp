#include "util/stdout_share.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace velk::util {

namespace {

// A pipe takes a write of at most this many bytes whole once poll says it has room.
constexpr std::size_t kChunk = 4096;

constexpr std::string_view kDroppedNote =
    "velk: standard output is not being read; console lines it did not take are dropped\n";

// SIGPIPE stays ignored in the process: a closed pipe shows as a short write, dropped.
void put_waiting(int fd, std::string_view text) {
  if (text.empty()) return;
  if (fd == STDOUT_FILENO) {
    ::flockfile(stdout);
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    ::funlockfile(stdout);
    return;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether `fd` takes a write now, waiting at most `wait`.
bool writable(int fd, std::chrono::milliseconds wait) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  return rc > 0 && (p.revents & POLLOUT) != 0;
}

}  // namespace

StdoutShare& StdoutShare::process() {
  // Never destroyed: a service's last lines may still be queued when the process exits.
  static StdoutShare* share = new StdoutShare(STDOUT_FILENO);
  return *share;
}

StdoutShare::StdoutShare(int fd) : fd_(fd) {}

void StdoutShare::drop(std::size_t bytes) {
  if (bytes == 0) return;
  dropped_ += bytes;
  if (said_) return;
  said_ = true;
  if (writable(STDERR_FILENO, std::chrono::milliseconds(0)))
    (void)!::write(STDERR_FILENO, kDroppedNote.data(), kDroppedNote.size());
}

void StdoutShare::hold(std::string& into, std::string_view text) {
  if (text.empty()) return;
  const std::size_t waiting = held_.size() + queued_.size() - queued_head_;
  if (waiting + text.size() > kHeldLimit) {
    drop(text.size());
    return;
  }
  into.append(text);
}

void StdoutShare::pump(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (queued_head_ < queued_.size()) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(0));
    if (!writable(fd_, left)) break;
    const std::size_t size = std::min(kChunk, queued_.size() - queued_head_);
    ssize_t n = ::write(fd_, queued_.data() + queued_head_, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The reader went away (or the output failed): what waits for it is lost.
      drop(queued_.size() - queued_head_);
      queued_head_ = queued_.size();
      break;
    }
    queued_head_ += static_cast<std::size_t>(n);
  }
  if (queued_head_ == queued_.size()) {
    queued_.clear();
    queued_head_ = 0;
  } else if (queued_head_ > queued_.size() / 2) {
    queued_.erase(0, queued_head_);
    queued_head_ = 0;
  }
}

void StdoutShare::emit(std::string_view text) {
  if (!never_wait_) {
    put_waiting(fd_, text);
    return;
  }
  hold(queued_, text);
  pump(std::chrono::milliseconds(0));
}

void StdoutShare::write(std::string_view text) {
  MutexLock lock(mutex_);
  if (open_ > 0) {
    hold(held_, text);
    return;
  }
  emit(text);
}

void StdoutShare::open_prompt(std::string_view text) {
  MutexLock lock(mutex_);
  ++open_;
  emit(text);
}

void StdoutShare::close_prompt(std::string_view note) {
  MutexLock lock(mutex_);
  emit(note);
  if (open_ > 0) --open_;
  if (open_ == 0) {
    std::string held = std::move(held_);
    held_.clear();
    emit(held);
  }
}

void StdoutShare::never_wait() {
  MutexLock lock(mutex_);
  // What C stdio still buffers goes first, while writes may still wait.
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  never_wait_ = true;
}

void StdoutShare::drain(std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  if (!never_wait_) return;
  pump(limit);
  drop(queued_.size() - queued_head_);
  queued_.clear();
  queued_head_ = 0;
}

std::size_t StdoutShare::dropped() const {
  MutexLock lock(mutex_);
  return dropped_;
}

}  // namespace velk::util
