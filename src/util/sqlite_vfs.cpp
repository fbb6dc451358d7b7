/*
 * Builds a VFS that forwards every operation to a base VFS, except opening files, which a
 * caller-supplied function performs. The base is stored in pAppData, and each forwarding function
 * looks it up there on every call. The file size reserved per open file is the layer's own bytes
 * plus the base's, so the open function can keep its own state and still open the base file inside
 * the same object.
 */
#include "util/sqlite_vfs.hpp"

#include <sqlite3.h>

#include <memory>

namespace velk::util::sqlite {

namespace {

sqlite3_vfs* base_of(sqlite3_vfs* vfs) {
  // pAppData holds the VFS below, as set by layered_vfs.
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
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
  // A base VFS may leave xGetLastError unset; 0 then reports no error text.
  return base->xGetLastError != nullptr ? base->xGetLastError(base, size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* base = base_of(vfs);
  // Version 1 VFSs lack xCurrentTimeInt64, so the day count from xCurrentTime is converted to
  // milliseconds at 86400000 per day, e.g. 1.5 days gives 129600000.
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr)
    return base->xCurrentTimeInt64(base, out);
  double days = 0;
  const int rc = base->xCurrentTime(base, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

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

}  // namespace velk::util::sqlite
