#pragma once
// A VFS that gathers what SQLite writes to a write-ahead log. SQLite writes each frame of a
// commit in two calls (its 24-byte header, then its page), so a commit of a dozen pages costs
// two dozen system calls and as many partly written pages in the file's cache. Through this
// VFS the frames appended wait in memory and reach the file in one write, at the latest:
//   - right after the page of a commit frame is written, so a commit is in the file before
//     SQLite makes it visible in the shared index, whatever the connection's synchronous mode;
//   - before the log is synced, read, truncated, sized, closed or asked a file control;
//   - when the next write is not contiguous with them, or would take them past 96 KiB.
// What SQLite rewrites in place (pages and checksums of the transaction's own frames) is
// written in order with the rest, and nothing is held once a commit's frames are written.
// Frames that never reach the file belong to a transaction that never committed. A failed
// write of the gathered frames fails the call that caused it, as the write itself would have,
// and the frames are dropped. Every other file passes straight to the VFS below.

#include <sqlite3.h>

#include <memory>

namespace velk::util::sqlite {

// The opening of files in a VFS layered over another (see layered_vfs).
using OpenFile = int (*)(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                         int* out_flags);

// A VFS named `name` over `base` that passes every call to `base` but the opening of files,
// which `open` does: its `vfs->pAppData` is `base`, and each file object it is given has room for
// `file_bytes` of its own before `base`'s. Not registered; the caller keeps it alive as long as
// SQLite may use it.
std::unique_ptr<sqlite3_vfs> layered_vfs(const char* name, sqlite3_vfs* base, int file_bytes,
                                         OpenFile open);

// The name of the gathering VFS over the process's default VFS, registered on first use (not
// as the default); nullptr, which names the default VFS itself, when SQLite refused it. Safe to
// call from any thread.
const char* gathering_vfs();

// Registers a gathering VFS named `name` over the VFS registered as `base` (nullptr: the
// default), for tests that stack it on one failing chosen operations. False when `base` is not
// registered or SQLite refuses; a name registered already is kept as it is. `name` must outlive
// the process.
bool register_gathering_vfs(const char* name, const char* base);

}  // namespace velk::util::sqlite
