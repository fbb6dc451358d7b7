/*
 * Wraps SQLite's default VFS in a layered one whose files forward every call to a real file stored
 * right after the wrapper's own header. x_open marks a file as a write-ahead log from its open
 * flags, and x_write and x_sync consult static flags to count, hold or fail writes to those files
 * and syncs of any file. Holding uses one mutex and condition variable, shared by x_write and the
 * hold and release functions. install must run before a database is opened under the name
 * velk-fault.
 */
#include "support/fault_vfs.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/sqlite_vfs.hpp"

namespace velk::testing {

// These statics are shared by every connection and thread in the process; tests set the flags and
// read the counters between operations.
std::atomic<bool> FaultVfs::fail_wal_writes{false};
std::atomic<bool> FaultVfs::fail_syncs{false};
std::atomic<int> FaultVfs::write_error{SQLITE_IOERR_WRITE};
std::atomic<int> FaultVfs::injected{0};
std::atomic<int> FaultVfs::wal_writes{0};
std::atomic<int> FaultVfs::wal_syncs{0};

namespace {

// These guard holding and held, where held counts the writers currently blocked in
// wait_while_held.
std::mutex hold_mutex;
std::condition_variable hold_changed;
bool holding = false;
int held = 0;

// Returns at once when no hold is set. Otherwise it blocks until release_wal_writes clears
// holding, counting itself in held meanwhile so a test can wait until the expected number of
// writes are parked.
void wait_while_held() {
  std::unique_lock lock(hold_mutex);
  if (!holding) return;
  ++held;
  hold_changed.wait(lock, [] { return !holding; });
  --held;
}

sqlite3_vfs* base_vfs = nullptr;
std::unique_ptr<sqlite3_vfs> fault_vfs;

// Our file object: SQLite allocates szOsFile bytes for it; the real file follows ours.
struct FaultFile {
  // Must stay the first member so that a sqlite3_file* and a FaultFile* share one address, which
  // ff relies on.
  sqlite3_file base;
  bool is_wal;
  // The real file starts right after this header; install passes sizeof(FaultFile) to layered_vfs
  // as the header's size.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

FaultFile* ff(sqlite3_file* f) {
  return reinterpret_cast<FaultFile*>(f);
}

int x_close(sqlite3_file* f) {
  return ff(f)->real()->pMethods->xClose(ff(f)->real());
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return ff(f)->real()->pMethods->xRead(ff(f)->real(), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (ff(f)->is_wal) {
    // Counted before the hold and failure checks, so wal_writes includes writes that are then held
    // or failed.
    ++FaultVfs::wal_writes;
    wait_while_held();
  }
  // The failure flag is read after the hold ends, so a held write fails if fail_wal_writes is set
  // by the time it is released.
  if (ff(f)->is_wal && FaultVfs::fail_wal_writes.load()) {
    ++FaultVfs::injected;
    return FaultVfs::write_error.load();
  }
  return ff(f)->real()->pMethods->xWrite(ff(f)->real(), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return ff(f)->real()->pMethods->xTruncate(ff(f)->real(), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (ff(f)->is_wal) ++FaultVfs::wal_syncs;
  // Sync failure applies to every file, while wal_syncs counts only syncs of write-ahead log
  // files.
  if (FaultVfs::fail_syncs.load()) {
    ++FaultVfs::injected;
    return SQLITE_IOERR_FSYNC;
  }
  return ff(f)->real()->pMethods->xSync(ff(f)->real(), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return ff(f)->real()->pMethods->xFileSize(ff(f)->real(), size);
}
int x_lock(sqlite3_file* f, int level) {
  return ff(f)->real()->pMethods->xLock(ff(f)->real(), level);
}
int x_unlock(sqlite3_file* f, int level) {
  return ff(f)->real()->pMethods->xUnlock(ff(f)->real(), level);
}
int x_check_reserved(sqlite3_file* f, int* out) {
  return ff(f)->real()->pMethods->xCheckReservedLock(ff(f)->real(), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return ff(f)->real()->pMethods->xFileControl(ff(f)->real(), op, arg);
}
int x_sector_size(sqlite3_file* f) {
  return ff(f)->real()->pMethods->xSectorSize(ff(f)->real());
}
int x_device_characteristics(sqlite3_file* f) {
  return ff(f)->real()->pMethods->xDeviceCharacteristics(ff(f)->real());
}
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return ff(f)->real()->pMethods->xShmMap(ff(f)->real(), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return ff(f)->real()->pMethods->xShmLock(ff(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
  ff(f)->real()->pMethods->xShmBarrier(ff(f)->real());
}
int x_shm_unmap(sqlite3_file* f, int del) {
  return ff(f)->real()->pMethods->xShmUnmap(ff(f)->real(), del);
}

// Version 2 of the methods: shared memory (needed for write-ahead logging), no memory mapping.
const sqlite3_io_methods fault_methods = {2,
                                          x_close,
                                          x_read,
                                          x_write,
                                          x_truncate,
                                          x_sync,
                                          x_file_size,
                                          x_lock,
                                          x_unlock,
                                          x_check_reserved,
                                          x_file_control,
                                          x_sector_size,
                                          x_device_characteristics,
                                          x_shm_map,
                                          x_shm_lock,
                                          x_shm_barrier,
                                          x_shm_unmap,
                                          nullptr,
                                          nullptr};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FaultFile* f = ff(file);
  // A null pMethods tells SQLite there is nothing to close if the open fails, so x_close never
  // runs on a file whose real part was not opened.
  f->base.pMethods = nullptr;
  f->is_wal = (flags & SQLITE_OPEN_WAL) != 0;
  int rc = base_vfs->xOpen(base_vfs, name, f->real(), flags, out_flags);
  // A real open that succeeds but sets no methods leaves the wrapper without methods as well.
  if (rc == SQLITE_OK && f->real()->pMethods != nullptr) f->base.pMethods = &fault_methods;
  return rc;
}
}  // namespace

void FaultVfs::hold_wal_writes() {
  std::lock_guard lock(hold_mutex);
  holding = true;
}

// holding is cleared under the lock before notify_all, so every waiter's predicate sees false and
// all held writes resume.
void FaultVfs::release_wal_writes() {
  {
    std::lock_guard lock(hold_mutex);
    holding = false;
  }
  hold_changed.notify_all();
}

int FaultVfs::held_wal_writes() {
  std::lock_guard lock(hold_mutex);
  return held;
}

void FaultVfs::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    // A null name returns the default VFS. Registering with 0 keeps that VFS the default, so only
    // databases that name velk-fault pass through this layer.
    base_vfs = sqlite3_vfs_find(nullptr);
    fault_vfs =
        util::sqlite::layered_vfs(name, base_vfs, static_cast<int>(sizeof(FaultFile)), x_open);
    sqlite3_vfs_register(fault_vfs.get(), 0);
  });
}

}  // namespace velk::testing
