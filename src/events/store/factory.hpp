#pragma once
// Opening a store by backend.

#include <memory>

#include "events/store/backend.hpp"
#include "events/store/event_store.hpp"

namespace velk::events {

// Opens the backend on the calling thread. Each call opens a new connection; nothing is cached
// and no directory is created. A PostgreSQL backend is refused ("PostgreSQL event stores are not
// supported").
StoreResult<std::shared_ptr<EventStore>> open_store(const StoreBackend& backend);
// The open of the commands that only read (verify, events, runs, observe): an SQLite file is
// opened read-only (SqliteEventStore::open_read_only); otherwise as open_store.
StoreResult<std::shared_ptr<EventStore>> open_store_read_only(const StoreBackend& backend);

}  // namespace velk::events
