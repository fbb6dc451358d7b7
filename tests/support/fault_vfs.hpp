#pragma once
// An SQLite VFS that wraps the default one and fails chosen file operations on demand, to show
// what a store does when the disk fails under it. Open a database through it with the URI
// "file:<path>?vfs=velk-fault" (or by passing the name to sqlite3_open_v2).

#include <atomic>

namespace velk::testing {

struct FaultVfs {
  static constexpr const char* name = "velk-fault";

  // Registers the VFS once per process (not as the default); safe to call again.
  static void install();

  // While set, every write to a write-ahead log file fails with SQLITE_IOERR_WRITE, so a
  // COMMIT (the moment a WAL transaction reaches its file) fails.
  static std::atomic<bool> fail_wal_writes;
  // The result code of a failed write (SQLITE_IOERR_WRITE unless changed).
  static std::atomic<int> write_error;
  // While set, every sync of any file fails with SQLITE_IOERR_FSYNC.
  static std::atomic<bool> fail_syncs;
  // Operations failed so far.
  static std::atomic<int> injected;
  // Writes to write-ahead log files that reached this VFS so far, failed or not.
  static std::atomic<int> wal_writes;
  // Syncs of write-ahead log files asked of this VFS so far, failed or not.
  static std::atomic<int> wal_syncs;

  // From hold_wal_writes() until release_wal_writes(), every write to a write-ahead log file
  // waits (then fails or goes through as the flags above say), so an append stays in its COMMIT
  // for as long as a test needs. held_wal_writes() is the number of writes waiting now.
  static void hold_wal_writes();
  static void release_wal_writes();
  static int held_wal_writes();
};

}  // namespace velk::testing
