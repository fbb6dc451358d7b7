#include "events/store/sqlite_store.hpp"

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cctype>
#include <chrono>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "events/store/chain_hash.hpp"
#include "events/store/event_columns.hpp"
#include "util/invariant.hpp"
#include "util/sqlite_vfs.hpp"

namespace velk::events {

namespace sql = util::sqlite;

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
    "             CREATE INDEX IF NOT EXISTS idx_events_stream_seq\n"
    "                 ON events(stream_id, sequence);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_correlation\n"
    "                 ON events(correlation_id);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_kind\n"
    "                 ON events(kind_tag);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_kind_correlation\n"
    "                 ON events(kind_tag, correlation_id);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_causation\n"
    "                 ON events(causation_id) WHERE causation_id IS NOT NULL;";

namespace {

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

constexpr std::string_view kHashColumnCheckSql =
    "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'hash'";
constexpr const char* kMigrationSql =
    "ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT '';\n"
    "                 ALTER TABLE events ADD COLUMN hash TEXT NOT NULL DEFAULT '';";

constexpr std::string_view kBeginImmediateSql = "BEGIN IMMEDIATE";
constexpr std::string_view kCommitSql = "COMMIT";
constexpr std::string_view kRollbackSql = "ROLLBACK";
constexpr std::string_view kSavepointSql = "SAVEPOINT append_all";
constexpr std::string_view kReleaseSql = "RELEASE append_all";
constexpr std::string_view kRollbackToSql = "ROLLBACK TO append_all";
constexpr std::string_view kDataVersionSql = "PRAGMA data_version";

constexpr std::string_view kNextSequenceSql =
    "SELECT COALESCE(MAX(sequence), 0) + 1, COALESCE(\n"
    "                            (SELECT hash FROM events WHERE stream_id = ?1 ORDER BY sequence "
    "DESC LIMIT 1),\n"
    "                            ''\n"
    "                         ) FROM events WHERE stream_id = ?1";

constexpr std::string_view kInsertSql =
    "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
    "correlation_id, causation_id, source, prev_hash, hash)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kVerifySql =
    "SELECT event_id, data, prev_hash, hash FROM events\n"
    "                     WHERE stream_id = ?1 ORDER BY sequence ASC";

constexpr std::string_view kReadStreamSql =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY "
    "sequence ASC";
constexpr std::string_view kReadAllWithIdsSql =
    "SELECT id, data, sequence FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kMaxGlobalIdSql = "SELECT COALESCE(MAX(id), 0) FROM events";
constexpr std::string_view kLastSequenceSql =
    "SELECT COALESCE(MAX(sequence), 0) FROM events WHERE stream_id = ?1";
constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM events WHERE stream_id = ?1";
constexpr std::string_view kCountKindSql =
    "SELECT COUNT(*) FROM events WHERE stream_id = ?1 AND kind_tag = ?2";
constexpr std::string_view kListStreamsSql =
    "SELECT stream_id, COUNT(*) FROM events GROUP BY stream_id ORDER BY stream_id";
constexpr std::string_view kFindUnmatchedSql =
    "SELECT i.data FROM events i\n"
    "                     WHERE i.kind_tag = ?1\n"
    "                       AND i.correlation_id IS NOT NULL\n"
    "                       AND NOT EXISTS (\n"
    "                           SELECT 1 FROM events c\n"
    "                           WHERE c.kind_tag = ?2\n"
    "                             AND c.correlation_id = i.correlation_id\n"
    "                       )\n"
    "                     ORDER BY i.id ASC";

// The correlation ids of one kind in index order (idx_events_kind_correlation holds them with
// the row id, so neither the event text nor the table is read).
constexpr std::string_view kKindIdsSql =
    "SELECT correlation_id, id FROM events WHERE kind_tag = ?1 AND correlation_id IS NOT NULL "
    "ORDER BY correlation_id";
constexpr std::string_view kClosingIdsSql =
    "SELECT correlation_id FROM events WHERE kind_tag = ?1 AND correlation_id IS NOT NULL "
    "ORDER BY correlation_id";
// The events of one kind without a correlation id, whose key is their own id.
constexpr std::string_view kOpenWithoutIdSql =
    "SELECT r.id FROM events r WHERE r.kind_tag = ?1 AND r.correlation_id IS NULL AND NOT EXISTS "
    "(SELECT 1 FROM events c WHERE c.kind_tag = ?2 AND c.correlation_id = r.event_id)";
// The events of one kind above a global id, read through the kind index as a range.
constexpr std::string_view kKindAboveSql =
    "SELECT id, COALESCE(correlation_id, event_id) FROM events WHERE kind_tag = ?1 AND id > ?2 "
    "ORDER BY id";
constexpr std::string_view kRowSql = "SELECT data, sequence FROM events WHERE id = ?1";
constexpr std::string_view kHasCorrelatedSql =
    "SELECT EXISTS (SELECT 1 FROM events WHERE kind_tag = ?1 AND correlation_id = ?2)";
constexpr std::string_view kCorrelatedBeforeSql =
    "SELECT id, data, sequence FROM events WHERE kind_tag = ?1 AND correlation_id = ?2 AND id < "
    "(SELECT id FROM events WHERE event_id = ?3) ORDER BY id";

// The rows of one run on one stream: those of its correlation id (idx_events_correlation holds
// them among the run's rows on all its streams), then, one generation at a time, the rows after
// a row taken that it caused (idx_events_causation, which holds only rows with a cause, so an
// append without one costs it nothing; the unary plus keeps the planner from walking the
// stream's own index instead).
constexpr std::string_view kStreamOfRunSql =
    "WITH RECURSIVE taken(event_id, sequence) AS (\n"
    "  SELECT event_id, sequence FROM events INDEXED BY idx_events_correlation\n"
    "    WHERE correlation_id = ?2 AND stream_id = ?1\n"
    "  UNION\n"
    "  SELECT e.event_id, e.sequence FROM events e JOIN taken t ON e.causation_id = t.event_id\n"
    "    WHERE +e.stream_id = ?1 AND +e.sequence > t.sequence)\n"
    "SELECT id, data, sequence FROM events WHERE event_id IN (SELECT event_id FROM taken)\n"
    "  ORDER BY sequence";

// The rows of some kinds, found through idx_events_kind (the planner would rather walk the whole
// table in id order than sort a few rows, so the index is named) and put in id order here.
std::string read_kinds_sql(std::size_t tags) {
  std::string text =
      "SELECT id, data, sequence FROM events INDEXED BY idx_events_kind WHERE kind_tag IN (";
  for (std::size_t i = 1; i <= tags; ++i) text += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  text += ")";
  return text;
}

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

// What the SQLite result code says of the failure; our own column checks report a value of
// the wrong class as SQLITE_MISMATCH, which only a damaged or foreign row holds.
StoreError::Cause cause_of(int code) {
  using Cause = StoreError::Cause;
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Cause::Busy;
    case SQLITE_FULL:
      return Cause::Full;
    case SQLITE_IOERR:
      return Cause::Io;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_MISMATCH:
      return Cause::Corrupt;
    case SQLITE_READONLY:
      return Cause::ReadOnly;
    case SQLITE_CANTOPEN:
      return Cause::CannotOpen;
    case SQLITE_CONSTRAINT:
      return Cause::Duplicate;  // the only constraint an insert can break: the unique event id
    default:
      return Cause::Other;
  }
}

StoreError to_store_error(sql::SqliteError err) {
  return StoreError::connection(std::move(err.message), cause_of(err.code));
}

// Propagates an SQLite failure out of a function returning StoreResult.
#define VELK_TRY_SQL(var, expr)                                                               \
  auto var##_result = (expr);                                                                 \
  if (!var##_result) return std::unexpected(to_store_error(std::move(var##_result.error()))); \
  auto&& var = *var##_result

#define VELK_TRY_SQL_VOID(expr)                                                     \
  do {                                                                              \
    auto velk_r = (expr);                                                           \
    if (!velk_r) return std::unexpected(to_store_error(std::move(velk_r.error()))); \
  } while (0)

StoreResult<std::uint64_t> single_u64(sql::Database& db, std::string_view text,
                                      std::optional<std::string_view> p1 = {},
                                      std::optional<std::string_view> p2 = {}) {
  VELK_TRY_SQL(stmt, db.cached(text));
  sql::StatementUse use(*stmt);
  if (p1) VELK_TRY_SQL_VOID(use->bind_text(1, *p1));
  if (p2) VELK_TRY_SQL_VOID(use->bind_text(2, *p2));
  VELK_TRY_SQL(row, use->step());
  if (!row) return std::unexpected(StoreError::connection("query returned no rows"));
  VELK_TRY_SQL(value, use->column_u64(0));
  return value;
}

// Rebuilds an event from its stored text; the stored sequence column replaces the text's.
StoreResult<Event> parse_event(std::string_view data) {
  auto parsed = event_from_text(data);
  if (!parsed) {
    return std::unexpected(
        StoreError::serialization(std::move(parsed.error()), StoreError::Cause::Corrupt));
  }
  return std::move(*parsed);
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
  VELK_TRY_SQL(db, sql::Database::open(path.string(),
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                           SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                       sql::gathering_vfs()));
  VELK_TRY_SQL_VOID(db.wait_while_others_progress(waits.without_progress, waits.at_most));
  VELK_TRY_SQL_VOID(switch_to_wal(db));
  VELK_TRY_SQL_VOID(db.exec(kSynchronousSql));
  VELK_TRY_SQL_VOID(db.exec(kTempStoreSql));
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

namespace {

// Runs one cached statement that returns no rows (BEGIN IMMEDIATE, COMMIT).
StoreResult<void> run_cached(sql::Database& db, std::string_view text) {
  VELK_TRY_SQL(stmt, db.cached(text));
  sql::StatementUse use(*stmt);
  VELK_TRY_SQL_VOID(use->run());
  return {};
}

// Rolls back the transaction left open by a failed step or a failed COMMIT: otherwise the
// connection would stay inside it and every later append on it would fail to begin.
void roll_back(sql::Database& db) {
  if (db.autocommit()) return;
  if (auto stmt = db.cached(kRollbackSql); stmt) {
    sql::StatementUse use(**stmt);
    (void)use->run();
  } else {
    (void)db.exec("ROLLBACK");
  }
}

// The sequence the stream's next event takes; the hash of its last event is put in `prev_hash`.
StoreResult<std::uint64_t> next_sequence(sql::Database& db, std::string_view stream_id,
                                         std::string& prev_hash) {
  VELK_TRY_SQL(next, db.cached(kNextSequenceSql));
  sql::StatementUse use(*next);
  VELK_TRY_SQL_VOID(use->bind_text(1, stream_id));
  VELK_TRY_SQL(row, use->step());
  if (!row) return std::unexpected(StoreError::connection("query returned no rows"));
  VELK_TRY_SQL(seq, use->column_u64(0));
  VELK_TRY_SQL(prev, use->column_text(1));
  prev_hash.assign(prev);
  return seq;
}

// The event's row, as the next sequence of its stream and the next link of its chain.
struct NewRow {
  const Event& event;
  const EventColumns& columns;
  std::uint64_t sequence;
  std::string_view prev_hash;
  std::string_view hash;
};

StoreResult<void> insert_row(sql::Database& db, const NewRow& row) {
  VELK_TRY_SQL(insert, db.cached(kInsertSql));
  sql::StatementUse use(*insert);
  VELK_TRY_SQL_VOID(use->bind_text(1, row.columns.event_id));
  VELK_TRY_SQL_VOID(use->bind_text(2, row.event.stream_id));
  VELK_TRY_SQL_VOID(use->bind_u64(3, row.sequence));
  VELK_TRY_SQL_VOID(use->bind_text(4, row.columns.timestamp));
  VELK_TRY_SQL_VOID(use->bind_text(5, row.columns.kind_tag));
  VELK_TRY_SQL_VOID(use->bind_text(6, row.columns.data));
  VELK_TRY_SQL_VOID(use->bind_optional_text(7, row.columns.correlation_id));
  VELK_TRY_SQL_VOID(use->bind_optional_text(8, row.columns.causation_id));
  VELK_TRY_SQL_VOID(use->bind_text(9, row.event.source));
  VELK_TRY_SQL_VOID(use->bind_text(10, row.prev_hash));
  VELK_TRY_SQL_VOID(use->bind_text(11, row.hash));
  VELK_TRY_SQL_VOID(use->run());
  return {};
}

// Commits the open transaction; a COMMIT that fails is rolled back and its error returned.
StoreResult<void> commit(sql::Database& db) {
  VELK_TRY_SQL(stmt, db.cached(kCommitSql));
  sql::StatementUse use(*stmt);
  if (auto committed = use->run(); !committed) {
    StoreError err = to_store_error(std::move(committed.error()));
    use->reset();
    roll_back(db);
    return std::unexpected(std::move(err));
  }
  return {};
}

}  // namespace

// A batch stays small enough that its commit holds the file's write lock only briefly: at most
// this many events, and no more event text than this after its first append.
constexpr std::size_t max_batch_events = 256;
constexpr std::size_t max_batch_bytes = std::size_t{4} << 20;
// The stream heads kept between batches are dropped once they are this many.
constexpr std::size_t max_kept_heads = 4096;

// What a waiting append sleeps on: its thread's own flag, so that waking it takes neither the
// queue lock nor the append's stack frame. A signal is kept until the thread next waits; one
// that finds nothing changed only costs the waiter another look at the queue.
class SqliteEventStore::AppendWaiter {
 public:
  void wait() EXCLUDES(mutex_) {
    util::MutexLock lock(mutex_);
    woken_.wait(lock, [&]() REQUIRES(mutex_) { return signalled_; });
    signalled_ = false;
  }
  void signal() EXCLUDES(mutex_) {
    {
      util::MutexLock lock(mutex_);
      signalled_ = true;
    }
    woken_.notify_one();
  }

 private:
  util::Mutex mutex_;
  std::condition_variable_any woken_;
  bool signalled_ GUARDED_BY(mutex_) = false;
};

// Shared, so that the append that wakes it can hold it past the moment the waiter returns, and
// even past the end of the waiter's thread.
const std::shared_ptr<SqliteEventStore::AppendWaiter>& SqliteEventStore::this_thread_waiter() {
  thread_local const std::shared_ptr<AppendWaiter> waiter = std::make_shared<AppendWaiter>();
  return waiter;
}

// One append waiting in the queue, on its caller's stack: one event, or the events of an atomic
// append. `done` is written under the queue lock; `result` and `sequences` by the append that
// commits it, before it sets `done`.
struct SqliteEventStore::PendingAppend {
  std::span<const Event> events;
  std::span<const EventColumns> columns;  // one per event
  std::span<std::uint64_t> sequences;     // one per event, set when stored
  std::size_t bytes = 0;                  // the events' text
  std::optional<StoreResult<void>> result;
  bool done = false;
  // Signalled when done, or when this append reaches the front of the queue.
  std::shared_ptr<AppendWaiter> waiter;
};

StoreResult<SqliteEventStore::StreamHead*> SqliteEventStore::head_of(std::string_view stream_id) {
  if (auto found = heads_.find(stream_id); found != heads_.end()) return &found->second;
  StreamHead head;
  auto next = next_sequence(db_, stream_id, head.prev_hash);
  if (!next) return std::unexpected(std::move(next.error()));
  head.next = *next;
  return &heads_.emplace(std::string(stream_id), std::move(head)).first->second;
}

StoreResult<void> SqliteEventStore::begin_batch() {
  if (auto begun = run_cached(db_, kBeginImmediateSql); !begun) return begun;
  // The heads kept from earlier batches hold only while no other connection has written to the
  // file since; SQLite's data version tells, read inside the transaction that now holds the
  // write lock.
  auto version = single_u64(db_, kDataVersionSql);
  if (!version) {
    roll_back(db_);
    return std::unexpected(std::move(version.error()));
  }
  if (!data_version_ || *version != *data_version_ || heads_.size() > max_kept_heads)
    heads_.clear();
  data_version_ = *version;
  return {};
}

StoreResult<void> SqliteEventStore::insert_append(PendingAppend& append, bool alone) {
  // A single event's failed insert is undone by SQLite alone; the events of an atomic append
  // share a savepoint, so that one failing undoes those before it and leaves the rest of the
  // batch as it was. An append alone in its batch needs none: its failure rolls back the whole
  // transaction, which holds nothing else.
  const bool several = append.events.size() > 1;
  const bool savepoint = several && !alone;
  if (savepoint) {
    if (auto saved = run_cached(db_, kSavepointSql); !saved) return saved;
  }
  // What the heads were before each insert of the atomic append, to put back when it fails.
  std::vector<std::pair<StreamHead*, StreamHead>> undo;
  auto inserted = [&]() REQUIRES(mutex_) -> StoreResult<void> {
    for (std::size_t i = 0; i < append.events.size(); ++i) {
      const Event& event = append.events[i];
      auto head = head_of(event.stream_id);
      if (!head) return std::unexpected(std::move(head.error()));
      ChainHash hash;
      append.columns[i].hash->finish(hash, (*head)->prev_hash);
      auto row = insert_row(db_, {.event = event,
                                  .columns = append.columns[i],
                                  .sequence = (*head)->next,
                                  .prev_hash = (*head)->prev_hash,
                                  .hash = view(hash)});
      if (!row) return row;
      if (several) undo.emplace_back(*head, **head);
      append.sequences[i] = (*head)->next++;
      (*head)->prev_hash.assign(view(hash));
    }
    return {};
  }();
  if (!several) return inserted;
  if (inserted && savepoint) inserted = run_cached(db_, kReleaseSql);
  if (inserted) return inserted;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) *it->first = std::move(it->second);
  // Without a savepoint the caller rolls back the transaction, which holds only this append.
  // When SQLite has ended the transaction itself the caller fails the whole batch; when the
  // savepoint cannot be undone, the whole transaction is, with the same outcome.
  if (savepoint && !db_.autocommit()) {
    if (!run_cached(db_, kRollbackToSql) || !run_cached(db_, kReleaseSql)) roll_back(db_);
  }
  return inserted;
}

void SqliteEventStore::commit_batch(std::span<PendingAppend* const> batch) {
  // Every append of the batch that has no failure of its own gets `error`.
  auto fail_stored = [&](const StoreError& error) {
    for (auto* append : batch) {
      if (!append->result || *append->result) append->result = std::unexpected(error);
    }
  };
  util::MutexLock lock(mutex_);
  try {
    if (auto begun = begin_batch(); !begun) return fail_stored(begun.error());
    bool any_stored = false;
    for (auto* append : batch) {
      append->result = insert_append(*append, batch.size() == 1);
      if (*append->result) {
        any_stored = true;
        continue;
      }
      // A failure of its own (a constraint) is undone alone and the transaction goes on. When
      // SQLite ended the whole transaction instead (a full disk, an I/O error), the rows before
      // it are gone too: the whole batch fails with that error, and the heads it moved with it.
      if (db_.autocommit()) {
        heads_.clear();
        const StoreError error = append->result->error();
        for (auto* other : batch) other->result = std::unexpected(error);
        return;
      }
    }
    if (!any_stored) return roll_back(db_);
    if (auto committed = commit(db_); !committed) {
      heads_.clear();
      fail_stored(committed.error());
    }
  } catch (const std::exception& e) {
    // A fault outside SQLite (memory exhausted): nothing of the batch is kept.
    heads_.clear();
    try {
      roll_back(db_);
    } catch (...) {}
    for (auto* append : batch) append->result = std::unexpected(StoreError::connection(e.what()));
  }
}

std::size_t SqliteEventStore::waiting_appends() {
  util::MutexLock lock(queue_mutex_);
  return queue_.size() - committing_;
}

void SqliteEventStore::enqueue(PendingAppend& self) {
  std::array<PendingAppend*, max_batch_events> batch;
  std::size_t taken = 0;
  {
    util::MutexLock queue_lock(queue_mutex_);
    try {
      queue_.push_back(&self);
    } catch (const std::exception& e) {
      self.result = std::unexpected(StoreError::connection(e.what()));
      return;
    }
    while (!self.done && queue_.front() != &self) {
      queue_lock.unlock();
      self.waiter->wait();
      queue_lock.lock();
    }
    if (self.done) {
      VELK_INVARIANT_MSG(self.result.has_value(), "a finished append has its result");
      return;
    }
    // This append leads: it takes every append waiting behind it, up to the bounds, and commits
    // them with its own. The others keep waiting; new ones join the queue meanwhile.
    std::size_t events = 0, bytes = 0;
    for (auto* waiting : queue_) {
      if (taken > 0 && (events + waiting->events.size() > max_batch_events ||
                        bytes + waiting->bytes > max_batch_bytes))
        break;
      batch[taken++] = waiting;
      events += waiting->events.size();
      bytes += waiting->bytes;
    }
    committing_ = taken;
  }
  commit_batch(std::span(batch.data(), taken));
  // The waiters are woken after the queue lock is given up, the next leader first, so that it
  // starts its batch while the others of this one return.
  std::array<std::shared_ptr<AppendWaiter>, max_batch_events> finished;
  std::shared_ptr<AppendWaiter> next;
  {
    util::MutexLock queue_lock(queue_mutex_);
    committing_ = 0;
    for (std::size_t i = 0; i < taken; ++i) {
      VELK_INVARIANT_MSG(queue_.front() == batch[i], "the batch is the front of the queue");
      VELK_INVARIANT_MSG(batch[i]->result.has_value(), "a committed append has its result");
      queue_.pop_front();
      if (batch[i] != &self) finished[i] = batch[i]->waiter;
      batch[i]->done = true;
    }
    if (!queue_.empty()) next = queue_.front()->waiter;
  }
  if (next) next->signal();
  for (std::size_t i = 0; i < taken; ++i)
    if (finished[i]) finished[i]->signal();
}

StoreResult<std::uint64_t> SqliteEventStore::append(Event& event) {
  // Every column but the sequence and the two hashes is made before any lock is taken.
  auto columns = EventColumns::from(event);
  if (!columns) return std::unexpected(StoreError::serialization(std::move(columns.error())));
  std::uint64_t sequence = 0;
  PendingAppend self{.events = std::span(&event, 1),
                     .columns = std::span(&*columns, 1),
                     .sequences = std::span(&sequence, 1),
                     .bytes = columns->data.size(),
                     .result = {},
                     .done = false,
                     .waiter = this_thread_waiter()};
  enqueue(self);
  if (!*self.result) return std::unexpected(std::move(self.result->error()));
  event.sequence = sequence;
  return sequence;
}

StoreResult<std::vector<std::uint64_t>> SqliteEventStore::append_all(std::span<Event> events) {
  if (events.empty()) return std::vector<std::uint64_t>{};
  std::vector<EventColumns> columns;
  columns.reserve(events.size());
  std::size_t bytes = 0;
  for (const Event& event : events) {
    auto made = EventColumns::from(event);
    if (!made) return std::unexpected(StoreError::serialization(std::move(made.error())));
    bytes += made->data.size();
    columns.push_back(std::move(*made));
  }
  std::vector<std::uint64_t> sequences(events.size(), 0);
  PendingAppend self{.events = events,
                     .columns = columns,
                     .sequences = sequences,
                     .bytes = bytes,
                     .result = {},
                     .done = false,
                     .waiter = this_thread_waiter()};
  enqueue(self);
  if (!*self.result) return std::unexpected(std::move(self.result->error()));
  for (std::size_t i = 0; i < events.size(); ++i) events[i].sequence = sequences[i];
  return sequences;
}

StoreResult<std::vector<Event>> SqliteEventStore::read_stream(std::string_view stream_id,
                                                              std::uint64_t from_seq) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    VELK_TRY_SQL(stmt, db_.cached(kReadStreamSql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, stream_id));
    VELK_TRY_SQL_VOID(use->bind_u64(2, from_seq));
    std::vector<Event> events;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(data, use->column_text(0));
      VELK_TRY_SQL(sequence, use->column_u64(1));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()));
      event->sequence = sequence;
      events.push_back(std::move(*event));
    }
    return events;
  });
}

