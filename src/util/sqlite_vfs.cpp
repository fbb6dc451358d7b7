#include "util/sqlite_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace velk::util::sqlite {

namespace {

// A write-ahead log frame starts with a 24-byte header whose bytes 4 to 7 hold the database's
// size after the commit on a commit frame and zero on any other.
constexpr int kFrameHeaderBytes = 24;
// The unix VFS writes at most 128 KiB - 1 bytes in one call (it masks the length to 17 bits),
// so what is gathered stays below that.
constexpr std::size_t kGatherLimit = std::size_t{96} << 10;

sqlite3_vfs* base_of(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// The file object of a gathered log. SQLite gives every file szOsFile bytes; a log's real file
// (the base VFS's object) lives after this header, any other file's in place of it.
struct GatheredLog {
  sqlite3_file base{};  // first, so SQLite's pointer is ours
  sqlite3_file* real = nullptr;
  sqlite3_int64 start = 0;  // where `pending` goes in the file
  std::vector<unsigned char> pending;
  bool commit_page_next = false;  // the last write was a commit frame's header
};

constexpr std::size_t kHeaderSpace = (sizeof(GatheredLog) + alignof(std::max_align_t) - 1) /
                                     alignof(std::max_align_t) * alignof(std::max_align_t);

GatheredLog* log_of(sqlite3_file* file) {
  return reinterpret_cast<GatheredLog*>(file);
}

sqlite3_file* real_of(sqlite3_file* file) {
  return log_of(file)->real;
}

// Writes what is gathered; it is dropped whatever the outcome.
int flush(GatheredLog& log) {
  if (log.pending.empty()) return SQLITE_OK;
  const int rc = log.real->pMethods->xWrite(log.real, log.pending.data(),
                                            static_cast<int>(log.pending.size()), log.start);
  log.pending.clear();
  return rc;
}

int x_close(sqlite3_file* file) {
  GatheredLog* log = log_of(file);
  const int flushed = flush(*log);
  sqlite3_file* real = log->real;
  const int closed = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  log->~GatheredLog();
  return flushed != SQLITE_OK ? flushed : closed;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = flush(*log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xRead(real_of(file), buffer, amount, offset);
}

// What SQLite writes to a log: a frame appended as its header, then its page, right after it;
// a page of this transaction's rewritten in place; the headers of this transaction's frames
// rewritten (each after reading its frame) to fix their checksums, the commit frame's last. Only
// the frames appended are held back: a commit frame's page goes out with everything before it,
// and a commit frame's header that has nothing gathered before it (a rewritten one, or the only
// frame of a commit) goes out at once. So nothing is held once a commit's frames are written,
// and SQLite can publish them.
int x_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  GatheredLog& log = *log_of(file);
  const auto size = static_cast<std::size_t>(amount);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const bool commit_page = log.commit_page_next;
  const bool commit_header =
      amount == kFrameHeaderBytes && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  log.commit_page_next = commit_header;
  if (!log.pending.empty() &&
      (offset != log.start + static_cast<sqlite3_int64>(log.pending.size()) ||
       log.pending.size() + size > kGatherLimit)) {
    if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  }
  if (size > kGatherLimit || (commit_header && log.pending.empty()))
    return log.real->pMethods->xWrite(log.real, buffer, amount, offset);
  try {
    if (log.pending.empty()) log.start = offset;
    log.pending.insert(log.pending.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    if (const int rc = flush(log); rc != SQLITE_OK) return rc;
    return log.real->pMethods->xWrite(log.real, buffer, amount, offset);
  }
  return commit_page ? flush(log) : SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = flush(*log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}
int x_sync(sqlite3_file* file, int flags) {
  if (const int rc = flush(*log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xSync(real_of(file), flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = flush(*log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
int x_lock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xLock(real_of(file), level);
}
int x_unlock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xUnlock(real_of(file), level);
}
int x_check_reserved(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  if (const int rc = flush(*log_of(file)); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int x_sector_size(sqlite3_file* file) {
  return real_of(file)->pMethods->xSectorSize(real_of(file));
}
int x_device_characteristics(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}

// A log has no shared memory and is never memory-mapped: version 1 of the methods.
const sqlite3_io_methods kLogMethods = {
    .iVersion = 1,
    .xClose = x_close,
    .xRead = x_read,
    .xWrite = x_write,
    .xTruncate = x_truncate,
    .xSync = x_sync,
    .xFileSize = x_file_size,
    .xLock = x_lock,
    .xUnlock = x_unlock,
    .xCheckReservedLock = x_check_reserved,
    .xFileControl = x_file_control,
    .xSectorSize = x_sector_size,
    .xDeviceCharacteristics = x_device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = base_of(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
  auto* real =
      reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kHeaderSpace);
  auto* log = new (file) GatheredLog();
  log->base.pMethods = nullptr;
  log->real = real;
  real->pMethods = nullptr;
  const int rc = base->xOpen(base, name, real, flags, out_flags);
  if (real->pMethods == nullptr) {
    // SQLite calls no method of a file it could not open, not even xClose.
    log->~GatheredLog();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  log->base.pMethods = &kLogMethods;
  return rc;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return base_of(vfs)->xDelete(base_of(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return base_of(vfs)->xAccess(base_of(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return base_of(vfs)->xFullPathname(base_of(vfs), name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  return base_of(vfs)->xDlOpen(base_of(vfs), name);
}
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  base_of(vfs)->xDlError(base_of(vfs), size, out);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return base_of(vfs)->xDlSym(base_of(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) {
  base_of(vfs)->xDlClose(base_of(vfs), handle);
}
int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return base_of(vfs)->xRandomness(base_of(vfs), size, out);
}
int x_sleep(sqlite3_vfs* vfs, int microseconds) {
  return base_of(vfs)->xSleep(base_of(vfs), microseconds);
}
int x_current_time(sqlite3_vfs* vfs, double* out) {
  return base_of(vfs)->xCurrentTime(base_of(vfs), out);
}
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = base_of(vfs);
  return base->xGetLastError != nullptr ? base->xGetLastError(base, size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* base = base_of(vfs);
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr)
    return base->xCurrentTimeInt64(base, out);
  double days = 0;
  const int rc = base->xCurrentTime(base, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

std::mutex registry_mutex;
// The registered VFS objects, never freed: SQLite keeps pointers to them for the process's life.
std::vector<std::unique_ptr<sqlite3_vfs>> registered;

}  // namespace

std::unique_ptr<sqlite3_vfs> layered_vfs(const char* name, sqlite3_vfs* base, int file_bytes,
                                         OpenFile open) {
  return std::make_unique<sqlite3_vfs>(sqlite3_vfs{
      .iVersion = 2,
      .szOsFile = file_bytes + base->szOsFile,
      .mxPathname = base->mxPathname,
      .pNext = nullptr,
      .zName = name,
      .pAppData = base,
      .xOpen = open,
      .xDelete = x_delete,
      .xAccess = x_access,
      .xFullPathname = x_full_pathname,
      .xDlOpen = x_dl_open,
      .xDlError = x_dl_error,
      .xDlSym = x_dl_sym,
      .xDlClose = x_dl_close,
      .xRandomness = x_randomness,
      .xSleep = x_sleep,
      .xCurrentTime = x_current_time,
      .xGetLastError = x_get_last_error,
      .xCurrentTimeInt64 = x_current_time_int64,
      .xSetSystemCall = nullptr,
      .xGetSystemCall = nullptr,
      .xNextSystemCall = nullptr,
  });
}

bool register_gathering_vfs(const char* name, const char* base_name) {
  std::lock_guard lock(registry_mutex);
  if (sqlite3_initialize() != SQLITE_OK) return false;
  if (sqlite3_vfs_find(name) != nullptr) return true;
  sqlite3_vfs* base = sqlite3_vfs_find(base_name);
  if (base == nullptr) return false;
  auto vfs = layered_vfs(name, base, static_cast<int>(kHeaderSpace), x_open);
  if (sqlite3_vfs_register(vfs.get(), 0) != SQLITE_OK) return false;
  registered.push_back(std::move(vfs));
  return true;
}

const char* gathering_vfs() {
  static const char* const name =
      register_gathering_vfs("velk-gathered-log", nullptr) ? "velk-gathered-log" : nullptr;
  return name;
}

}  // namespace velk::util::sqlite
