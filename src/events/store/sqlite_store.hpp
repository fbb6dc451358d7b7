#pragma once
// The SQLite event store: one connection to one file, guarded by one lock.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>

#include "events/store/event_store.hpp"
#include "util/mutex.hpp"
#include "util/sqlite.hpp"

namespace velk::events {

// The table's schema as created in a new file; `prev_hash` and `hash` are added by the
// migration, also in a new file, so that new and old files reach the same twelve columns
// (SqliteStoreFile.NewFileHasTheSchemaAndWriteAheadLogging,
// SqliteStoreFile.OldTenColumnFileMigratesAndKeepsItsRows).
extern const char* const kSchemaSql;

// Appends that arrive while another append is being committed wait in a queue; the first in the
// queue then commits the waiting appends in one transaction, in queue order, and hands each its
// own result. An append that fails on its own (its id already stored) fails alone and
// the others of its transaction are stored
// (SqliteStoreAppend.AFailingAppendOfABatchFailsAloneAndTheRestCommit); an atomic append of
// several events counts as one append there: it is stored whole or fails whole; a failure of the
// transaction itself (a full disk, an I/O error) fails every append of it with that error
// (SqliteStoreAppend.AFullDiskFailsEveryAppendOfTheBatch). An append returns once its event is
// committed or has failed.
class SqliteEventStore final : public EventStore {
 public:
  // Opens or creates the store file at `path` (missing directories are not created), sets
  // write-ahead logging and a busy timeout of 5000 ms, creates the table and indexes when
  // absent and adds the hash-chain columns to a file of the old layout. Runs on the calling
  // thread. Several stores, in this and other processes, may open one file at the same time.
  static StoreResult<std::unique_ptr<SqliteEventStore>> open(const std::filesystem::path& path);
  // Opens an existing store file for commands that only read: read-only, so a file or folder
  // that cannot be written still reads, and immutable (no locks, no write-ahead log) when the
  // folder cannot be written. Appends through it fail. A file without the table or of the old
  // layout goes through `open`, since it must be created or migrated first.
  static StoreResult<std::unique_ptr<SqliteEventStore>> open_read_only(
      const std::filesystem::path& path);

  StoreResult<std::uint64_t> append(Event& event) EXCLUDES(mutex_, queue_mutex_) override;
  StoreResult<std::vector<std::uint64_t>> append_all(std::span<Event> events)
      EXCLUDES(mutex_, queue_mutex_) override;
  StoreResult<std::vector<Event>> read_stream(std::string_view stream_id,
                                              std::uint64_t from_seq) override;
  StoreResult<std::vector<Event>> read_all(std::uint64_t from_global_seq,
                                           std::uint64_t limit) override;
  StoreResult<std::vector<GlobalEvent>> read_all_with_ids(std::uint64_t from_global_seq,
                                                          std::uint64_t limit) override;
  StoreResult<std::uint64_t> max_global_id() override;
  StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) override;
  StoreResult<std::uint64_t> count(std::string_view stream_id,
                                   std::optional<std::string_view> kind_tag) override;
  StoreResult<std::uint64_t> verify_chain(std::string_view stream_id) override;
  StoreResult<std::vector<StreamCount>> list_streams() override;
  StoreResult<std::vector<Event>> find_unmatched(std::string_view kind_tag,
                                                 std::string_view matching_kind_tag) override;
  StoreResult<std::vector<Event>> read_kinds(std::span<const std::string_view> kind_tags) override;
  StoreResult<std::vector<GlobalEvent>> find_open(std::string_view kind_tag,
                                                  std::string_view closing_kind_tag,
                                                  std::uint64_t after) override;
  StoreResult<bool> has_correlated(std::string_view kind_tag,
                                   const util::Uuid& correlation_id) override;
  StoreResult<std::vector<Event>> find_correlated_before(std::string_view kind_tag,
                                                         const util::Uuid& correlation_id,
                                                         const util::Uuid& before) override;

  // The number of appends waiting for their turn to be committed, the ones being committed now
  // not counted.
  std::size_t waiting_appends() EXCLUDES(queue_mutex_);

 private:
  struct PendingAppend;
  struct StreamHeads;

  explicit SqliteEventStore(util::sqlite::Database db) : db_(std::move(db)) {}

  // Queues `append`, waits for its turn and, when it comes first, commits it with the appends
  // waiting behind it. Returns once `append` has its result.
  void enqueue(PendingAppend& append) EXCLUDES(mutex_, queue_mutex_);
  // Stores the batch in one transaction and sets each append's result. Runs with the queue
  // lock given up: the two locks are not held together (the EXCLUDES below let clang check it).
  void commit_batch(std::span<PendingAppend* const> batch) EXCLUDES(mutex_, queue_mutex_);
  // Inserts the events of one append; on a failure of its own, what it inserted is undone.
  StoreResult<void> insert_append(PendingAppend& append, StreamHeads& heads) REQUIRES(mutex_);

  // The appends not yet finished, in arrival order; the first ones are being committed by the
  // append at the front. Never held while `mutex_` is taken, nor taken while it is held.
  util::Mutex queue_mutex_;
  std::deque<PendingAppend*> queue_ GUARDED_BY(queue_mutex_);
  // How many of the first in `queue_` are being committed.
  std::size_t committing_ GUARDED_BY(queue_mutex_) = 0;

  // All SQL of this store runs under this lock, one operation at a time; SQLite's own
  // connection mutex is off.
  util::Mutex mutex_;
  util::sqlite::Database db_ GUARDED_BY(mutex_);

  // Runs `body` under the connection lock. A fault that escapes as an exception (memory
  // exhausted, a broken invariant) becomes a connection error, and a transaction it left open is
  // rolled back, so the store stays usable.
  template <class Body>
  EXCLUDES(mutex_, queue_mutex_)
  auto with_connection(Body&& body) -> decltype(body()) {
    util::MutexLock lock(mutex_);
    try {
      return body();
    } catch (const std::exception& e) {
      if (!db_.autocommit()) (void)db_.exec("ROLLBACK");
      return std::unexpected(StoreError::connection(e.what()));
    }
  }
};

}  // namespace velk::events