StoreResult<std::vector<Event>> SqliteEventStore::read_all(std::uint64_t from_global_seq,
                                                           std::uint64_t limit) {
  auto pairs = read_all_with_ids(from_global_seq, limit);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::vector<Event> events;
  events.reserve(pairs->size());
  for (auto& [id, event] : *pairs) events.push_back(std::move(event));
  return events;
}

StoreResult<std::vector<GlobalEvent>> SqliteEventStore::read_all_with_ids(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<GlobalEvent>> {
    VELK_TRY_SQL(stmt, db_.cached(kReadAllWithIdsSql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_u64(1, from_global_seq));
    VELK_TRY_SQL_VOID(use->bind_u64(2, limit));
    std::vector<GlobalEvent> events;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(id, use->column_u64(0));
      // From here on a failure belongs to this row: it names the row's global id.
      auto data = use->column_text(1);
      if (!data)
        return std::unexpected(to_store_error(std::move(data.error())).with_unreadable_row(id));
      auto sequence = use->column_u64(2);
      if (!sequence) {
        return std::unexpected(to_store_error(std::move(sequence.error())).with_unreadable_row(id));
      }
      auto event = parse_event(*data);
      if (!event) return std::unexpected(std::move(event.error()).with_unreadable_row(id));
      event->sequence = *sequence;
      events.emplace_back(id, std::move(*event));
    }
    return events;
  });
}

