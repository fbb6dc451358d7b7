#include "events/store/sqlite_store.hpp"

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "events/store/sqlite_store_sql.hpp"

namespace velk::events {

namespace sql = util::sqlite;
using sqlite_store::single_u64;
using sqlite_store::to_store_error;

const char* const kSchemaSql =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "                 id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                 event_id TEXT NOT NULL UNIQUE,\n"
    "                 stream_id TEXT NOT NULL,\n"
    "                 sequence INTEGER NOT NULL,\n"
    "                 timestamp TEXT NOT NULL,\n"
    "                 kind_tag TEXT NOT NULL,\n"
    "                 data TEXT NOT NULL,\n"
    "                 correlation_id TEXT,\n"
    "                 causation_id TEXT,\n"
    "                 source TEXT NOT NULL\n"
    "             );\n"
    "             CREATE UNIQUE INDEX IF NOT EXISTS idx_events_stream_seq\n"
    "                 ON events(stream_id, sequence);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_correlation\n"
    "                 ON events(correlation_id);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_kind\n"
    "                 ON events(kind_tag);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_kind_correlation\n"
    "                 ON events(kind_tag, correlation_id) WHERE " VELK_CORRELATED_KINDS_TERM(
        "kind_tag") ";\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_causation\n"
    "                 ON events(causation_id) WHERE causation_id IS NOT NULL;";

namespace {

// One decision per approval, kept by the file itself: a second `approval_granted` or
// `approval_denied` carrying an approval id on record is refused, not written (Cause::Decided).
// A file that already holds two decisions for one id keeps them, as the record never changes: the
// index then covers the rows after its last one, and the earlier decision of such a pair is the
// one that stood.
std::string one_decision_index_sql(std::optional<std::uint64_t> after) {
  return fmt::format(
      "CREATE UNIQUE INDEX IF NOT EXISTS {} ON events(json_extract(data, "
      "'$.kind.data.approval_id'))"
      " WHERE kind_tag IN ('approval_granted', 'approval_denied'){}",
      sqlite_store::kOneDecisionIndex, after ? fmt::format(" AND id > {}", *after) : std::string());
}

// Creates the one-decision index unless the file has it.
StoreResult<void> ensure_one_decision_index(sql::Database& db) {
  auto created = db.exec(one_decision_index_sql(std::nullopt).c_str());
  if (created) return {};
  if ((created.error().code & 0xFF) != SQLITE_CONSTRAINT)
    return std::unexpected(to_store_error(std::move(created.error())));
  auto last = single_u64(db, "SELECT COALESCE(MAX(id), 0) FROM events");
  if (!last) return std::unexpected(std::move(last.error()));
  VELK_TRY_SQL_VOID(db.exec(one_decision_index_sql(*last).c_str()));
  return {};
}

// The wait for other writers is set first: switching a new file to write-ahead logging takes a
// lock that another process opening the same file may hold for a moment, and without the wait
// that open would fail at once instead of waiting. Read-only stores wait 5000 ms at most.
constexpr const char* kBusyTimeoutSql = "PRAGMA busy_timeout=5000;";
constexpr const char* kJournalModeSql = "PRAGMA journal_mode=WAL;";
// A commit returns once its write-ahead log is flushed: durable when the append returns.
constexpr const char* kSynchronousSql = "PRAGMA synchronous=FULL;";
// A batch's savepoints keep the pages they change in memory: spilled, each would create, write
// and delete a file in the temporary folder inside the commit.
constexpr const char* kTempStoreSql = "PRAGMA temp_store=MEMORY;";
// The pages a connection keeps, at most 512 KiB of them. What an append or a run's reads touch
// again soon is the upper levels of the indexes and the newest leaves; the leaves of the indexes
// keyed by identifiers are touched at random, so a larger cache only fills with them as the file
// grows (each read back comes from the system's file cache).
constexpr const char* kCacheSizeSql = "PRAGMA cache_size=-512;";

constexpr std::string_view kHashColumnCheckSql =
    "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'hash'";
// A file made before the index on (stream_id, sequence) was unique has the plain one under the
// same name; it is replaced by the one the schema makes, in the same text, so that old and new
// files read alike.
constexpr std::string_view kStreamSequenceUniqueSql =
    "SELECT \"unique\" FROM pragma_index_list('events') WHERE name = 'idx_events_stream_seq'";
constexpr std::string_view kRepeatedSequenceSql =
    "SELECT stream_id, sequence FROM events GROUP BY stream_id, sequence HAVING COUNT(*) > 1 "
    "LIMIT 1";
constexpr const char* kUniqueStreamSequenceSql =
    "DROP INDEX idx_events_stream_seq;\n"
    "             CREATE UNIQUE INDEX idx_events_stream_seq\n"
    "                 ON events(stream_id, sequence);";

constexpr const char* kMigrationSql =
    "ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT '';\n"
    "                 ALTER TABLE events ADD COLUMN hash TEXT NOT NULL DEFAULT '';";

// Switching the journal mode needs the file to itself for a moment. When two connections that
// both already read the file ask for that at once, SQLite refuses one of them at once instead of
// letting it wait (waiting could deadlock), so the refused one tries again until the busy
// timeout has passed, as any other locked statement would.
sql::Result<void> switch_to_wal(sql::Database& db) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(5000);
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    auto result = db.exec(kJournalModeSql);
    if (result || (result.error().code & 0xFF) != SQLITE_BUSY || clock::now() >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

// Replaces a plain index on (stream_id, sequence), as files made before it was unique have, by
// the unique one, so that a slip in the stream heads kept between commits fails its append
// instead of forking a chain. A file whose rows already break it is refused, naming the stream.
StoreResult<void> make_stream_sequences_unique(sql::Database& db) {
  auto unique = single_u64(db, kStreamSequenceUniqueSql);
  if (!unique) return std::unexpected(std::move(unique.error()));
  if (*unique != 0) return {};
  // Looked at again under the write lock: of two processes opening an old file at once, the
  // second then finds the index the first made.
  VELK_TRY_SQL_VOID(db.exec("BEGIN IMMEDIATE"));
  auto replaced = [&]() -> StoreResult<void> {
    auto again = single_u64(db, kStreamSequenceUniqueSql);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again != 0) return {};
    {
      VELK_TRY_SQL(repeated, db.prepare(kRepeatedSequenceSql));
      VELK_TRY_SQL(row, repeated.step());
      if (row) {
        VELK_TRY_SQL(stream_id, repeated.column_text(0));
        VELK_TRY_SQL(sequence, repeated.column_u64(1));
        return std::unexpected(StoreError::connection(
            fmt::format("stream '{}' holds sequence {} more than once", stream_id, sequence),
            StoreError::Cause::Corrupt));
      }
    }
    VELK_TRY_SQL_VOID(db.exec(kUniqueStreamSequenceSql));
    return {};
  }();
  if (!replaced) {
    if (!db.autocommit()) (void)db.exec("ROLLBACK");
    return replaced;
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    if (!db.autocommit()) (void)db.exec("ROLLBACK");
    return std::unexpected(to_store_error(std::move(committed.error())));
  }
  return {};
}

}  // namespace

StoreResult<std::unique_ptr<SqliteEventStore>> SqliteEventStore::open(
    const std::filesystem::path& path, StoreWaits waits) {
  // SQLite reads the name up to its first NUL: a name holding one would open another file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(
        StoreError::connection("unable to open database file: the path contains a NUL character",
                               StoreError::Cause::CannotOpen));
  }
  VELK_TRY_SQL(db, sql::Database::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                          SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  VELK_TRY_SQL_VOID(db.wait_while_others_progress(waits.without_progress, waits.at_most));
  VELK_TRY_SQL_VOID(switch_to_wal(db));
  VELK_TRY_SQL_VOID(db.exec(kSynchronousSql));
  VELK_TRY_SQL_VOID(db.exec(kTempStoreSql));
  VELK_TRY_SQL_VOID(db.exec(kCacheSizeSql));
  VELK_TRY_SQL_VOID(db.exec(kSchemaSql));

  // The check is repeated inside a write transaction before migrating: of two processes that
  // open an old or brand-new file at the same moment, the second then sees the columns the
  // first added instead of failing on a duplicate column.
  auto hash_columns = [&]() -> std::optional<std::uint64_t> {
    auto stmt = db.prepare(kHashColumnCheckSql);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto value = stmt->column_u64(0);
    if (!value) return std::nullopt;
    return *value;
  };
  if (auto found = hash_columns(); !found || *found == 0) {
    VELK_TRY_SQL_VOID(db.exec("BEGIN IMMEDIATE"));
    found = hash_columns();
    if (!found || *found == 0) {
      if (auto migrated = db.exec(kMigrationSql); !migrated) {
        (void)db.exec("ROLLBACK");
        return std::unexpected(to_store_error(std::move(migrated.error())));
      }
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
      if (!db.autocommit()) (void)db.exec("ROLLBACK");
      return std::unexpected(to_store_error(std::move(committed.error())));
    }
  }
  if (auto unique = make_stream_sequences_unique(db); !unique)
    return std::unexpected(std::move(unique.error()));
  if (auto indexed = ensure_one_decision_index(db); !indexed)
    return std::unexpected(std::move(indexed.error()));
  return std::unique_ptr<SqliteEventStore>(new SqliteEventStore(std::move(db)));
}

