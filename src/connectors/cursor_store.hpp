#pragma once
// The connector cursor store: one opaque text cursor per connector instance name, kept in
// `connectors.db` (table `connector_cursors`) under the project's `.velk` directory, so a polling
// input carries on where it stopped when the service starts again.
//
// Shared (std::shared_ptr) by every context built from it; `load` and `save` may be called from
// any thread at once. They block their caller while the statement runs (a busy file is waited on
// for up to 5000 ms by SQLite); statements of one store are serialised on its one connection.
// Nothing is retried or printed here: every failure is returned.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/store/factory.hpp"
#include "util/clock.hpp"
#include "util/mutex.hpp"
#include "util/sqlite.hpp"

namespace velk::connectors {

// Shown as "cursor store connection: {}" or "cursor I/O: {}".
struct CursorStoreError {
  enum class Kind { Connection, Io };
  Kind kind = Kind::Connection;
  std::string message;

  std::string to_string() const {
    return (kind == Kind::Connection ? "cursor store connection: " : "cursor I/O: ") + message;
  }
  bool operator==(const CursorStoreError&) const = default;
};

template <class T>
using CursorResult = std::expected<T, CursorStoreError>;

class CursorStore {
 public:
  CursorStore() = default;
  CursorStore(const CursorStore&) = delete;
  CursorStore& operator=(const CursorStore&) = delete;
  virtual ~CursorStore() = default;

  // The cursor last saved under `name`; nullopt when none was ever saved (not an error).
  virtual CursorResult<std::optional<std::string>> load(std::string_view name) = 0;
  // Keeps `cursor` as the one row of `name`, with the current UTC time as its `updated_at`.
  virtual CursorResult<void> save(std::string_view name, std::string_view cursor) = 0;
};

class SqliteCursorStore final : public CursorStore {
 public:
  // Opens (creating when missing) the database file and runs its script.
  static CursorResult<std::shared_ptr<SqliteCursorStore>> open(const std::filesystem::path& file,
                                                               std::shared_ptr<util::Clock> clock);

  CursorResult<std::optional<std::string>> load(std::string_view name) override;
  CursorResult<void> save(std::string_view name, std::string_view cursor) override;

 private:
  SqliteCursorStore(util::sqlite::Database db, std::shared_ptr<util::Clock> clock);

  util::Mutex mutex_;
  util::sqlite::Database db_ GUARDED_BY(mutex_);
  std::shared_ptr<util::Clock> clock_;
};

// The cursor store of a project: <project root>/.velk/connectors.db whatever file the event
// store uses (the directory is created with its parents). A PostgreSQL backend has none.
CursorResult<std::shared_ptr<CursorStore>> open_cursor_store(
    const events::StoreBackend& backend, const std::filesystem::path& project_root,
    std::shared_ptr<util::Clock> clock = util::shared_system_clock());

}  // namespace velk::connectors