StoreResult<std::uint64_t> SqliteEventStore::max_global_id() {
  return with_connection([&]() REQUIRES(mutex_) { return single_u64(db_, kMaxGlobalIdSql); });
}

StoreResult<std::uint64_t> SqliteEventStore::last_sequence(std::string_view stream_id) {
  return with_connection(
      [&]() REQUIRES(mutex_) { return single_u64(db_, kLastSequenceSql, stream_id); });
}

StoreResult<std::uint64_t> SqliteEventStore::count(std::string_view stream_id,
                                                   std::optional<std::string_view> kind_tag) {
  return with_connection([&]() REQUIRES(mutex_) {
    return kind_tag ? single_u64(db_, kCountKindSql, stream_id, *kind_tag)
                    : single_u64(db_, kCountSql, stream_id);
  });
}

StoreResult<std::uint64_t> SqliteEventStore::verify_chain(std::string_view stream_id) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::uint64_t> {
    VELK_TRY_SQL(stmt, db_.cached(kVerifySql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, stream_id));
    std::string expected;
    std::uint64_t verified = 0;
    ChainHash computed;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(event_id, use->column_text(0));
      VELK_TRY_SQL(data, use->column_text(1));
      VELK_TRY_SQL(prev_hash, use->column_text(2));
      VELK_TRY_SQL(hash, use->column_text(3));
      if (prev_hash != expected) {
        return std::unexpected(StoreError::broken_chain(fmt::format(
            "Hash chain broken at event {}: prev_hash mismatch (expected '{}', got '{}')", event_id,
            expected, prev_hash)));
      }
      compute_chain_hash_into(computed, event_id, data, prev_hash);
      if (view(computed) != hash) {
        return std::unexpected(StoreError::broken_chain(
            fmt::format("Hash chain broken at event {}: hash mismatch (computed '{}', stored '{}')",
                        event_id, view(computed), hash)));
      }
      expected.assign(hash);
      ++verified;
    }
    return verified;
  });
}

