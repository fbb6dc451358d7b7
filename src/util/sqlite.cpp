/*
 * Wraps SQLite connections and statements so that every failure comes back as a SqliteError value
 * rather than a return code. A Statement finalizes its handle, binds parameters and reads typed
 * columns, refusing a storage class other than the one asked for. A Database owns the connection,
 * a cache of persistent statements keyed by their SQL text, and optionally a BusyWait that its
 * on_busy handler consults while another connection holds the lock. Closing finalizes the cached
 * statements first, then closes the connection, then frees the wait state the handler points at.
 */
#include "util/sqlite.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace velk::util::sqlite {

namespace {

// Each phrase completes column_error's sentence, e.g. "column 2 (id) holds text, expected an
// integer".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    case SQLITE_NULL:
      return "null";
    default:
      return "an unknown value";
  }
}

}  // namespace

// ---- Statement -------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far is finalized before the other's is taken, so assigning over a live
    // statement releases it.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqliteError Statement::error(int code) const {
  // sqlite3_errmsg describes the latest call on the connection, so this must be built right after
  // the failing call.
  return SqliteError{code, sqlite3_errmsg(db_)};
}

SqliteError Statement::column_error(int index, const char* expected, int found) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return SqliteError{SQLITE_MISMATCH, fmt::format("column {} ({}) holds {}, expected {}", index,
                                                  name != nullptr ? name : "?",
                                                  storage_class_name(found), expected)};
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_STATIC makes SQLite use the bytes in place: `text` must stay alive and unchanged until
  // the statement is reset or rebound.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_u64(int index, std::uint64_t value) {
  // 2^63-1 is the largest value accepted; 2^63 is refused here instead of wrapping to a negative
  // integer in the cast below.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        SqliteError{SQLITE_RANGE, fmt::format("cannot bind parameter {}: {} is out of range for a "
                                              "64-bit signed integer",
                                              index, value)});
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

Result<void> Statement::run() {
  // Rows are stepped past and dropped; the loop ends at the first SQLITE_DONE or error.
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() noexcept {
  if (stmt_ == nullptr) return;
  // Resetting also ends the read transaction a stepped statement keeps open; clearing bindings
  // keeps values from one use out of the next.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<std::string_view> Statement::column_text(int index) const {
  // The type is checked before any read, because sqlite3_column_text would otherwise convert an
  // integer or blob into text.
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return std::unexpected(column_error(index, "text", type));
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  // A null pointer for a column whose type is TEXT means SQLite ran out of memory converting it,
  // so the connection's error code is reported.
  if (text == nullptr) return std::unexpected(error(sqlite3_errcode(db_)));
  if (!is_valid_utf8(
          std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)))) {
    const char* name = sqlite3_column_name(stmt_, index);
    return std::unexpected(SqliteError{
        SQLITE_MISMATCH, fmt::format("column {} ({}) holds text that is not valid UTF-8", index,
                                     name != nullptr ? name : "?")});
  }
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) return std::unexpected(column_error(index, "an integer", type));
  return sqlite3_column_int64(stmt_, index);
}

Result<std::uint64_t> Statement::column_u64(int index) const {
  auto value = column_int64(index);
  if (!value) return std::unexpected(std::move(value.error()));
  // For example, -1 is refused with SQLITE_MISMATCH, while 0 and every positive value pass
  // unchanged.
  if (*value < 0) {
    const char* name = sqlite3_column_name(stmt_, index);
    return std::unexpected(SqliteError{
        SQLITE_MISMATCH, fmt::format("column {} ({}) holds the negative integer {}, expected "
                                     "an integer of 0 or more",
                                     index, name != nullptr ? name : "?", *value)});
  }
  return static_cast<std::uint64_t>(*value);
}

// ---- Database --------------------------------------------------------------------------

// The state of one connection's wait for a lock another connection holds. The wait is measured
// in real time, as SQLite's own busy timeout is, since it runs inside SQLite's call.
struct Database::BusyWait {
  using Clock = std::chrono::steady_clock;
  // The file name is taken once, when the handler is installed; a failed stat of it simply counts
  // as no progress.
  std::string log;  // the write-ahead log of the main file
  std::chrono::milliseconds without_progress;
  std::chrono::milliseconds at_most;
  Clock::time_point began, last_progress;
  struct timespec last_change {};
  // -1 matches no real size, so the first look always reports a change; on_busy ignores that first
  // answer.
  off_t last_size = -1;

