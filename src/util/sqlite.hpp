#pragma once
// A thin RAII layer over the SQLite C API: one connection, its prepared statements, typed
// column reads that refuse the wrong storage class, and errors as values carrying SQLite's own
// message. It adds no locking: a Database and its statements are used by one thread at a time
// (the owner serialises access, e.g. under its own mutex).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace velk::util::sqlite {

// An SQLite failure: the primary or extended result code and the text that describes it
// (SQLite's own message for errors SQLite reports, our own for a refused column value).
struct SqliteError {
  int code = 0;
  std::string message;
};

template <class T>
using Result = std::expected<T, SqliteError>;

class Database;

// One compiled statement. Owns its sqlite3_stmt and finalizes it on destruction.
// Indexes of bind_* count from 1 (as ?1, ?2 ...); indexes of column_* count from 0.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int64(int index, std::int64_t value);
  // Refuses a value above 2^63-1: SQLite integers are signed 64-bit.
  Result<void> bind_u64(int index, std::uint64_t value);
  Result<void> bind_null(int index);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps a statement that yields no rows (or whose rows are ignored) to its end.
  Result<void> run();
  // Makes the statement ready to run again and clears its bindings.
  void reset() noexcept;

  // Typed reads of the current row. A text column must hold TEXT in valid UTF-8; an
  // unsigned column must hold an INTEGER of 0 or more. The view stays valid until the next
  // step, reset or column read of the same column.
  Result<std::string_view> column_text(int index) const;
  Result<std::uint64_t> column_u64(int index) const;
  Result<std::int64_t> column_int64(int index) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) noexcept : stmt_(stmt), db_(db) {}
  SqliteError error(int code) const;
  SqliteError column_error(int index, const char* expected, int found) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Resets a statement when it goes out of scope, so a cached statement never keeps a read
// transaction open or its bindings alive past its use.
class StatementUse {
 public:
  explicit StatementUse(Statement& stmt) noexcept : stmt_(&stmt) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() { stmt_->reset(); }
  Statement& operator*() const noexcept { return *stmt_; }
  Statement* operator->() const noexcept { return stmt_; }

 private:
  Statement* stmt_;
};

// One SQLite connection. Closes it on destruction, after finalizing every cached statement.
class Database {
 public:
  // Opens `path` with the given sqlite3_open_v2 flags, through the VFS named `vfs` (nullptr:
  // the default; a "vfs" parameter of a URI overrides it). On failure the half-open handle is
  // closed and SQLite's message returned.
  static Result<Database> open(const std::string& path, int flags, const char* vfs = nullptr);
  // Opens `path` for reading and writing, creating the file when missing, without SQLite's own
  // connection mutex (the owner serialises access).
  static Result<Database> open_read_write(const std::string& path);

  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Runs a batch of statements separated by semicolons, each committing on its own.
  Result<void> exec(const char* sql);
  // Compiles a statement that the caller owns.
  Result<Statement> prepare(std::string_view sql);
  // A statement compiled once per connection and kept until the connection closes. The
  // reference stays valid as long as the Database; wrap its use in a StatementUse.
  Result<Statement*> cached(std::string_view sql);

  // True when no transaction is open on the connection.
  bool autocommit() const noexcept;
  Result<void> set_busy_timeout(int milliseconds);
  // How long a statement that finds the file locked by another connection waits. It waits as
  // long as the holders make progress (the file's write-ahead log changes), polling at a few
  // milliseconds at most; it fails as busy once `without_progress` passes with no change, or
  // `at_most` in all. Replaces a busy timeout. The log watched is the one of the main file.
  Result<void> wait_while_others_progress(std::chrono::milliseconds without_progress,
                                          std::chrono::milliseconds at_most);
  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Database(sqlite3* db) noexcept;
  void close() noexcept;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct BusyWait;
  static int on_busy(void* wait, int count) noexcept;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>, Hash, std::equal_to<>> cache_;
  std::unique_ptr<BusyWait> busy_;  // owned here, so it stays put when the Database moves
};

}  // namespace velk::util::sqlite