StoreResult<std::vector<StreamCount>> SqliteEventStore::list_streams() {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<StreamCount>> {
    VELK_TRY_SQL(stmt, db_.cached(kListStreamsSql));
    sql::StatementUse use(*stmt);
    std::vector<StreamCount> streams;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(stream_id, use->column_text(0));
      VELK_TRY_SQL(count, use->column_u64(1));
      streams.emplace_back(std::string(stream_id), count);
    }
    return streams;
  });
}

StoreResult<std::vector<Event>> SqliteEventStore::find_unmatched(
    std::string_view kind_tag, std::string_view matching_kind_tag) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    VELK_TRY_SQL(stmt, db_.cached(kFindUnmatchedSql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, kind_tag));
    VELK_TRY_SQL_VOID(use->bind_text(2, matching_kind_tag));
    std::vector<Event> events;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(data, use->column_text(0));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()));
      events.push_back(std::move(*event));
    }
    return events;
  });
}

StoreResult<std::vector<Event>> SqliteEventStore::read_kinds(
    std::span<const std::string_view> kind_tags) {
  if (kind_tags.empty()) return std::vector<Event>{};
  const std::string text = read_kinds_sql(kind_tags.size());
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    VELK_TRY_SQL(stmt, db_.cached(text));
    sql::StatementUse use(*stmt);
    for (std::size_t i = 0; i < kind_tags.size(); ++i)
      VELK_TRY_SQL_VOID(use->bind_text(static_cast<int>(i + 1), kind_tags[i]));
    std::vector<std::pair<std::uint64_t, Event>> rows;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(id, use->column_u64(0));
      VELK_TRY_SQL(data, use->column_text(1));
      VELK_TRY_SQL(sequence, use->column_u64(2));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()).with_unreadable_row(id));
      event->sequence = sequence;
      rows.emplace_back(id, std::move(*event));
    }
    std::ranges::sort(rows, {}, &std::pair<std::uint64_t, Event>::first);
    std::vector<Event> events;
    events.reserve(rows.size());
    for (auto& [id, event] : rows) events.push_back(std::move(event));
    return events;
  });
}

