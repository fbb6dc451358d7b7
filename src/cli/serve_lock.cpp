#include "cli/serve_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "assembly/builder.hpp"
#include "util/mutex.hpp"
#include "util/os_error.hpp"

namespace velk::cli {

namespace {

// SQLite locks bytes from 2^30 up to 2^30 + 511 of a database file; this byte is far from them.
constexpr off_t kServeLockByte = off_t(1) << 40;

// The store files this process has opened for the lock, by device and inode. A descriptor here
// is never closed: closing any descriptor of a file drops every POSIX lock the process holds on
// it, SQLite's own among them, so the lock is let go by unlocking the byte instead.
struct OpenStoreFiles {
  struct File {
    int fd = -1;
    bool held = false;
  };
  util::Mutex mutex;
  std::map<std::pair<dev_t, ino_t>, File> files GUARDED_BY(mutex);
};

OpenStoreFiles& open_store_files() {
  static OpenStoreFiles* files = new OpenStoreFiles();  // never destroyed, as its descriptors
  return *files;
}

struct flock serve_byte(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kServeLockByte;
  lock.l_len = 1;
  return lock;
}

std::string refused(const std::filesystem::path& store, std::optional<pid_t> holder) {
  return fmt::format("another velk serve ({}) is already serving the store {}",
                     holder ? fmt::format("pid {}", *holder) : std::string("pid unknown"),
                     store.string());
}

// The descriptor of the store file `path` names (made when missing), or the errno.
std::expected<OpenStoreFiles::File*, int> store_file(OpenStoreFiles& registry,
                                                     const std::filesystem::path& path)
    REQUIRES(registry.mutex) {
  struct stat seen {};
  if (::stat(path.c_str(), &seen) == 0) {
    auto found = registry.files.find({seen.st_dev, seen.st_ino});
    if (found != registry.files.end()) return &found->second;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  if (::fstat(fd, &seen) != 0) return std::unexpected(errno);  // kept open: see above
  auto [entry, added] = registry.files.try_emplace({seen.st_dev, seen.st_ino});
  // A file made meanwhile under another name keeps its first descriptor; this one stays open.
  if (added) entry->second.fd = fd;
  return &entry->second;
}

}  // namespace

std::expected<std::optional<ServeLock>, std::string> lock_served_store(
    const events::StoreBackend& backend) {
  const auto* sqlite = std::get_if<events::SqliteBackend>(&backend);
  if (sqlite == nullptr) return std::nullopt;
  if (auto created = assembly::create_store_directory(backend); !created)
    return std::unexpected(std::move(created.error()));
  const std::filesystem::path& store = sqlite->path;
  auto failed = [&](const std::filesystem::path& what, std::string reason) {
    return std::unexpected(fmt::format("failed to lock {}: {}", what.string(), reason));
  };

  OpenStoreFiles& registry = open_store_files();
  util::MutexLock guard(registry.mutex);
  auto file = store_file(registry, store);
  if (!file) return failed(store, util::os_error_text(file.error()));

  // The holder's pid, beside the store's real path: every symlink to it finds the same file.
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(store, error);
  if (error) return failed(store, error.message());
  std::filesystem::path pid_path = real;
  pid_path += ".serve.lock";
  auto pid_file = util::FileLock::try_acquire(pid_path);
  if (!pid_file) {
    if (!pid_file.error().held) return failed(pid_path, pid_file.error().message);
    return std::unexpected(refused(store, pid_file.error().holder));
  }

  // The store file's own lock: what a hard link under another name meets.
  if ((*file)->held) return std::unexpected(refused(store, ::getpid()));
  struct flock lock = serve_byte(F_WRLCK);
  if (::fcntl((*file)->fd, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) return std::unexpected(refused(store, std::nullopt));
    return failed(store, util::os_error_text(err));
  }
  (*file)->held = true;
  return std::optional<ServeLock>(ServeLock(std::move(*pid_file), (*file)->fd));
}

ServeLock::ServeLock(ServeLock&& other) noexcept
    : pid_file_(std::move(other.pid_file_)), fd_(std::exchange(other.fd_, -1)) {}

ServeLock& ServeLock::operator=(ServeLock&& other) noexcept {
  if (this != &other) {
    release();
    pid_file_ = std::move(other.pid_file_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ServeLock::~ServeLock() {
  release();
}

void ServeLock::release() noexcept {
  if (fd_ < 0) return;
  OpenStoreFiles& registry = open_store_files();
  util::MutexLock guard(registry.mutex);
  struct flock unlock = serve_byte(F_UNLCK);
  (void)::fcntl(fd_, F_OFD_SETLK, &unlock);
  for (auto& [key, file] : registry.files)
    if (file.fd == fd_) file.held = false;
  fd_ = -1;
}

}  // namespace velk::cli
