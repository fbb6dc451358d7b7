#include "util/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "util/os_error.hpp"

namespace velk::util {

namespace {

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

std::expected<FileLock, FileLockError> FileLock::try_acquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(
        FileLockError{.held = false, .holder = std::nullopt, .message = os_error_text(errno)});
  // A lock of the open file itself (not of the process), so a second holder in the same
  // process is refused too; the holder writes its pid into the file for the refused to name.
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      // The pid is only a courtesy to the refused; the lock holds without it.
    }
    return FileLock(fd);
  }
  int err = errno;
  FileLockError error;
  if (err == EACCES || err == EAGAIN) {
    error.held = true;
    char text[32] = {};
    ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got > 0) {
      long pid = std::strtol(text, nullptr, 10);
      if (pid > 0) error.holder = static_cast<pid_t>(pid);
    }
  } else {
    error.message = os_error_text(err);
  }
  ::close(fd);
  return std::unexpected(std::move(error));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velk::util
