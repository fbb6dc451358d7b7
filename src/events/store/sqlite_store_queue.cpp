#include "events/store/sqlite_store.hpp"

#include <sqlite3.h>

#include <array>
#include <condition_variable>
#include <exception>
#include <utility>

#include "events/store/chain_hash.hpp"
#include "events/store/event_columns.hpp"
#include "events/store/sqlite_store_sql.hpp"
#include "util/invariant.hpp"

namespace velk::events {

namespace sql = util::sqlite;
using sqlite_store::single_u64;
using sqlite_store::to_store_error;

namespace {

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

}  // namespace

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

}  // namespace velk::events
