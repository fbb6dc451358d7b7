#pragma once
// The SQLite event store: one connection to one file, guarded by one lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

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
// How long an operation waits for the file's write lock while another connection (another
// process, or another store on the same file) holds it: as long as the holders make progress,
// and fails as busy once none is seen for `without_progress`, or after `at_most` in all
// (SqliteStoreAppend.AWriterWaitsWhileAnotherMakesProgress).
struct StoreWaits {
  std::chrono::milliseconds without_progress{5000};
  std::chrono::milliseconds at_most{60000};
};

class SqliteEventStore final : public EventStore {
 public:
  // Opens or creates the store file at `path` (missing directories are not created), sets
  // write-ahead logging with full synchronous commits (each commit syncs the log before its
  // append returns, whatever SQLite's build default:
  // SqliteStoreAppend.FailedCommitLeavesTheStoreUsableAndTheEventUnchanged counts the sync and
  // fails one), keeps at most 512 KiB of the file's pages in memory however large the file
  // grows, waits for other writers as `waits` says, creates the table and indexes when
  // absent, adds the hash-chain columns to a file of the old layout and makes its index on
  // (stream_id, sequence) unique; a file whose rows repeat a stream's sequence is refused
  // (SqliteStoreFile.AnOldFileGetsTheUniqueStreamSequenceIndexUnlessItsRowsBreakIt). Runs on the
  // calling thread. Several stores, in this and other processes, may open one file at the same
  // time (SqliteStoreTwoWriters.NothingOneWriterAbandonsReachesTheOthersCommits).
  static StoreResult<std::unique_ptr<SqliteEventStore>> open(const std::filesystem::path& path,
                                                             StoreWaits waits = {});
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
  StoreResult<std::vector<Event>> read_stream_of_run(std::string_view stream_id,
                                                     const util::Uuid& correlation_id) override;

  // The number of appends waiting for their turn to be committed, the ones being committed now
  // not counted.
  std::size_t waiting_appends() EXCLUDES(queue_mutex_);

 private:
  struct PendingAppend;
  class AppendWaiter;
  static const std::shared_ptr<AppendWaiter>& this_thread_waiter();
  // A stream's next sequence and the hash of its last event.
  struct StreamHead {
    std::uint64_t next = 1;
    std::string prev_hash;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  explicit SqliteEventStore(util::sqlite::Database db) : db_(std::move(db)) {}

  // Queues `append`, waits for its turn and, when it comes first, commits it with the appends
  // waiting behind it. Returns once `append` has its result.
  void enqueue(PendingAppend& append) EXCLUDES(mutex_, queue_mutex_);
  // Stores the batch in one transaction and sets each append's result. Runs with the queue
  // lock given up: the two locks are not held together (the EXCLUDES below let clang check it).
  void commit_batch(std::span<PendingAppend* const> batch) EXCLUDES(mutex_, queue_mutex_);
  // Begins a batch's transaction and drops the kept heads when another connection has written.
  StoreResult<void> begin_batch() REQUIRES(mutex_);
  // The head of a stream: kept from an earlier batch, or read from the file.
  StoreResult<StreamHead*> head_of(std::string_view stream_id) REQUIRES(mutex_);
  // Inserts the events of one append; on a failure of its own, what it inserted is undone.
  StoreResult<void> insert_append(PendingAppend& append, bool alone) REQUIRES(mutex_);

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
  // The heads of the streams recent batches wrote to, as their commits left them: each is looked
  // up in the file once, then carried from batch to batch while no other connection writes to the
  // file (its data version tells). Dropped whenever a batch fails as a whole. A head that slipped
  // would fail its append on the unique index on (stream_id, sequence), not fork the chain.
  std::unordered_map<std::string, StreamHead, TextHash, std::equal_to<>> heads_ GUARDED_BY(mutex_);
  std::optional<std::uint64_t> data_version_ GUARDED_BY(mutex_);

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
