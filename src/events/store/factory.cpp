/*
 * Opens an EventStore for a configured backend. An SQLite backend yields a SqliteEventStore,
 * handed out as a shared pointer to the interface. Any other backend is refused with an
 * Unavailable connection error.
 */
#include "events/store/factory.hpp"

#include <fmt/format.h>

#include "events/store/sqlite_store.hpp"

namespace velk::events {

namespace {

StoreResult<std::shared_ptr<EventStore>> open_sqlite(const std::filesystem::path& path) {
  auto store = SqliteEventStore::open(path);
  if (!store) return std::unexpected(std::move(store.error()));
  // The owned unique pointer becomes a shared one, since the store is shared.
  return std::shared_ptr<EventStore>(std::move(*store));
}

}  // namespace

StoreResult<std::shared_ptr<EventStore>> open_store(const StoreBackend& backend) {
  if (const auto* sqlite = std::get_if<SqliteBackend>(&backend)) return open_sqlite(sqlite->path);
  return std::unexpected(StoreError::connection("PostgreSQL event stores are not supported",
                                                StoreError::Cause::Unavailable));
}

StoreResult<std::shared_ptr<EventStore>> open_store_read_only(const StoreBackend& backend) {
  if (const auto* sqlite = std::get_if<SqliteBackend>(&backend)) {
    auto store = SqliteEventStore::open_read_only(sqlite->path);
    if (!store) return std::unexpected(std::move(store.error()));
    return std::shared_ptr<EventStore>(std::move(*store));
  }
  // This is not SQLite, so open_store refuses it with the same error.
  return open_store(backend);
}

}  // namespace velk::events
