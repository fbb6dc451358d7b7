#include "util/stdout_share.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace velk::util {

namespace {

// What the writer takes off the queue for one write.
constexpr std::size_t kChunk = 64 * 1024;

constexpr std::string_view kDroppedNote =
    "velk: standard output is not being read; console lines it did not take are dropped\n";

// Writes all of `text`, waiting for the reader as long as it takes; false when the output
// refuses (SIGPIPE stays ignored in the process: a closed pipe shows as EPIPE).
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether a short write to `fd` cannot wait now: a regular file, or a pipe with room (poll's
// POLLOUT promises a free buffer, which takes a write of up to PIPE_BUF bytes whole). A terminal
// promises no such thing: there the writer thread says it.
bool takes_a_short_write_now(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISFIFO(st.st_mode)) return false;
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0;
}

// Before never_wait: the caller waits for the reader.
void put_waiting(int fd, std::string_view text) {
  if (text.empty()) return;
  if (fd == STDOUT_FILENO) {
    ::flockfile(stdout);
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    ::funlockfile(stdout);
    return;
  }
  (void)write_all(fd, text);
}

}  // namespace

StdoutShare& StdoutShare::process() {
  // Never destroyed: a service's last lines may still be queued when the process exits.
  static StdoutShare* share = new StdoutShare(STDOUT_FILENO, STDERR_FILENO);
  return *share;
}

StdoutShare::StdoutShare(int fd, int notice_fd) : fd_(fd), notice_fd_(notice_fd) {}

StdoutShare::~StdoutShare() {
  std::jthread writer;
  {
    MutexLock lock(mutex_);
    writer = std::move(writer_);
  }
  // The jthread asks its body to stop and joins it.
}

std::size_t StdoutShare::waiting() const {
  return held_.size() + queued_.size() - queued_head_ + in_flight_;
}

void StdoutShare::drop(std::size_t bytes) {
  if (bytes == 0) return;
  dropped_ += bytes;
  if (said_) return;
  said_ = true;
  // Said at once where that cannot wait, so it shows while the output stays stuck.
  if (takes_a_short_write_now(notice_fd_)) {
    (void)write_all(notice_fd_, kDroppedNote);
    return;
  }
  notice_due_ = true;
  changed_.notify_all();
}

void StdoutShare::hold(std::string& into, std::string_view text) {
  if (text.empty()) return;
  if (failed_ || waiting() + text.size() > kHeldLimit) {
    drop(text.size());
    return;
  }
  into.append(text);
}

void StdoutShare::emit(std::string_view text) {
  if (!never_wait_) {
    put_waiting(fd_, text);
    return;
  }
  hold(queued_, text);
  changed_.notify_all();
}

// The writer thread's body: the one place that waits for the output's reader, with no lock held.
void StdoutShare::write_out(std::stop_token stop) {
  try {
    MutexLock lock(mutex_);
    for (;;) {
      changed_.wait(lock, stop, [&]() REQUIRES(mutex_) {
        return notice_due_ || queued_head_ < queued_.size();
      });
      if (notice_due_) {
        notice_due_ = false;
        lock.unlock();
        (void)write_all(notice_fd_, kDroppedNote);
        lock.lock();
        continue;
      }
      if (queued_head_ == queued_.size()) return;  // asked to stop, and nothing left
      const std::size_t size = std::min(kChunk, queued_.size() - queued_head_);
      std::string chunk = queued_.substr(queued_head_, size);
      queued_head_ += size;
      if (queued_head_ == queued_.size()) {
        queued_.clear();
        queued_head_ = 0;
      } else if (queued_head_ > queued_.size() / 2) {
        queued_.erase(0, queued_head_);
        queued_head_ = 0;
      }
      in_flight_ = size;
      lock.unlock();
      const bool written = write_all(fd_, chunk);
      lock.lock();
      in_flight_ = 0;
      if (!written) {
        // The reader went away (or the output failed): what waits for it is lost, and so is
        // what comes later.
        failed_ = true;
        drop(queued_.size() - queued_head_);
        queued_.clear();
        queued_head_ = 0;
      }
      changed_.notify_all();
    }
  } catch (...) {
    // Nothing here throws but an allocation; the console is then lost, never the process.
  }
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
  if (!writer_.joinable())
    writer_ = std::jthread([this](std::stop_token stop) { write_out(stop); });
}

void StdoutShare::drain(std::chrono::milliseconds limit) {
  std::jthread idle;
  {
    MutexLock lock(mutex_);
    if (!never_wait_) return;
    changed_.wait_for(lock, limit, [&]() REQUIRES(mutex_) {
      return queued_head_ == queued_.size() && in_flight_ == 0 && !notice_due_;
    });
    drop(queued_.size() - queued_head_);
    queued_.clear();
    queued_head_ = 0;
    if (in_flight_ == 0 && !notice_due_) {
      never_wait_ = false;
      idle = std::move(writer_);
    }
  }
  // Joined with no lock held: the writer takes it to see that it is asked to stop.
}

std::size_t StdoutShare::dropped() const {
  MutexLock lock(mutex_);
  return dropped_;
}

}  // namespace velk::util