namespace {

// `path` as an SQLite URI of its absolute name with `query`; every byte but the unreserved ones
// and '/' is percent-encoded, so no name can add a parameter of its own.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::string uri = "file:";
  for (unsigned char c : absolute.native()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      uri.push_back(static_cast<char>(c));
    else
      uri += fmt::format("%{:02X}", c);
  }
  uri += '?';
  uri += query;
  return uri;
}

// Whether this process may create files in the folder that holds `path`.
bool folder_writable(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return ::access(folder.c_str(), W_OK) == 0;
}

// A read-only connection whose first read has succeeded; the count of hash columns it saw.
struct ReadOnlyOpen {
  sql::Database db;
  std::uint64_t hash_columns = 0;
};

StoreResult<ReadOnlyOpen> open_reading(const std::filesystem::path& path, std::string_view query) {
  VELK_TRY_SQL(db,
               sql::Database::open(file_uri(path, query),
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  VELK_TRY_SQL_VOID(db.exec(kBusyTimeoutSql));
  // Reading the schema is the first access to the file and its write-ahead log.
  auto columns = single_u64(db, kHashColumnCheckSql);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return ReadOnlyOpen{std::move(db), *columns};
}

}  // namespace

StoreResult<std::unique_ptr<SqliteEventStore>> SqliteEventStore::open_read_only(
    const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(
        StoreError::connection("unable to open database file: the path contains a NUL character",
                               StoreError::Cause::CannotOpen));
  }
  auto opened = open_reading(path, "mode=ro");
  // Without write access to the folder, SQLite cannot make the files a reader of a store in
  // write-ahead logging needs; the file is then read as immutable, with no locks and no log.
  // A store that was closed properly holds everything in its main file.
  if (!opened && !folder_writable(path)) opened = open_reading(path, "immutable=1");
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A brand-new file or one of the old layout has to be made or migrated first: that is a
  // write, which the ordinary open does (and reports when it cannot).
  if (opened->hash_columns == 0) return open(path);
  return std::unique_ptr<SqliteEventStore>(new SqliteEventStore(std::move(opened->db)));
}

}  // namespace velk::events
