/*
 * Keeps each connector's named cursor string as one row of a SQLite table in `.velk/connectors.db`
 * under the project root. open applies the settings and creates the table, and load and save each
 * run one cached statement while holding the store's mutex. save stamps the row with the clock's
 * time. open_cursor_store chooses the path and refuses PostgreSQL backends. Every SQLite failure
 * becomes a Connection error carrying the library's message.
 */
#include "connectors/cursor_store.hpp"

#include <system_error>

#include "connectors/connector.hpp"

namespace velk::connectors {

namespace {

// WAL lets readers proceed alongside a writer, and the 5000 ms busy timeout makes a locked
// database wait instead of failing at once. The primary key gives each name a single row.
constexpr const char* kOpenScript =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA busy_timeout=5000;\n"
    "CREATE TABLE IF NOT EXISTS connector_cursors (\n"
    "    name TEXT PRIMARY KEY,\n"
    "    cursor TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");";

// No row means the name was never saved.
constexpr std::string_view kLoadSql = "SELECT cursor FROM connector_cursors WHERE name = ?1";
// An upsert: saving a name again replaces its cursor and updated_at instead of failing on the
// primary key.
constexpr std::string_view kSaveSql =
    "INSERT INTO connector_cursors(name, cursor, updated_at)\n"
    "VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(name) DO UPDATE SET cursor=excluded.cursor, updated_at=excluded.updated_at";

CursorStoreError connection(const util::sqlite::SqliteError& e) {
  return {CursorStoreError::Kind::Connection, e.message};
}

}  // namespace

SqliteCursorStore::SqliteCursorStore(util::sqlite::Database db, std::shared_ptr<util::Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)) {}

CursorResult<std::shared_ptr<SqliteCursorStore>> SqliteCursorStore::open(
    const std::filesystem::path& file, std::shared_ptr<util::Clock> clock) {
  const std::string name = file.string();
  // SQLite reads the name up to its first NUL: a name holding one would open another file.
  if (name.find('\0') != std::string::npos)
    return std::unexpected(
        CursorStoreError{CursorStoreError::Kind::Connection, "unable to open database file"});
  auto db = util::sqlite::Database::open_read_write(name);
  if (!db) return std::unexpected(connection(db.error()));
  // The busy timeout first, so switching the journal mode waits for another process's lock.
  if (auto r = db->set_busy_timeout(5000); !r) return std::unexpected(connection(r.error()));
  if (auto r = db->exec(kOpenScript); !r) return std::unexpected(connection(r.error()));
  return std::shared_ptr<SqliteCursorStore>(
      new SqliteCursorStore(std::move(*db), std::move(clock)));
}

CursorResult<std::optional<std::string>> SqliteCursorStore::load(std::string_view name) {
  // The lock spans lookup, bind, step and column read, so two threads never use the cached
  // statement at once.
  util::MutexLock lock(mutex_);
  auto stmt = db_.cached(kLoadSql);
  if (!stmt) return std::unexpected(connection(stmt.error()));
  util::sqlite::StatementUse use(**stmt);
  if (auto r = use->bind_text(1, name); !r) return std::unexpected(connection(r.error()));
  auto row = use->step();
  if (!row) return std::unexpected(connection(row.error()));
  // An empty optional, not an error, lets callers tell "never saved" from a failed read.
  if (!*row) return std::optional<std::string>();
  auto text = use->column_text(0);
  if (!text) return std::unexpected(connection(text.error()));
  return std::optional<std::string>(std::string(*text));
}

CursorResult<void> SqliteCursorStore::save(std::string_view name, std::string_view cursor) {
  // The clock is read before locking, keeping that call outside the critical section.
  const std::string updated_at = clock_->now().to_rfc3339_offset();
  util::MutexLock lock(mutex_);
  auto stmt = db_.cached(kSaveSql);
  if (!stmt) return std::unexpected(connection(stmt.error()));
  util::sqlite::StatementUse use(**stmt);
  if (auto r = use->bind_text(1, name); !r) return std::unexpected(connection(r.error()));
  if (auto r = use->bind_text(2, cursor); !r) return std::unexpected(connection(r.error()));
  if (auto r = use->bind_text(3, updated_at); !r) return std::unexpected(connection(r.error()));
  if (auto r = use->run(); !r) return std::unexpected(connection(r.error()));
  return {};
}

CursorResult<std::shared_ptr<CursorStore>> open_cursor_store(
    const events::StoreBackend& backend, const std::filesystem::path& project_root,
    std::shared_ptr<util::Clock> clock) {
  // Rejected before anything touches the filesystem.
  if (std::holds_alternative<events::PostgresBackend>(backend))
    return std::unexpected(CursorStoreError{CursorStoreError::Kind::Connection,
                                            "PostgreSQL event stores are not supported"});
  const auto dir = project_root / ".velk";
  std::error_code ec;
  // The error-code overload reports an existing directory as no error; a real failure becomes an
  // Io error with the OS text.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(CursorStoreError{CursorStoreError::Kind::Io, os_error_text(ec.value())});
  auto store = SqliteCursorStore::open(dir / "connectors.db", std::move(clock));
  if (!store) return std::unexpected(store.error());
  // Upcast to the interface that connectors hold.
  return std::shared_ptr<CursorStore>(std::move(*store));
}

}  // namespace velk::connectors
