#pragma once
// One server per store file, however the file is named. A second server would run every request
// again, and a symlink or a hard link to the store is the same file: the lock is taken on the
// store file itself (a byte far past any SQLite uses for its own locks), so every name of it
// meets the same lock. Beside the store's real path, "<store>.serve.lock" is locked as well and
// names the holder's pid for whoever is refused. Both locks go with the process however it ends,
// so a killed server does not block the next one
// (ServeLockTest.EveryNameOfTheStoreMeetsOneLockAndItsStoreStaysUsable;
// test_serve.py::test_one_server_per_store_until_it_dies and
// test_serve.py::test_a_link_to_the_store_meets_the_same_lock across processes).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "events/store/factory.hpp"
#include "util/file_lock.hpp"

namespace velk::cli {

class ServeLock {
 public:
  ServeLock(ServeLock&& other) noexcept;
  ServeLock& operator=(ServeLock&& other) noexcept;
  ServeLock(const ServeLock&) = delete;
  ServeLock& operator=(const ServeLock&) = delete;
  ~ServeLock();

 private:
  friend std::expected<std::optional<ServeLock>, std::string> lock_served_store(
      const events::StoreBackend& backend);
  ServeLock(util::FileLock pid_file, int store_fd)
      : pid_file_(std::move(pid_file)), fd_(store_fd) {}
  void release() noexcept;

  util::FileLock pid_file_;
  int fd_ = -1;  // the store file's descriptor, kept open for the process's life (see .cpp)
};

// Makes the store's folder and file when missing and takes both locks. Refused: "another velk
// serve (pid N) is already serving the store <path as written>" ("pid unknown" when the holder
// came through another name whose lock file names it); a file that cannot be opened or locked:
// "failed to lock <path>: <reason>". No lock for a backend other than a file.
std::expected<std::optional<ServeLock>, std::string> lock_served_store(
    const events::StoreBackend& backend);

}  // namespace velk::cli