  // True when the log changed since the last look: another connection committed.
  bool progressed() {
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0) return false;
    const bool changed = st.st_size != last_size || st.st_mtim.tv_sec != last_change.tv_sec ||
                         st.st_mtim.tv_nsec != last_change.tv_nsec;
    last_size = st.st_size;
    last_change = st.st_mtim;
    return changed;
  }
};

// SQLite calls this with count 0 at the start of each new wait and counts up while it retries.
// Returning 0 makes the statement fail as busy; returning 1 retries after the sleep. Example: with
// without_progress 100 ms, a wait gives up 100 ms after the last change of the log, or at
// `at_most` whichever comes first.
int Database::on_busy(void* state, int count) noexcept {
  auto& wait = *static_cast<BusyWait*>(state);
  const auto now = BusyWait::Clock::now();
  if (count == 0) {
    // The look at count 0 only takes a baseline, so a change made before this wait is not mistaken
    // for progress.
    wait.began = wait.last_progress = now;
    (void)wait.progressed();
  } else if (wait.progressed()) {
    wait.last_progress = now;
  }
  if (now - wait.last_progress >= wait.without_progress || now - wait.began >= wait.at_most)
    return 0;
  // SQLite's own schedule: short pauses first, then longer ones, so that many waiting writers
  // leave the holder the file instead of all asking for the lock every few microseconds.
  static constexpr int pauses_ms[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int last = static_cast<int>(std::size(pauses_ms)) - 1;
  // The count picks the pause: count 0 sleeps 1 ms, count 3 sleeps 10 ms, and from count 11 on
  // every retry sleeps 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(pauses_ms[std::min(count, last)]));
  return 1;
}

Database::Database(sqlite3* db) noexcept : db_(db) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      busy_(std::move(other.busy_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed, with its statements and wait state, before the other's
    // is taken.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Database::~Database() {
  close();
}

void Database::close() noexcept {
  // busy_ is freed only after the connection is closed, since the handler registered with SQLite
  // points at it.
  cache_.clear();  // statements first: a connection with live statements cannot close
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  busy_.reset();
}

Result<void> Database::wait_while_others_progress(std::chrono::milliseconds without_progress,
                                                  std::chrono::milliseconds at_most) {
  // The log name is the main file's name with "-wal" appended, the name SQLite gives its
  // write-ahead log.
  const char* file = sqlite3_db_filename(db_, "main");
  auto wait =
      std::make_unique<BusyWait>(BusyWait{.log = std::string(file != nullptr ? file : "") + "-wal",
                                          .without_progress = without_progress,
                                          .at_most = at_most,
                                          .began = {},
                                          .last_progress = {},
                                          .last_change = {},
                                          .last_size = -1});
  // Registering a busy handler replaces any busy timeout set earlier. busy_ is assigned only once
  // registration succeeds, and the heap object keeps the address given to SQLite when the Database
  // moves.
  int rc = sqlite3_busy_handler(db_, &Database::on_busy, wait.get());
  if (rc != SQLITE_OK) return std::unexpected(SqliteError{rc, sqlite3_errmsg(db_)});
  busy_ = std::move(wait);
  return {};
}

Result<Database> Database::open(const std::string& path, int flags, const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can fail and still hand back a handle whose message explains why; without a
    // handle only the generic text for the code is available. Closing a null handle is harmless.
    SqliteError err{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  // Extended result codes make SqliteError::code carry values such as SQLITE_BUSY_SNAPSHOT instead
  // of only the primary code.
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Result<Database> Database::open_read_write(const std::string& path) {
  return open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Result<void> Database::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message sqlite3_exec allocates is copied into the error before it is freed.
    SqliteError err{rc, message != nullptr ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(SqliteError{rc, sqlite3_errmsg(db_)});
  }
  return Statement(stmt, db_);
}

Result<Statement*> Database::cached(std::string_view sql) {
  // The transparent Hash and std::equal_to<> find the entry by string_view without building a
  // std::string; the text must match byte for byte.
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second.get();
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused many times.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(SqliteError{rc, sqlite3_errmsg(db_)});
  }
  // Each statement lives on the heap, so the pointer handed out stays valid when the map rehashes.
  auto owned = std::unique_ptr<Statement>(new Statement(stmt, db_));
  Statement* raw = owned.get();
  cache_.emplace(std::string(sql), std::move(owned));
  return raw;
}

bool Database::autocommit() const noexcept {
  return sqlite3_get_autocommit(db_) != 0;
}

Result<void> Database::set_busy_timeout(int milliseconds) {
  // This installs SQLite's own timeout handler in place of the one set by
  // wait_while_others_progress.
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError{rc, sqlite3_errmsg(db_)});
  return {};
}

}  // namespace velk::util::sqlite
