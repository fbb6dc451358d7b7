#pragma once
// A VFS layered over another, for tests that make chosen file operations of SQLite fail: it
// passes every call to the VFS below but the opening of files, which the layer does itself.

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

}  // namespace velk::util::sqlite
