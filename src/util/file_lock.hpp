#pragma once
// An exclusive advisory lock on a file, held for the life of one object. The kernel lets go of
// it when the holding process ends in any way (a crash or kill -9 included), so a lock does not
// outlive its holder. The lock belongs to the open file, so a second try in the same process
// is refused as well. The holder's pid is written into the file for whoever is refused.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace velk::util {

struct FileLockError {
  // Someone holds the lock: its pid when the file names it.
  bool held = false;
  std::optional<pid_t> holder;
  // Otherwise the file could not be opened or locked: the system's text with its number.
  std::string message;
};

class FileLock {
 public:
  // Creates `path` when missing and takes its lock without waiting.
  static std::expected<FileLock, FileLockError> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock (closing the file does).
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velk::util