StoreResult<std::vector<GlobalEvent>> SqliteEventStore::find_open(std::string_view kind_tag,
                                                                  std::string_view closing_kind_tag,
                                                                  std::uint64_t after) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<GlobalEvent>> {
    std::vector<std::uint64_t> open_rows;
    if (after > 0) {
      // Only the few events above the bound are candidates: each key is looked up in the index,
      // wherever its closing event lies.
      std::vector<std::pair<std::uint64_t, std::string>> candidates;
      {
        VELK_TRY_SQL(stmt, db_.cached(kKindAboveSql));
        sql::StatementUse use(*stmt);
        VELK_TRY_SQL_VOID(use->bind_text(1, kind_tag));
        VELK_TRY_SQL_VOID(use->bind_u64(2, after));
        for (;;) {
          VELK_TRY_SQL(row, use->step());
          if (!row) break;
          VELK_TRY_SQL(rowid, use->column_u64(0));
          VELK_TRY_SQL(key, use->column_text(1));
          candidates.emplace_back(rowid, std::string(key));
        }
      }
      for (const auto& [rowid, key] : candidates) {
        auto closed = single_u64(db_, kHasCorrelatedSql, closing_kind_tag, key);
        if (!closed) return std::unexpected(std::move(closed.error()));
        if (*closed == 0) open_rows.push_back(rowid);
      }
    } else {
      {
        // Both lists come in the same order, so one pass over each finds the ids of the first
        // that the second lacks. The two statements run at once, in one read transaction.
        VELK_TRY_SQL(ids, db_.cached(kKindIdsSql));
        VELK_TRY_SQL(closing, db_.cached(kClosingIdsSql));
        sql::StatementUse ids_use(*ids);
        sql::StatementUse closing_use(*closing);
        VELK_TRY_SQL_VOID(ids_use->bind_text(1, kind_tag));
        VELK_TRY_SQL_VOID(closing_use->bind_text(1, closing_kind_tag));
        std::string closing_id;
        bool closing_done = false;
        auto next_closing = [&]() -> StoreResult<void> {
          VELK_TRY_SQL(row, closing_use->step());
          if (!row) {
            closing_done = true;
            return {};
          }
          VELK_TRY_SQL(text, closing_use->column_text(0));
          closing_id.assign(text);
          return {};
        };
        if (auto r = next_closing(); !r) return std::unexpected(std::move(r.error()));
        for (;;) {
          VELK_TRY_SQL(row, ids_use->step());
          if (!row) break;
          VELK_TRY_SQL(id_text, ids_use->column_text(0));
          const std::string id(id_text);
          while (!closing_done && closing_id < id)
            if (auto r = next_closing(); !r) return std::unexpected(std::move(r.error()));
          if (!closing_done && closing_id == id) continue;
          VELK_TRY_SQL(rowid, ids_use->column_u64(1));
          open_rows.push_back(rowid);
        }
      }
      VELK_TRY_SQL(stmt, db_.cached(kOpenWithoutIdSql));
      sql::StatementUse use(*stmt);
      VELK_TRY_SQL_VOID(use->bind_text(1, kind_tag));
      VELK_TRY_SQL_VOID(use->bind_text(2, closing_kind_tag));
      for (;;) {
        VELK_TRY_SQL(row, use->step());
        if (!row) break;
        VELK_TRY_SQL(rowid, use->column_u64(0));
        open_rows.push_back(rowid);
      }
    }
    std::ranges::sort(open_rows);
    std::vector<GlobalEvent> events;
    events.reserve(open_rows.size());
    VELK_TRY_SQL(stmt, db_.cached(kRowSql));
    for (std::uint64_t rowid : open_rows) {
      sql::StatementUse use(*stmt);
      VELK_TRY_SQL_VOID(use->bind_u64(1, rowid));
      VELK_TRY_SQL(row, use->step());
      if (!row) continue;
      VELK_TRY_SQL(data, use->column_text(0));
      VELK_TRY_SQL(sequence, use->column_u64(1));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()).with_unreadable_row(rowid));
      event->sequence = sequence;
      events.emplace_back(rowid, std::move(*event));
    }
    return events;
  });
}

StoreResult<bool> SqliteEventStore::has_correlated(std::string_view kind_tag,
                                                   const util::Uuid& correlation_id) {
  const std::string id = correlation_id.to_string();
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<bool> {
    auto found = single_u64(db_, kHasCorrelatedSql, kind_tag, id);
    if (!found) return std::unexpected(std::move(found.error()));
    return *found != 0;
  });
}

StoreResult<std::vector<Event>> SqliteEventStore::find_correlated_before(
    std::string_view kind_tag, const util::Uuid& correlation_id, const util::Uuid& before) {
  const std::string id = correlation_id.to_string();
  const std::string before_id = before.to_string();
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    VELK_TRY_SQL(stmt, db_.cached(kCorrelatedBeforeSql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, kind_tag));
    VELK_TRY_SQL_VOID(use->bind_text(2, id));
    VELK_TRY_SQL_VOID(use->bind_text(3, before_id));
    std::vector<Event> events;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(rowid, use->column_u64(0));
      VELK_TRY_SQL(data, use->column_text(1));
      VELK_TRY_SQL(sequence, use->column_u64(2));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()).with_unreadable_row(rowid));
      event->sequence = sequence;
      events.push_back(std::move(*event));
    }
    return events;
  });
}

StoreResult<std::vector<Event>> SqliteEventStore::read_stream_of_run(
    std::string_view stream_id, const util::Uuid& correlation_id) {
  const std::string id = correlation_id.to_string();
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    VELK_TRY_SQL(stmt, db_.cached(kStreamOfRunSql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, stream_id));
    VELK_TRY_SQL_VOID(use->bind_text(2, id));
    std::vector<Event> events;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(rowid, use->column_u64(0));
      VELK_TRY_SQL(data, use->column_text(1));
      VELK_TRY_SQL(sequence, use->column_u64(2));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()).with_unreadable_row(rowid));
      event->sequence = sequence;
      events.push_back(std::move(*event));
    }
    return events;
  });
}

}  // namespace velk::events
