#include "events/store/sqlite_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "events/store/chain_hash.hpp"
#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"
#include "support/eventually.hpp"
#include "support/fault_vfs.hpp"
#include "util/crypto.hpp"

namespace velk::events {
namespace {

using store_test::Child;
using store_test::make_event;
using store_test::RawDb;
using store_test::ScratchDir;

// The schema the sqlite3 shell prints for every store file, new or migrated.
constexpr const char* kExpectedSchema =
    "CREATE TABLE events (\n"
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
    "             , prev_hash TEXT NOT NULL DEFAULT '', hash TEXT NOT NULL DEFAULT '');\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE UNIQUE INDEX idx_events_stream_seq\n"
    "                 ON events(stream_id, sequence);\n"
    "CREATE INDEX idx_events_correlation\n"
    "                 ON events(correlation_id);\n"
    "CREATE INDEX idx_events_kind\n"
    "                 ON events(kind_tag);\n"
    "CREATE INDEX idx_events_kind_correlation\n"
    "                 ON events(kind_tag, correlation_id) WHERE (kind_tag = "
    "'pipeline_requested' OR kind_tag = 'pipeline_completed' OR kind_tag = "
    "'user_message_received');\n"
    "CREATE INDEX idx_events_causation\n"
    "                 ON events(causation_id) WHERE causation_id IS NOT NULL;\n"
    "CREATE UNIQUE INDEX idx_events_one_decision ON "
    "events(json_extract(data, '$.kind.data.approval_id')) WHERE kind_tag IN ('approval_granted', "
    "'approval_denied');\n";

std::unique_ptr<SqliteEventStore> open_ok(const std::filesystem::path& path) {
  auto store = SqliteEventStore::open(path);
  if (!store) ADD_FAILURE() << store.error().to_string();
  return store ? std::move(*store) : nullptr;
}

// A store on the file system whose writes a test can make fail: the failing VFS passes
// everything else to the default one, so a failure reaches the store as it would from the disk.
const char* open_on_fault_vfs_name() {
  testing::FaultVfs::install();
  return testing::FaultVfs::name;
}

std::unique_ptr<SqliteEventStore> open_on_fault_vfs(const std::filesystem::path& path) {
  return open_ok("file:" + path.string() + "?vfs=" + open_on_fault_vfs_name());
}

// Every write of the log fails as on a full disk, until free_the_disk().
void fill_the_disk() {
  testing::FaultVfs::write_error = SQLITE_FULL;
  testing::FaultVfs::fail_wal_writes = true;
}

void free_the_disk() {
  testing::FaultVfs::fail_wal_writes = false;
  testing::FaultVfs::write_error = SQLITE_IOERR_WRITE;
}

// A second copy of a stored event, as it was before its append: appending it breaks the unique
// event id.
Event stored_again(const Event& stored) {
  Event copy = stored;
  copy.sequence = 0;
  return copy;
}

std::string schema_of(const std::filesystem::path& path) {
  return store_test::run_command("sqlite3 '" + path.string() + "' .schema");
}

// Checks the invariants of one stream straight from the file: sequences 1..n without gaps,
// each row linked to the one before, each hash SHA-256(event_id || data || prev_hash) computed
// here by other code than the store's.
void expect_intact_stream(const std::filesystem::path& path, const std::string& stream,
                          std::size_t expected_rows) {
  RawDb raw(path);
  auto rows = raw.rows(
      "SELECT sequence, event_id, data, prev_hash, hash FROM events WHERE "
      "stream_id = '" +
      stream + "' ORDER BY sequence");
  ASSERT_EQ(rows.size(), expected_rows);
  std::string prev;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i][0], std::to_string(i + 1));
    ASSERT_EQ(rows[i][3], prev) << "row " << i + 1;
    ASSERT_EQ(rows[i][4], util::sha256_hex(rows[i][1] + rows[i][2] + rows[i][3]));
    prev = rows[i][4];
  }
}

// ---- the file --------------------------------------------------------------------------

TEST(SqliteStoreFile, NewFileHasTheSchemaAndWriteAheadLogging) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(schema_of(path), kExpectedSchema);
  EXPECT_EQ(store_test::run_command("sqlite3 '" + path.string() + "' 'PRAGMA journal_mode'"),
            "wal\n");
  // A second open changes nothing.
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(schema_of(path), kExpectedSchema);
}

TEST(SqliteStoreFile, OldTenColumnFileMigratesAndKeepsItsRows) {
  ScratchDir dir;
  auto path = dir.file("old.db");
  {
    RawDb raw(path);
    raw.exec(kSchemaSql);
    raw.exec(
        "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
        "correlation_id, causation_id, source) VALUES "
        "('00000000-0000-4000-8000-000000000001', 's', 1, 't1', 'k', 'd1', NULL, NULL, 'x'),"
        "('00000000-0000-4000-8000-000000000002', 's', 2, 't2', 'k', 'd2', 'c', NULL, 'y')");
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(schema_of(path), kExpectedSchema);
  RawDb raw(path);
  auto rows = raw.rows("SELECT * FROM events ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "00000000-0000-4000-8000-000000000001", "s",
                                               "1", "t1", "k", "d1", "NULL", "NULL", "x", "", ""}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "00000000-0000-4000-8000-000000000002", "s",
                                               "2", "t2", "k", "d2", "c", "NULL", "y", "", ""}));
  // The next event continues the stream; verification fails at the first row without a hash.
  auto event = make_event("s");
  ASSERT_EQ(store->append(event).value(), 3u);
  EXPECT_EQ(raw.value("SELECT prev_hash FROM events WHERE sequence = 3"), "");
  auto verified = store->verify_chain("s");
  ASSERT_FALSE(verified);
  // A broken chain is told as such, not as a failure to reach the store.
  EXPECT_EQ(verified.error().kind(), StoreError::Kind::BrokenChain);
  EXPECT_TRUE(verified.error().to_string().starts_with("broken chain: Hash chain broken"));
  EXPECT_EQ(verified.error().text(),
            "Hash chain broken at event 00000000-0000-4000-8000-000000000001: hash mismatch "
            "(computed '" +
                util::sha256_hex("00000000-0000-4000-8000-000000000001d1") + "', stored '')");
}

TEST(SqliteStoreFile, MissingDirectoryFailsAndIsNotCreated) {
  ScratchDir dir;
  auto path = dir.file("missing") / "events.db";
  for (auto open : {open_store, open_store_read_only}) {
    auto store = open(SqliteBackend{path});
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().is_connection());
    EXPECT_EQ(store.error().to_string(), "connection error: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  }
}

TEST(SqliteStoreFile, APathWithANulCharacterIsRefusedAndOpensNothing) {
  ScratchDir dir;
  std::string name = dir.file("events.db").string();
  auto store = open_store(SqliteBackend{name + std::string("\0.other", 7)});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().to_string(),
            "connection error: unable to open database file: the path contains a NUL character");
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(SqliteStoreFile, AFileWithPrevHashButNoHashCannotBeOpened) {
  ScratchDir dir;
  auto path = dir.file("half.db");
  {
    RawDb raw(path);
    raw.exec(kSchemaSql);
    raw.exec("ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT ''");
  }
  auto store = SqliteEventStore::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().to_string(), "connection error: duplicate column name: prev_hash");
}

// Many connections opening one brand-new or old-layout file at the same moment all succeed,
// and the file ends with the twelve columns once.
TEST(SqliteStoreFile, ConcurrentOpensOfNewAndOldFilesAllSucceed) {
  ScratchDir dir;
  for (int round = 0; round < 20; ++round) {
    for (bool old_layout : {false, true}) {
      auto path = dir.file("race-" + std::to_string(round) + (old_layout ? "-old" : "") + ".db");
      if (old_layout) RawDb(path).exec(kSchemaSql);
      std::atomic<bool> go{false};
      std::atomic<int> failures{0};
      std::vector<std::jthread> threads;
      for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          auto store = SqliteEventStore::open(path);
          if (!store) {
            ADD_FAILURE() << store.error().to_string();
            ++failures;
          }
        });
      }
      go = true;
      threads.clear();
      ASSERT_EQ(failures.load(), 0);
      EXPECT_EQ(schema_of(path), kExpectedSchema);
    }
  }
}

TEST(SqliteStoreFile, ConcurrentOpensFromSeveralProcessesAllSucceed) {
  ScratchDir dir;
  for (int round = 0; round < 5; ++round) {
    auto path = dir.file("procs-" + std::to_string(round) + ".db");
    if (round % 2 == 1) RawDb(path).exec(kSchemaSql);
    auto go = dir.file("go-" + std::to_string(round));
    std::vector<std::unique_ptr<Child>> children;
    std::vector<std::filesystem::path> ready;
    for (int i = 0; i < 4; ++i) {
      ready.push_back(dir.file("ready-" + std::to_string(round) + "-" + std::to_string(i)));
      children.push_back(std::make_unique<Child>(
          "open", std::vector<std::string>{path.string(), go.string(), ready.back().string()}));
    }
    // Every child waits for the go before it opens, so the opens race each other.
    ASSERT_TRUE(velk::testing::eventually([&] {
      return std::ranges::all_of(ready, [](const auto& p) { return std::filesystem::exists(p); });
    }));
    std::ofstream(go).put('x');
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(schema_of(path), kExpectedSchema);
  }
}

// ---- append and the chain ----------------------------------------------------------------

TEST(SqliteStoreAppend, AssignsSequencesAndLinksTheChainPerStream) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_ok(path);
  const auto correlation = util::Uuid::new_v4();
  const auto causation = util::Uuid::new_v4();
  std::vector<Event> events;
  for (const char* stream : {"a", "b", "a", "a", "b"}) events.push_back(make_event(stream));
  events[1].with_correlation(correlation).with_causation(causation);
  std::vector<std::uint64_t> sequences;
  for (auto& e : events) sequences.push_back(store->append(e).value());
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 1, 2, 3, 2}));
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, sequences[i]);
  expect_intact_stream(path, "a", 3);
  expect_intact_stream(path, "b", 2);

  RawDb raw(path);
  auto row = raw.rows(
      "SELECT event_id, timestamp, kind_tag, data, correlation_id, "
      "causation_id, source FROM events WHERE id = 2")[0];
  EXPECT_EQ(row[0], events[1].id.to_string());
  EXPECT_EQ(row[1], events[1].timestamp.to_rfc3339_offset());
  EXPECT_EQ(row[2], "workflow_started");
  auto unsequenced = events[1];
  unsequenced.sequence = 0;
  EXPECT_EQ(row[3], unsequenced.to_json());  // written before the sequence was assigned
  EXPECT_NE(row[3].find("\"sequence\":0"), std::string::npos);
  EXPECT_EQ(row[4], correlation.to_string());
  EXPECT_EQ(row[5], causation.to_string());
  EXPECT_EQ(row[6], "test");
  EXPECT_EQ(raw.value("SELECT correlation_id IS NULL AND causation_id IS NULL FROM events "
                      "WHERE id = 1"),
            "1");
}

TEST(SqliteStoreAppend, ChainHashIsShaOfIdDataAndPreviousHash) {
  EXPECT_EQ(compute_chain_hash("id", "data", "prev"), util::sha256_hex("iddataprev"));
  EXPECT_EQ(compute_chain_hash("", "", ""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(compute_chain_hash("id", "datA", "prev"), compute_chain_hash("id", "data", "prev"));
}

TEST(SqliteStoreAppend, SecondAppendOfTheSameEventFailsAndChangesNothing) {
  ScratchDir dir;
  auto store = open_ok(dir.file("events.db"));
  auto event = make_event("s");
  ASSERT_EQ(store->append(event).value(), 1u);
  auto again = event;
  auto failed = store->append(again);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "connection error: UNIQUE constraint failed: events.event_id");
  EXPECT_EQ(again.sequence, 1u);  // the caller's event keeps what it had
  EXPECT_EQ(store->last_sequence("s").value(), 1u);
  auto next = make_event("s");
  EXPECT_EQ(store->append(next).value(), 2u);
}

TEST(SqliteStoreAppend, EightThreadsOnOneStoreLoseNothing) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_ok(path);
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto event = make_event(i % 5 == 0 ? "side" : "main");
          auto appended = store->append(event);
          ASSERT_TRUE(appended) << appended.error().to_string();
          ids[t].push_back(event.id.to_string());
        }
      });
    }
  }
  const std::size_t side = kThreads * kPerThread / 5;
  expect_intact_stream(path, "main", kThreads * kPerThread - side);
  expect_intact_stream(path, "side", side);
  EXPECT_EQ(store->verify_chain("main").value(), kThreads * kPerThread - side);
  std::set<std::string> stored;
  for (auto& row : RawDb(path).rows("SELECT event_id FROM events")) stored.insert(row[0]);
  for (auto& list : ids) {
    for (auto& id : list) EXPECT_TRUE(stored.contains(id));
  }
  EXPECT_EQ(stored.size(), std::size_t{kThreads * kPerThread});
}

// Every operation from threads at once on one store, with failing ones among them (a read
// whose argument cannot be bound, an append of an id already stored, a read over a row that is
// not an event): each answers as it would alone, and the store stays usable after every failure.
TEST(SqliteStoreAppend, EveryOperationFromManyThreadsAtOnce) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_ok(path);
  const auto run = util::Uuid::new_v4();
  auto stored = make_event("main");
  ASSERT_TRUE(store->append(stored));
  RawDb(path).exec(
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
      "VALUES ('bad', 'bad', 1, 't', 'workflow_started', '{', 'x')");
  constexpr int kAppends = 150;
  std::atomic<bool> appending{true};
  std::atomic<int> failures{0};
  auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      ++failures;
      ADD_FAILURE() << what;
    }
  };
  const std::uint64_t big = std::uint64_t{1} << 63;
  const std::array<std::string_view, 1> kinds{"workflow_started"};
  const std::vector<std::function<bool()>> reads = {
      [&] { return store->read_stream("main", 1).has_value(); },
      [&] { return store->read_all_with_ids(0, 1).has_value(); },
      [&] { return store->max_global_id().has_value(); },
      [&] { return store->last_sequence("main").has_value(); },
      [&] { return store->count("main", "workflow_started").has_value(); },
      [&] { return store->verify_chain("main").has_value(); },
      [&] { return store->list_streams().has_value(); },
      [&] { return store->find_unmatched("workflow_started", "pipeline_completed").has_value(); },
      [&] { return store->has_correlated("workflow_started", run).has_value(); },
      [&] { return store->find_open("workflow_started", "pipeline_completed", 5).has_value(); },
      [&] { return store->find_correlated_before("workflow_started", run, run).has_value(); },
      [&] { return !store->read_all(big, 1); },
      [&] {
        auto bad = store->read_stream("bad", 1);
        return !bad && bad.error().cause() == StoreError::Cause::Corrupt;
      },
      [&] { return !store->read_kinds(kinds); },
  };
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kAppends; ++i) {
        auto event = make_event("main");
        event.with_correlation(run);
        expect(store->append(event).has_value(), "append");
        std::vector<Event> two{make_event("main"), make_event("side")};
        expect(store->append_all(two).has_value(), "append_all");
        auto again = stored;
        auto refused = store->append(again);
        expect(!refused && refused.error().cause() == StoreError::Cause::Duplicate, "duplicate");
      }
      appending = false;
    });
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; appending; ++i) expect(reads[i % reads.size()](), "a read");
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const std::uint64_t main_events = 1 + 2 * kAppends;
  EXPECT_EQ(store->verify_chain("main").value(), main_events);
  expect_intact_stream(path, "main", main_events);
  expect_intact_stream(path, "side", kAppends);
}

// Two stores on one file take turns on one stream: each sees what the other appended since its
// own last append, though it keeps the heads of the streams it wrote to between its commits.
TEST(SqliteStoreAppend, TwoStoresOnOneFileTakeTurnsOnOneStream) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto first = open_ok(path);
  auto second = open_ok(path);
  std::vector<std::uint64_t> sequences;
  for (SqliteEventStore* store : {first.get(), second.get(), second.get(), first.get()}) {
    std::vector<Event> two{make_event("s"), make_event("s")};
    auto appended = store->append_all(two);
    ASSERT_TRUE(appended) << appended.error().to_string();
    sequences.insert(sequences.end(), appended->begin(), appended->end());
  }
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  expect_intact_stream(path, "s", 8);
}

std::vector<std::string> read_ids(Child& child) {
  std::vector<std::string> ids;
  std::string line;
  while (child.read_line(line)) ids.push_back(line);
  return ids;
}

TEST(SqliteStoreAppend, TwoProcessesAppendingToOneStreamLoseNothing) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  ASSERT_TRUE(open_ok(path));
  Child first("append", {path.string(), "shared", "500"});
  Child second("append", {path.string(), "shared", "500"});
  auto first_ids = read_ids(first);
  auto second_ids = read_ids(second);
  ASSERT_EQ(first.wait(), 0);
  ASSERT_EQ(second.wait(), 0);
  ASSERT_EQ(first_ids.size(), 500u);
  ASSERT_EQ(second_ids.size(), 500u);
  expect_intact_stream(path, "shared", 1000);
  auto store = open_ok(path);
  EXPECT_EQ(store->verify_chain("shared").value(), 1000u);
  std::set<std::string> stored;
  for (auto& row : RawDb(path).rows("SELECT event_id FROM events")) stored.insert(row[0]);
  for (auto* list : {&first_ids, &second_ids}) {
    for (auto& id : *list) EXPECT_TRUE(stored.contains(id)) << id;
  }
}

TEST(SqliteStoreAppend, ChildKilledWhileAppendingLeavesAnIntactStore) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  ASSERT_TRUE(open_ok(path));
  for (int round = 0; round < 3; ++round) {
    const std::string stream = "crash-" + std::to_string(round);
    Child child("append", {path.string(), stream, "0"});
    std::vector<std::string> done;
    std::string line;
    while (done.size() < 300u + 100u * round && child.read_line(line)) done.push_back(line);
    child.kill(SIGKILL);
    while (child.read_line(line)) done.push_back(line);  // reported before it died
    EXPECT_EQ(child.wait(), 128 + SIGKILL);

    auto store = open_ok(path);
    auto count = store->count(stream, std::nullopt).value();
    EXPECT_GE(count, done.size());
    EXPECT_LE(count, done.size() + 1);  // at most the append that was never reported
    EXPECT_EQ(store->verify_chain(stream).value(), count);
    expect_intact_stream(path, stream, count);
    std::set<std::string> stored;
    for (auto& row : RawDb(path).rows("SELECT event_id FROM events")) stored.insert(row[0]);
    for (auto& id : done) EXPECT_TRUE(stored.contains(id)) << id;
  }
}

TEST(SqliteStoreAppend, FailedCommitLeavesTheStoreUsableAndTheEventUnchanged) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_on_fault_vfs(path);
  ASSERT_TRUE(store);
  // Each commit flushes the log before the append returns (synchronous=FULL: under SQLite's
  // NORMAL a commit of the log syncs nothing).
  const int syncs_before = testing::FaultVfs::wal_syncs.load();
  auto first = make_event("s");
  ASSERT_EQ(store->append(first).value(), 1u);
  EXPECT_EQ(testing::FaultVfs::wal_syncs.load() - syncs_before, 1);

  // A failed write of the log at COMMIT (SQLite rolls that back itself), a write refused as
  // busy (SQLite leaves the transaction open: the store must roll it back), a failed flush.
  struct Fault {
    const char* name;
    std::atomic<bool>* flag;
    int write_error;
    const char* text;
  };
  const std::vector<Fault> faults = {
      {"write error", &testing::FaultVfs::fail_wal_writes, SQLITE_IOERR_WRITE, "disk I/O error"},
      {"write busy", &testing::FaultVfs::fail_wal_writes, SQLITE_BUSY, "database is locked"},
      {"sync error", &testing::FaultVfs::fail_syncs, SQLITE_IOERR_WRITE, "disk I/O error"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    auto event = make_event("s");
    const auto before_event = event;
    const int before = testing::FaultVfs::injected.load();
    testing::FaultVfs::write_error = fault.write_error;
    fault.flag->store(true);
    auto failed = store->append(event);
    fault.flag->store(false);
    ASSERT_FALSE(failed);
    EXPECT_GT(testing::FaultVfs::injected.load(), before);
    EXPECT_EQ(failed.error().to_string(), std::string("connection error: ") + fault.text);
    EXPECT_EQ(event, before_event);
    auto next = make_event("s");
    auto appended = store->append(next);
    ASSERT_TRUE(appended) << appended.error().to_string();
  }
  // The connection is out of its transaction: the next appends work and the chain holds.
  for (int i = 0; i < 3; ++i) {
    auto event = make_event("s");
    auto appended = store->append(event);
    ASSERT_TRUE(appended) << appended.error().to_string();
  }
  auto count = store->count("s", std::nullopt).value();
  EXPECT_EQ(store->verify_chain("s").value(), count);
  EXPECT_EQ(store->read_stream("s", 1).value().size(), count);
  expect_intact_stream(path, "s", count);
}

// Another connection holds the file's write lock for longer than the store waits without
// progress, but commits every 100 ms (taking the lock again at once): the append waits for as
// long as it takes and then succeeds. When the holder stops making progress, the append fails as
// busy once the wait without progress has passed.
TEST(SqliteStoreAppend, AWriterWaitsWhileAnotherMakesProgress) {
  using namespace std::chrono_literals;
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto opened = SqliteEventStore::open(path, {.without_progress = 300ms, .at_most = 30s});
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& store = **opened;
  RawDb holder(path);
  holder.exec("CREATE TABLE side (n INTEGER)");
  for (bool progressing : {true, false}) {
    SCOPED_TRACE(progressing ? "progressing" : "stuck");
    holder.exec("BEGIN IMMEDIATE");
    std::atomic<bool> returned{false};
    std::atomic<int> commits{0};
    std::jthread holding([&] {
      // Ten commits a tenth of a second apart, each taking the lock again in the same call; when
      // stuck, it only holds the lock until the append has given up.
      while (!returned) {
        std::this_thread::sleep_for(100ms);
        if (progressing && commits < 10) {
          holder.exec("INSERT INTO side VALUES (1); COMMIT; BEGIN IMMEDIATE");
          ++commits;
        } else if (progressing) {
          break;
        }
      }
      holder.exec("COMMIT");
    });
    auto event = make_event("s");
    const auto began = std::chrono::steady_clock::now();
    auto appended = store.append(event);
    const auto waited = std::chrono::steady_clock::now() - began;
    returned = true;
    holding.join();
    if (progressing) {
      ASSERT_TRUE(appended) << appended.error().to_string();
    } else {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().to_string(), "connection error: database is locked");
      EXPECT_EQ(appended.error().cause(), StoreError::Cause::Busy);
      EXPECT_GE(waited, 300ms);
    }
  }
  EXPECT_EQ(store.verify_chain("s").value(), 1u);
}

// Appends `batch` from one thread each while `leader` is held in its COMMIT, so that all of them
// wait and are committed together in the next transaction; `before_release` runs once they all
// wait. The results of `leader`, then of `batch` in order.
std::vector<StoreResult<std::uint64_t>> append_as_one_batch(
    SqliteEventStore& store, Event& leader, std::vector<Event>& batch,
    const std::function<void()>& before_release) {
  std::vector<StoreResult<std::uint64_t>> results(batch.size() + 1,
                                                  std::unexpected(StoreError::connection("unset")));
  testing::FaultVfs::hold_wal_writes();
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { results[0] = store.append(leader); });
    EXPECT_TRUE(
        velk::testing::eventually([] { return testing::FaultVfs::held_wal_writes() == 1; }));
    for (std::size_t i = 0; i < batch.size(); ++i)
      threads.emplace_back([&, i] { results[i + 1] = store.append(batch[i]); });
    EXPECT_TRUE(velk::testing::eventually([&] { return store.waiting_appends() == batch.size(); }));
    before_release();
    testing::FaultVfs::release_wal_writes();
  }
  return results;
}

TEST(SqliteStoreAppend, AFailingAppendOfABatchFailsAloneAndTheRestCommit) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_on_fault_vfs(path);
  ASSERT_TRUE(store);
  auto stored = make_event("s");
  ASSERT_EQ(store->append(stored).value(), 1u);

  // Interleaved streams, with a second copy of a stored event in the middle of the batch.
  auto leader = make_event("s");
  std::vector<Event> batch;
  for (int i = 0; i < 6; ++i) batch.push_back(make_event(i % 2 == 0 ? "s" : "t"));
  auto duplicate = stored_again(stored);
  batch.insert(batch.begin() + 3, duplicate);
  auto results = append_as_one_batch(*store, leader, batch, [] {});

  ASSERT_TRUE(results[0]) << results[0].error().to_string();
  EXPECT_EQ(*results[0], 2u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      ASSERT_FALSE(results[i + 1]);
      EXPECT_EQ(results[i + 1].error().to_string(),
                "connection error: UNIQUE constraint failed: events.event_id");
      EXPECT_EQ(batch[i].sequence, 0u);  // unchanged
      continue;
    }
    ASSERT_TRUE(results[i + 1]) << results[i + 1].error().to_string();
    EXPECT_EQ(batch[i].sequence, *results[i + 1]);
  }
  // Each stream's sequences go on gapless through the batch, the failed append taking none.
  std::set<std::uint64_t> s_sequences, t_sequences;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i != 3) (batch[i].stream_id == "s" ? s_sequences : t_sequences).insert(batch[i].sequence);
  }
  EXPECT_EQ(s_sequences, (std::set<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(t_sequences, (std::set<std::uint64_t>{1, 2, 3}));
  expect_intact_stream(path, "s", 5);
  expect_intact_stream(path, "t", 3);
}

TEST(SqliteStoreAppend, AFullDiskFailsEveryAppendOfTheBatch) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_on_fault_vfs(path);
  ASSERT_TRUE(store);
  auto first = make_event("s");
  ASSERT_EQ(store->append(first).value(), 1u);

  auto leader = make_event("s");
  std::vector<Event> batch;
  for (int i = 0; i < 7; ++i) batch.push_back(make_event(i % 2 == 0 ? "s" : "t"));
  const auto before = batch;
  auto results = append_as_one_batch(*store, leader, batch, fill_the_disk);
  free_the_disk();

  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i]);
    EXPECT_EQ(results[i].error().to_string(), "connection error: database or disk is full");
  }
  EXPECT_EQ(batch, before);
  EXPECT_EQ(RawDb(path).value("SELECT COUNT(*) FROM events"), "1");
  // The store goes on where it was.
  auto next = make_event("s");
  EXPECT_EQ(store->append(next).value(), 2u);
  expect_intact_stream(path, "s", 2);
}

// Several events in one atomic append, some sharing a stream, between single appends: each gets
// the sequence and link it would have got appended alone, in order.
TEST(SqliteStoreAppend, AnAtomicAppendChainsAsOneByOne) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_ok(path);
  auto first = make_event("a");
  ASSERT_EQ(store->append(first).value(), 1u);
  std::vector<Event> events;
  for (const char* stream : {"a", "b", "a", "a", "b"}) events.push_back(make_event(stream));
  auto sequences = store->append_all(events);
  ASSERT_TRUE(sequences) << sequences.error().to_string();
  EXPECT_EQ(*sequences, (std::vector<std::uint64_t>{2, 1, 3, 4, 2}));
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, (*sequences)[i]);
  auto next = make_event("a");
  EXPECT_EQ(store->append(next).value(), 5u);
  expect_intact_stream(path, "a", 5);
  expect_intact_stream(path, "b", 2);
  // In global order, as appended one by one.
  auto all = store->read_all(0, 100).value();
  ASSERT_EQ(all.size(), 7u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(all[i + 1].id, events[i].id);
  EXPECT_TRUE(store->append_all({}).value().empty());
}

// The third event of an atomic append is already stored: none of the four is stored, no event
// is changed, and the streams go on where they were. The same when the disk fails in its commit.
TEST(SqliteStoreAppend, AnAtomicAppendWhoseThirdEventFailsStoresNone) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_on_fault_vfs(path);
  ASSERT_TRUE(store);
  auto stored = make_event("s");
  ASSERT_EQ(store->append(stored).value(), 1u);
  auto duplicate = stored_again(stored);
  std::vector<Event> events{make_event("s"), make_event("t"), duplicate, make_event("s")};
  const auto before = events;
  auto failed = store->append_all(events);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "connection error: UNIQUE constraint failed: events.event_id");
  EXPECT_EQ(events, before);
  EXPECT_EQ(RawDb(path).value("SELECT COUNT(*) FROM events"), "1");

  events.erase(events.begin() + 2);
  const auto unsent = events;
  fill_the_disk();
  failed = store->append_all(events);
  free_the_disk();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "connection error: database or disk is full");
  EXPECT_EQ(events, unsent);
  EXPECT_EQ(RawDb(path).value("SELECT COUNT(*) FROM events"), "1");

  EXPECT_EQ(store->append_all(events).value(), (std::vector<std::uint64_t>{2, 1, 3}));
  expect_intact_stream(path, "s", 3);
  expect_intact_stream(path, "t", 1);
}

// Atomic appends in one group commit with single ones: the one whose event is already stored
// fails whole, the rest commit, and every stream's sequences and chain run on through the batch
// as if the failed one had never been tried.
TEST(SqliteStoreAppend, AnAtomicAppendThatFailsInABatchFailsAlone) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_on_fault_vfs(path);
  ASSERT_TRUE(store);
  auto stored = make_event("s");
  ASSERT_EQ(store->append(stored).value(), 1u);
  auto duplicate = stored_again(stored);

  auto leader = make_event("s");
  // In queue order: a single, an atomic append that fails on its third event, a single, an
  // atomic append that commits, a single.
  std::vector<std::vector<Event>> appends = {
      {make_event("s")}, {make_event("s"), make_event("t"), duplicate, make_event("s")},
      {make_event("t")}, {make_event("t"), make_event("s"), make_event("t")},
      {make_event("s")},
  };
  const auto failing_before = appends[1];
  std::vector<StoreResult<std::vector<std::uint64_t>>> results(
      appends.size(), std::unexpected(StoreError::connection("unset")));
  testing::FaultVfs::hold_wal_writes();
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { EXPECT_TRUE(store->append(leader)); });
    ASSERT_TRUE(
        velk::testing::eventually([] { return testing::FaultVfs::held_wal_writes() == 1; }));
    for (std::size_t i = 0; i < appends.size(); ++i) {
      threads.emplace_back([&, i] {
        if (appends[i].size() == 1) {
          auto one = store->append(appends[i][0]);
          results[i] = one ? StoreResult<std::vector<std::uint64_t>>(std::vector{*one})
                           : std::unexpected(one.error());
        } else {
          results[i] = store->append_all(appends[i]);
        }
      });
      // One at a time, so that the queue holds them in this order.
      ASSERT_TRUE(velk::testing::eventually([&] { return store->waiting_appends() == i + 1; }));
    }
    testing::FaultVfs::release_wal_writes();
  }
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().to_string(),
            "connection error: UNIQUE constraint failed: events.event_id");
  EXPECT_EQ(appends[1], failing_before);
  const std::vector<std::vector<std::uint64_t>> expected = {{3}, {}, {1}, {2, 4, 3}, {5}};
  for (std::size_t i : {0u, 2u, 3u, 4u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]) << results[i].error().to_string();
    EXPECT_EQ(*results[i], expected[i]);
  }
  expect_intact_stream(path, "s", 5);
  expect_intact_stream(path, "t", 3);
}

// ---- verification --------------------------------------------------------------------------

TEST(SqliteStoreVerify, TamperingIsDetectedWithTheExactMessage) {
  struct Case {
    const char* name;
    // Changes the file; returns the expected text, given the rows before the change
    // (event_id, data, prev_hash, hash by sequence from 1).
    std::function<std::string(RawDb&, const std::vector<std::vector<std::string>>&)> tamper;
    std::optional<std::uint64_t> verified;  // when the change goes unnoticed
  };
  auto broken_link = [](const std::string& id, const std::string& expected,
                        const std::string& got) {
    return "Hash chain broken at event " + id + ": prev_hash mismatch (expected '" + expected +
           "', got '" + got + "')";
  };
  auto broken_hash = [](const std::string& id, const std::string& computed,
                        const std::string& stored) {
    return "Hash chain broken at event " + id + ": hash mismatch (computed '" + computed +
           "', stored '" + stored + "')";
  };
  const std::vector<Case> cases = {
      {"data edited",
       [&](RawDb& raw, const auto& rows) {
         raw.exec(
             "UPDATE events SET data = replace(data, 'task', 'tusk') WHERE stream_id = 's' AND "
             "sequence = 3");
         auto data = raw.value("SELECT data FROM events WHERE stream_id = 's' AND sequence = 3");
         return broken_hash(rows[2][0], util::sha256_hex(rows[2][0] + data + rows[2][2]),
                            rows[2][3]);
       },
       {}},
      {"data and hash edited",
       [&](RawDb& raw, const auto& rows) {
         std::string data = rows[2][1];
         data.replace(data.find("task"), 4, "tusk");
         auto hash = util::sha256_hex(rows[2][0] + data + rows[2][2]);
         raw.exec("UPDATE events SET data = '" + data + "', hash = '" + hash +
                  "' WHERE stream_id = 's' AND sequence = 3");
         return broken_link(rows[3][0], hash, rows[3][2]);
       },
       {}},
      {"hash alone edited",
       [&](RawDb& raw, const auto& rows) {
         raw.exec("UPDATE events SET hash = upper(hash) WHERE stream_id = 's' AND sequence = 2");
         std::string upper = rows[1][3];
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         return broken_hash(rows[1][0], rows[1][3], upper);
       },
       {}},
      {"middle row deleted",
       [&](RawDb& raw, const auto& rows) {
         raw.exec("DELETE FROM events WHERE stream_id = 's' AND sequence = 3");
         return broken_link(rows[3][0], rows[1][3], rows[2][3]);
       },
       {}},
      {"first row with a previous hash",
       [&](RawDb& raw, const auto& rows) {
         raw.exec("UPDATE events SET prev_hash = 'x' WHERE stream_id = 's' AND sequence = 1");
         return broken_link(rows[0][0], "", "x");
       },
       {}},
      {"last row deleted",
       [&](RawDb& raw, const auto&) {
         raw.exec("DELETE FROM events WHERE stream_id = 's' AND sequence = 5");
         return std::string();
       },
       4},
      {"searchable columns edited",
       [&](RawDb& raw, const auto&) {
         raw.exec(
             "UPDATE events SET source = 'other', kind_tag = 'x', timestamp = 'y' WHERE stream_id "
             "= 's'");
         return std::string();
       },
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto path = dir.file("events.db");
    auto store = open_ok(path);
    for (int i = 0; i < 5; ++i) {
      auto event = make_event("s");
      ASSERT_TRUE(store->append(event));
    }
    auto other = make_event("other");
    ASSERT_TRUE(store->append(other));
    RawDb raw(path);
    auto rows = raw.rows(
        "SELECT event_id, data, prev_hash, hash FROM events WHERE stream_id = 's' ORDER BY "
        "sequence");
    std::string expected = c.tamper(raw, rows);
    auto verified = store->verify_chain("s");
    if (c.verified) {
      ASSERT_TRUE(verified) << verified.error().to_string();
      EXPECT_EQ(*verified, *c.verified);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().to_string(), "broken chain: " + expected);
      // A failed verification can be repeated at once with the same answer.
      EXPECT_EQ(store->verify_chain("s").error().text(), expected);
    }
    auto other_verified = store->verify_chain("other");
    ASSERT_TRUE(other_verified) << other_verified.error().to_string();
    EXPECT_EQ(*other_verified, 1u);  // streams are chained apart
  }
}

TEST(SqliteStoreVerify, EmptyAndUnknownStreamsVerifyZero) {
  ScratchDir dir;
  auto store = open_ok(dir.file("events.db"));
  EXPECT_EQ(store->verify_chain("never").value(), 0u);
}

// ---- reads -------------------------------------------------------------------------------

TEST(SqliteStoreReads, StreamReadsCountsAndSequences) {
  ScratchDir dir;
  auto store = open_ok(dir.file("events.db"));
  EXPECT_EQ(store->max_global_id().value(), 0u);
  EXPECT_TRUE(store->read_all(0, 100).value().empty());
  EXPECT_TRUE(store->read_stream("s", 1).value().empty());
  EXPECT_EQ(store->last_sequence("s").value(), 0u);
  EXPECT_EQ(store->count("s", "workflow_started").value(), 0u);

  std::vector<Event> written;
  for (int i = 0; i < 4; ++i) {
    written.push_back(make_event("s", "m" + std::to_string(i)));
    ASSERT_TRUE(store->append(written.back()));
  }
  auto other = Event::create("s", ToolCallRequested{.tool_name = "t"}, "test");
  ASSERT_TRUE(store->append(other));
  written.push_back(other);
  auto elsewhere = make_event("s:step:x");
  ASSERT_TRUE(store->append(elsewhere));

  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> sequences;
  };
  for (const auto& c :
       std::vector<Case>{{0, {1, 2, 3, 4, 5}}, {1, {1, 2, 3, 4, 5}}, {4, {4, 5}}, {6, {}}}) {
    auto events = store->read_stream("s", c.from).value();
    std::vector<std::uint64_t> sequences;
    for (auto& e : events) sequences.push_back(e.sequence);
    EXPECT_EQ(sequences, c.sequences) << "from " << c.from;
  }
  auto events = store->read_stream("s", 1).value();
  EXPECT_EQ(events, written);  // the column's sequence replaces the text's 0
  EXPECT_EQ(store->last_sequence("s").value(), 5u);
  EXPECT_EQ(store->count("s", std::nullopt).value(), 5u);
  EXPECT_EQ(store->count("s", "workflow_started").value(), 4u);
  EXPECT_EQ(store->count("s", "tool_call_requested").value(), 1u);
  EXPECT_EQ(store->count("s", "Workflow_started").value(), 0u);
  EXPECT_EQ(store->max_global_id().value(), 6u);
}

TEST(SqliteStoreReads, GlobalPagesAreExclusiveOfTheirStart) {
  ScratchDir dir;
  auto store = open_ok(dir.file("events.db"));
  for (const char* stream : {"a", "b", "a", "c", "b"}) {
    auto event = make_event(stream);
    ASSERT_TRUE(store->append(event));
  }
  std::vector<std::size_t> sizes;
  std::uint64_t from = 0;
  for (int page = 0; page < 4; ++page) {
    auto entries = store->read_all_with_ids(from, 2).value();
    sizes.push_back(entries.size());
    auto all = store->read_all(from, 2).value();
    ASSERT_EQ(all.size(), entries.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i], entries[i].second);
      EXPECT_GT(entries[i].first, from);
    }
    if (!entries.empty()) from = entries.back().first;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
  EXPECT_TRUE(store->read_all_with_ids(5, 10).value().empty());
  EXPECT_TRUE(store->read_all_with_ids(0, 0).value().empty());
  auto entries = store->read_all_with_ids(0, 10).value();
  EXPECT_EQ(entries[3].second.stream_id, "c");
  EXPECT_EQ(entries[3].second.sequence, 1u);
  EXPECT_EQ(entries[4].second.sequence, 2u);
}

TEST(SqliteStoreReads, ArgumentsAboveSignedRangeFailWithoutReading) {
  ScratchDir dir;
  auto store = open_ok(dir.file("events.db"));
  const std::uint64_t big = std::uint64_t{1} << 63;
  EXPECT_TRUE(store->read_stream("s", big).error().is_connection());
  EXPECT_TRUE(store->read_all(big, 1).error().is_connection());
  EXPECT_TRUE(store->read_all_with_ids(0, big).error().is_connection());
  EXPECT_TRUE(store->read_all_with_ids(big - 1, 1).value().empty());
}

TEST(SqliteStoreReads, BadRowsFailEveryReadThatReachesThem) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_ok(path);
  auto good = make_event("s");
  ASSERT_TRUE(store->append(good));
  RawDb raw(path);
  struct Case {
    const char* name;
    const char* data_sql;
    StoreError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"not an event", "'{\"id\":1}'", StoreError::Kind::Serialization},
      {"not JSON", "'{'", StoreError::Kind::Serialization},
      {"a blob", "x'7b7d'", StoreError::Kind::Connection},
      {"invalid UTF-8", "CAST(x'c328' AS TEXT)", StoreError::Kind::Connection},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = "bad" + std::to_string(n++);
    raw.exec("DELETE FROM events WHERE stream_id LIKE 'bad%'");
    raw.exec(
        "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
        "correlation_id, source) VALUES ('e" +
        stream + "', '" + stream + "', 1, 't', 'tool_call_requested', " + c.data_sql +
        ", 'c', 'x')");
    const auto bad_id = std::stoull(raw.value("SELECT MAX(id) FROM events"));
    auto by_stream = store->read_stream(stream, 1);
    ASSERT_FALSE(by_stream);
    EXPECT_EQ(by_stream.error().kind(), c.kind) << by_stream.error().to_string();
    EXPECT_EQ(by_stream.error().cause(), StoreError::Cause::Corrupt);
    auto all = store->read_all_with_ids(0, 10);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind(), c.kind);
    EXPECT_EQ(all.error().unreadable_row(), bad_id);
    // Rows before it read as before, and the unmatched search reaches it too.
    EXPECT_EQ(store->read_all_with_ids(0, 1).value().size(), 1u);
    EXPECT_EQ(store->find_unmatched("tool_call_requested", "x").error().kind(), c.kind);
    EXPECT_TRUE(store->find_unmatched("workflow_started", "x").value().empty());
  }
}

TEST(SqliteStoreReads, StreamListingIsInByteOrder) {
  ScratchDir dir;
  auto store = open_ok(dir.file("events.db"));
  EXPECT_TRUE(store->list_streams().value().empty());
  for (const char* stream : {"b", "B", "a:step:x", "a", "10", "a", "b", "a"}) {
    auto event = make_event(stream);
    ASSERT_TRUE(store->append(event));
  }
  EXPECT_EQ(store->list_streams().value(),
            (std::vector<StreamCount>{{"10", 1}, {"B", 1}, {"a", 3}, {"a:step:x", 1}, {"b", 2}}));
}

TEST(SqliteStoreReads, UnmatchedSearch) {
  ScratchDir dir;
  auto store = open_ok(dir.file("events.db"));
  EXPECT_TRUE(store->find_unmatched("tool_call_requested", "tool_call_completed").value().empty());
  const auto c1 = util::Uuid::new_v4(), c2 = util::Uuid::new_v4();
  auto requested = [](const char* call) {
    return Event::create("run", ToolCallRequested{.tool_name = "t", .call_id = call}, "test");
  };
  auto b1 = Event::create("other", ToolCallCompleted{.call_id = "1"}, "test").with_correlation(c1);
  auto a1 = requested("1").with_correlation(c1);
  auto a2 = requested("2").with_correlation(c2);
  auto a3 = requested("3");
  auto a4 = requested("4").with_correlation(c2);
  for (Event* e : {&b1, &a1, &a2, &a3, &a4}) ASSERT_TRUE(store->append(*e));
  auto found = store->find_unmatched("tool_call_requested", "tool_call_completed").value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, a2.id);
  EXPECT_EQ(found[1].id, a4.id);
  EXPECT_EQ(found[0].sequence, 0u);  // as the stored text holds it
  EXPECT_TRUE(store->find_unmatched("tool_call_completed", "tool_call_requested").value().empty());
  EXPECT_TRUE(store->find_unmatched("tool_call_requested", "tool_call_requested").value().empty());
  auto every = store->find_unmatched("tool_call_requested", "never").value();
  EXPECT_EQ(every.size(), 3u);
}

// Requests and their completions as the service finds them at start: the SQLite store's own
// search and the default every other store gets must agree, in a file of this version (whose
// index on kind and correlation holds only the kinds looked up so) and in one made when that
// index held every row, which keeps it. A kind outside the index is found all the same.
class OpenSearchLayouts : public ::testing::TestWithParam<bool> {};

TEST_P(OpenSearchLayouts, OpenSearchAndCorrelatedLookUps) {
  ScratchDir dir;
  const bool whole_index = GetParam();
  constexpr const char* kWholeIndexSql =
      "CREATE INDEX idx_events_kind_correlation ON events(kind_tag, correlation_id)";
  if (whole_index) {
    RawDb raw(dir.file("events.db"));
    raw.exec(std::string(kSchemaSql) + "; DROP INDEX idx_events_kind_correlation; " +
             kWholeIndexSql);
  }
  auto store = open_ok(dir.file("events.db"));
  ASSERT_EQ(
      RawDb(dir.file("events.db"))
              .value("SELECT sql FROM sqlite_schema WHERE name = 'idx_events_kind_correlation'")
              .find(" WHERE ") == std::string::npos,
      whole_index);
  struct Default final : EventStore {
    explicit Default(EventStore& inner) : inner(inner) {}
    StoreResult<std::uint64_t> append(Event& e) override { return inner.append(e); }
    StoreResult<std::vector<std::uint64_t>> append_all(std::span<Event> e) override {
      return inner.append_all(e);
    }
    StoreResult<std::vector<Event>> read_stream(std::string_view s, std::uint64_t f) override {
      return inner.read_stream(s, f);
    }
    StoreResult<std::vector<Event>> read_all(std::uint64_t f, std::uint64_t l) override {
      return inner.read_all(f, l);
    }
    StoreResult<std::vector<GlobalEvent>> read_all_with_ids(std::uint64_t f,
                                                            std::uint64_t l) override {
      return inner.read_all_with_ids(f, l);
    }
    StoreResult<std::uint64_t> max_global_id() override { return inner.max_global_id(); }
    StoreResult<std::uint64_t> last_sequence(std::string_view s) override {
      return inner.last_sequence(s);
    }
    StoreResult<std::uint64_t> count(std::string_view s,
                                     std::optional<std::string_view> k) override {
      return inner.count(s, k);
    }
    StoreResult<std::uint64_t> verify_chain(std::string_view s) override {
      return inner.verify_chain(s);
    }
    StoreResult<std::vector<StreamCount>> list_streams() override { return inner.list_streams(); }
    StoreResult<std::vector<Event>> find_unmatched(std::string_view a,
                                                   std::string_view b) override {
      return inner.find_unmatched(a, b);
    }
    EventStore& inner;
  } fallback(*store);

  const auto c1 = util::Uuid::new_v4(), c2 = util::Uuid::new_v4(), c3 = util::Uuid::new_v4();
  auto requested = [](const char* stream) {
    return Event::create(stream, PipelineRequested{.pipeline = "p", .inputs = {}}, "test");
  };
  auto done = [](const char* stream) {
    return Event::create(stream, PipelineCompleted{.pipeline = "p", .success = true}, "velk-serve");
  };
  auto early_end = done("elsewhere").with_correlation(c1);  // before its request
  auto closed = requested("a").with_correlation(c1);
  auto open = requested("a").with_correlation(c2);
  auto again = requested("b").with_correlation(c2);
  auto anonymous_open = requested("c");
  auto anonymous_closed = requested("c");
  auto other_kind =
      Event::create("a", WorkflowStarted{.user_message = "x", .node_count = 1}, "engine")
          .with_correlation(c3);
  auto open_too = requested("d").with_correlation(c3);
  for (Event* e : {&early_end, &closed, &open, &again, &anonymous_open, &anonymous_closed,
                   &other_kind, &open_too})
    ASSERT_TRUE(store->append(*e));
  auto keyed_end = done("c").with_correlation(anonymous_closed.id);
  ASSERT_TRUE(store->append(keyed_end));

  for (EventStore* searched : std::initializer_list<EventStore*>{store.get(), &fallback}) {
    // Above a bound only later requests are candidates, and a completion closes one wherever
    // it lies: `closed` (global id 2) is closed by `early_end` at global id 1.
    for (auto [after, expected] : std::vector<std::pair<std::uint64_t, std::vector<util::Uuid>>>{
             {0, {open.id, again.id, anonymous_open.id, open_too.id}},
             {1, {open.id, again.id, anonymous_open.id, open_too.id}},
             {3, {again.id, anonymous_open.id, open_too.id}},
             {5, {open_too.id}},
             {9, {}}}) {
      auto found = searched->find_open("pipeline_requested", "pipeline_completed", after);
      ASSERT_TRUE(found) << found.error().to_string();
      std::vector<util::Uuid> ids;
      for (const auto& [global_id, e] : *found) ids.push_back(e.id);
      EXPECT_EQ(ids, expected) << "after " << after;
    }
    auto found = searched->find_open("pipeline_requested", "pipeline_completed", 0);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->front().first, 3u);            // the global id
    EXPECT_EQ(found->front().second.sequence, 2u);  // the stored sequence
    EXPECT_TRUE(searched->find_open("pipeline_completed", "pipeline_completed", 0)->empty());

    for (auto [kind, correlation, found] :
         std::vector<std::tuple<const char*, util::Uuid, bool>>{{"pipeline_completed", c1, true},
                                                                {"pipeline_completed", c2, false},
                                                                {"pipeline_requested", c2, true},
                                                                {"workflow_started", c1, false},
                                                                {"workflow_started", c3, true}}) {
      auto got = searched->has_correlated(kind, correlation);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, found) << kind << " " << correlation.to_string();
    }
    auto ids_before = [&](const util::Uuid& before) {
      std::vector<util::Uuid> ids;
      auto found = searched->find_correlated_before("pipeline_requested", c2, before);
      EXPECT_TRUE(found);
      if (found)
        for (const Event& e : *found) ids.push_back(e.id);
      return ids;
    };
    EXPECT_EQ(ids_before(open.id), std::vector<util::Uuid>{});
    EXPECT_EQ(ids_before(again.id), std::vector<util::Uuid>{open.id});
    EXPECT_EQ(ids_before(keyed_end.id), (std::vector<util::Uuid>{open.id, again.id}));
    EXPECT_EQ(ids_before(util::Uuid::new_v4()), std::vector<util::Uuid>{}) << "no such event";
    auto other_before = searched->find_correlated_before("workflow_started", c3, open_too.id);
    ASSERT_TRUE(other_before) << other_before.error().to_string();
    ASSERT_EQ(other_before->size(), 1u);
    EXPECT_EQ(other_before->front().id, other_kind.id);
  }
  // Requests whose completion never came, for kinds in and out of the index.
  auto unmatched = store->find_unmatched("pipeline_requested", "pipeline_completed").value();
  EXPECT_EQ(unmatched.size(), 3u);  // open, again, open_too
  // closed, open, again: only open_too shares its correlation with a workflow_started
  EXPECT_EQ(store->find_unmatched("pipeline_requested", "workflow_started").value().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(SqliteStoreReads, OpenSearchLayouts, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "WholeIndex" : "ThisVersion";
                         });

// A test wrapper over the SQLite store answers the indexed look-ups from the wrapped store's
// index, not from the base class's scan: no read of the whole log happens, and a fault a wrapper
// puts into that scan does not reach them.
TEST(SqliteStoreReads, AWrapperPassesTheIndexedLookUpsOn) {
  ScratchDir dir;
  std::shared_ptr<EventStore> real = open_ok(dir.file("events.db"));
  auto wrapped = std::make_shared<store_test::FlakyStore>(real);
  const auto c = util::Uuid::new_v4();
  auto request = Event::create("a", PipelineRequested{.pipeline = "p", .inputs = {}}, "test")
                     .with_correlation(c);
  ASSERT_TRUE(real->append(request));
  wrapped->fail_reads = true;
  auto open = wrapped->find_open("pipeline_requested", "pipeline_completed", 0);
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_EQ(open->size(), 1u);
  auto has = wrapped->has_correlated("pipeline_requested", c);
  ASSERT_TRUE(has) << has.error().to_string();
  EXPECT_TRUE(*has);
  auto before = wrapped->find_correlated_before("pipeline_requested", c, request.id);
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_TRUE(before->empty());
  EXPECT_TRUE(wrapped->reads().empty());
}

// A file whose index on (stream_id, sequence) is the plain one of earlier versions gets the
// unique one when it is opened, so that a second row at a stream's sequence is refused; a file
// whose rows already repeat a sequence is refused, naming the stream, and left as it was.
TEST(SqliteStoreFile, AnOldFileGetsTheUniqueStreamSequenceIndexUnlessItsRowsBreakIt) {
  const std::string row =
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
      "VALUES ";
  struct Case {
    const char* name;
    const char* rows;
    const char* error;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"sound",
       "('00000000-0000-4000-8000-000000000001', 's', 1, 't', 'k', 'd', 'x'),"
       "('00000000-0000-4000-8000-000000000002', 's', 2, 't', 'k', 'd', 'x'),"
       "('00000000-0000-4000-8000-000000000003', 'u', 2, 't', 'k', 'd', 'x')",
       ""},
      {"a sequence twice",
       "('00000000-0000-4000-8000-000000000001', 's', 1, 't', 'k', 'd', 'x'),"
       "('00000000-0000-4000-8000-000000000002', 'u', 2, 't', 'k', 'd', 'x'),"
       "('00000000-0000-4000-8000-000000000003', 'u', 2, 't', 'k', 'd', 'x')",
       "connection error: stream 'u' holds sequence 2 more than once"},
  };
  auto unique = [](const std::filesystem::path& path) {
    return RawDb(path).value(
        "SELECT \"unique\" FROM pragma_index_list('events') WHERE name = 'idx_events_stream_seq'");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto path = dir.file("events.db");
    {
      RawDb raw(path);
      raw.exec(kSchemaSql);
      raw.exec(
          "DROP INDEX idx_events_stream_seq; CREATE INDEX idx_events_stream_seq\n"
          "                 ON events(stream_id, sequence)");
      raw.exec(row + c.rows);
    }
    ASSERT_EQ(unique(path), "0");
    auto store = SqliteEventStore::open(path);
    if (*c.error != '\0') {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().to_string(), c.error);
      EXPECT_EQ(store.error().cause(), StoreError::Cause::Corrupt);
      EXPECT_EQ(unique(path), "0");
      EXPECT_EQ(RawDb(path).value("SELECT COUNT(*) FROM events"), "3");
      continue;
    }
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ(unique(path), "1");
    EXPECT_THROW(RawDb(path).exec(row + "('00000000-0000-4000-8000-000000000009', 's', 2, 't', "
                                        "'k', 'd', 'x')"),
                 std::runtime_error);
    auto event = make_event("s");
    EXPECT_EQ((*store)->append(event).value(), 3u);
    ASSERT_TRUE(open_ok(path));  // opening again changes nothing
    EXPECT_EQ(unique(path), "1");
  }
}

TEST(SqliteStoreFile, AMissingIndexIsCreatedAtOpen) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  ASSERT_TRUE(open_ok(path));
  // The newest indexes, which a file written before them lacks.
  RawDb(path).exec("DROP INDEX idx_events_causation; DROP INDEX idx_events_one_decision");
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(schema_of(path), kExpectedSchema);
}

// ---- two writers on one file ----------------------------------------------------------------

// An event whose text takes `bytes`: past the page cache, so that its transaction writes pages
// to the log before it ends.
Event event_of_bytes(const std::string& stream, std::size_t bytes) {
  return make_event(stream, std::string(bytes, 'x'));
}

// A raw connection to a store file through the failing VFS, for what the store never does
// itself: a savepoint rolled back before an empty commit, a statement that reads back what its
// transaction spilled.
class RawWriter {
 public:
  explicit RawWriter(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, open_on_fault_vfs_name()) !=
        SQLITE_OK)
      throw std::runtime_error("open");
    sqlite3_busy_timeout(db_, 5000);
  }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;
  ~RawWriter() { sqlite3_close_v2(db_); }
  // SQLite's result code: a statement may fail here, and what it left is what the row checks.
  int exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  sqlite3* db_ = nullptr;
};

// Appends each of `appends` (a single event or an atomic append) from a thread of its own while
// `leader` is held in its COMMIT, so that all of them are committed in the next transaction, in
// this order. Whether each was stored (one element each, as the threads write them at once).
std::vector<int> appends_as_one_batch(SqliteEventStore& store, Event& leader,
                                      std::vector<std::vector<Event>>& appends) {
  std::vector<int> stored(appends.size(), 0);
  testing::FaultVfs::hold_wal_writes();
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { EXPECT_TRUE(store.append(leader)); });
    EXPECT_TRUE(
        velk::testing::eventually([] { return testing::FaultVfs::held_wal_writes() == 1; }));
    for (std::size_t i = 0; i < appends.size(); ++i) {
      threads.emplace_back([&, i] {
        stored[i] = appends[i].size() == 1 ? store.append(appends[i][0]).has_value()
                                           : store.append_all(appends[i]).has_value();
      });
      EXPECT_TRUE(velk::testing::eventually([&] { return store.waiting_appends() == i + 1; }));
    }
    testing::FaultVfs::release_wal_writes();
  }
  return stored;
}

// The store file and its log copied as a crash right now would leave them (the shared index is
// rebuilt from the log); the copy's store file.
std::filesystem::path copy_as_after_a_crash(const ScratchDir& dir) {
  const auto crashed = dir.file("crashed");
  std::filesystem::create_directories(crashed);
  for (const char* name : {"events.db", "events.db-wal"})
    std::filesystem::copy_file(dir.file(name), crashed / name);
  return crashed / "events.db";
}

// The second writer's events are in the file as it appended them, and the file is sound.
void expect_stored_whole(const std::filesystem::path& path, const std::vector<Event>& appended) {
  EXPECT_EQ(RawDb(path).value("PRAGMA integrity_check"), "ok");
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  auto read = store->read_stream("b", 1);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, appended);
  auto verified = store->verify_chain("b");
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(*verified, appended.size());
}

// One writer leaves in the shared log what a transaction wrote before it ended without it
// (rolled back whole, rolled back to a savepoint, a statement failed on a full disk after its
// transaction spilled), or commits that SQLite pads and syncs in the middle (psow=0); then a
// second store on the file appends, and the first makes its next call. Each row checks the
// second writer's rows by content through a fresh store, SQLite's integrity check, and the same
// on a copy of the files as a crash right then would leave them.
TEST(SqliteStoreTwoWriters, NothingOneWriterAbandonsReachesTheOthersCommits) {
  constexpr std::size_t kBig = std::size_t{3} << 20;
  // What the first writer does; gives back its next call, made once the second has appended.
  using First = std::function<std::function<void()>(const std::filesystem::path&, const Event&)>;
  struct Case {
    const char* name;
    bool fresh_log;  // the log checkpointed to nothing before the first writer
    First first;
  };
  const First refused_atomic_append = [&](const std::filesystem::path& path, const Event& stored) {
    std::shared_ptr<SqliteEventStore> writer = open_ok(path);
    std::vector<Event> events{event_of_bytes("a", kBig), stored_again(stored)};
    EXPECT_FALSE(writer->append_all(events));
    return std::function<void()>([writer] { EXPECT_TRUE(writer->read_stream("a", 1)); });
  };
  // Two atomic appends that fail as the one above, committed in one batch behind a held leader,
  // then rolled back whole or, with a good append after them, each to its savepoint.
  auto batch = [&](bool with_a_good_one) {
    return First([&, with_a_good_one](const std::filesystem::path& path, const Event& stored) {
      std::shared_ptr<SqliteEventStore> writer = open_on_fault_vfs(path);
      auto leader = make_event("a");
      std::vector<std::vector<Event>> appends = {{event_of_bytes("a", kBig), stored_again(stored)},
                                                 {event_of_bytes("a", kBig), stored_again(stored)}};
      if (with_a_good_one) appends.push_back({make_event("a")});
      auto stored_flags = appends_as_one_batch(*writer, leader, appends);
      std::vector<int> expected{0, 0};
      if (with_a_good_one) expected.push_back(1);
      EXPECT_EQ(stored_flags, expected);
      return std::function<void()>([writer] { EXPECT_TRUE(writer->read_stream("a", 1)); });
    });
  };
  const std::string kSpill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800) "
      "INSERT INTO side SELECT randomblob(4000) FROM n;";
  auto raw = [&](std::function<void(RawWriter&)> body) {
    return First([body](const std::filesystem::path& path, const Event&) {
      auto writer = std::make_shared<RawWriter>(path);
      EXPECT_EQ(writer->exec("CREATE TABLE IF NOT EXISTS side (v BLOB)"), SQLITE_OK);
      body(*writer);
      if (writer->in_transaction()) (void)writer->exec("ROLLBACK");
      return std::function<void()>(
          [writer] { EXPECT_EQ(writer->exec("SELECT count(*) FROM side"), SQLITE_OK); });
    });
  };
  const First savepoint_before_an_empty_commit = raw([&](RawWriter& writer) {
    EXPECT_EQ(
        writer.exec("BEGIN IMMEDIATE; SAVEPOINT p; " + kSpill + "ROLLBACK TO p; RELEASE p; COMMIT"),
        SQLITE_OK);
  });
  const First full_disk_inside_a_read = raw([&](RawWriter& writer) {
    EXPECT_EQ(writer.exec("BEGIN IMMEDIATE; " + kSpill), SQLITE_OK);
    fill_the_disk();
    // Reads the first rows, spilled long ago, back from the log.
    (void)writer.exec("INSERT INTO side SELECT v FROM side WHERE rowid <= 3");
    free_the_disk();
    (void)writer.exec("COMMIT");
  });
  const First padded_commits = [&](const std::filesystem::path& path,
                                   const Event&) -> std::function<void()> {
    auto writer = open_ok("file:" + path.string() + "?psow=0");
    auto reader = open_ok(path);
    int failed_reads = 0;
    for (std::uint64_t i = 1; i <= 100; ++i) {
      auto event = event_of_bytes("p", 20000);
      EXPECT_TRUE(writer->append(event));
      auto read = reader->read_stream("p", i);
      if (!read || read->size() != 1 || read->front().id != event.id) ++failed_reads;
    }
    EXPECT_EQ(failed_reads, 0);
    return std::function<void()>([] {});
  };
  const std::vector<Case> cases = {
      {"atomic append rolled back, fresh log", true, refused_atomic_append},
      {"atomic append rolled back, log in use", false, refused_atomic_append},
      {"every append of a batch fails", true, batch(false)},
      {"savepoints rolled back, the batch commits", true, batch(true)},
      {"savepoint rolled back before an empty commit", true, savepoint_before_an_empty_commit},
      {"full disk when a read brings back spilled pages", true, full_disk_inside_a_read},
      {"psow=0", false, padded_commits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto path = dir.file("events.db");
    auto setup = open_ok(path);
    ASSERT_TRUE(setup);
    auto stored = make_event("s");
    ASSERT_TRUE(setup->append(stored));
    for (int i = 0; i < 20; ++i) {
      auto event = make_event("s");
      ASSERT_TRUE(setup->append(event));
    }
    // The log checkpointed to nothing; when in use, it holds another table's commit, so that
    // what the first writer changes is read from the main file.
    RawDb(path).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!c.fresh_log) RawDb(path).exec("CREATE TABLE other (v BLOB); INSERT INTO other VALUES (1)");
    auto next_call = c.first(path, stored);
    if (HasFatalFailure()) return;

    auto second = open_ok(path);
    std::vector<Event> appended{event_of_bytes("b", kBig), make_event("b"), make_event("b")};
    for (auto& event : appended) ASSERT_TRUE(second->append(event));
    next_call();

    expect_stored_whole(path, appended);
    expect_stored_whole(copy_as_after_a_crash(dir), appended);
  }
}

// One decision per approval id, whatever kind, stream or process gives it: a second is refused
// with a cause of its own and not written, and the batch it came in stores the rest.
TEST(SqliteStoreAppend, ASecondDecisionForOneApprovalIsRefusedAndNotWritten) {
  ScratchDir dir;
  auto store = open_ok(dir.file("events.db"));
  auto decision = [](std::string stream, std::string id, bool granted) {
    events::EventKind kind = granted
                                 ? events::EventKind(events::ApprovalGranted{id, stream, "t", {}})
                                 : events::EventKind(events::ApprovalDenied{id, stream, "t", "no"});
    return events::Event::create(std::move(stream), std::move(kind), "approval_channel");
  };
  auto first = decision("run", "a1", true);
  ASSERT_TRUE(store->append(first));
  for (auto second : {decision("run", "a1", true), decision("run", "a1", false),
                      decision("elsewhere", "a1", false)}) {
    auto refused = store->append(second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause(), StoreError::Cause::Decided);
  }
  auto other = decision("run", "a2", false);
  EXPECT_TRUE(store->append(other));
  EXPECT_EQ(store->count("run", std::nullopt).value(), 2u);
  EXPECT_EQ(store->count("elsewhere", std::nullopt).value(), 0u);
  // Other kinds may share their fields' texts freely.
  auto note = make_event("run", "a1");
  EXPECT_TRUE(store->append(note));
}

// A file written before the rule may already hold two decisions for one id: it still opens, its
// rows stay as they are, and every decision after them is held to the rule.
TEST(SqliteStoreFile, AFileHoldingTwoDecisionsForOneIdOpensAndKeepsThem) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto decision = [](std::string id, bool granted) {
    events::EventKind kind = granted
                                 ? events::EventKind(events::ApprovalGranted{id, "run", "t", {}})
                                 : events::EventKind(events::ApprovalDenied{id, "run", "t", "x"});
    return events::Event::create("run", std::move(kind), "approval_channel");
  };
  {
    auto store = open_ok(path);
    RawDb(path).exec("DROP INDEX idx_events_one_decision");
    auto grant = decision("old", true);
    auto denial = decision("old", false);
    ASSERT_TRUE(store->append(grant));
    ASSERT_TRUE(store->append(denial));
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->count("run", std::nullopt).value(), 2u);
  auto fresh = decision("new", true);
  ASSERT_TRUE(store->append(fresh));
  auto again = decision("new", false);
  auto refused = store->append(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), StoreError::Cause::Decided);
  EXPECT_NE(schema_of(path).find("WHERE kind_tag IN ('approval_granted', 'approval_denied') AND "
                                 "id > 2;"),
            std::string::npos)
      << schema_of(path);
}

// ---- selection -----------------------------------------------------------------------------

TEST(StoreSelection, BackendsAndTheirTexts) {
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto one = open_store(SqliteBackend{path});
  auto two = open_store(SqliteBackend{path});
  ASSERT_TRUE(one && two);
  auto event = make_event("s");
  ASSERT_TRUE((*one)->append(event));
  EXPECT_EQ((*two)->read_stream("s", 1).value().size(), 1u);  // two stores, one file

  for (const char* url : {"postgres://localhost/db", ""}) {
    for (auto open : {open_store, open_store_read_only})
      EXPECT_EQ(open(PostgresBackend{url}).error().to_string(),
                "connection error: PostgreSQL event stores are not supported");
  }
  EXPECT_EQ(debug_text(SqliteBackend{"C:\\velk\\events.db"}),
            "Sqlite { path: \"C:\\\\velk\\\\events.db\" }");
  EXPECT_EQ(debug_text(PostgresBackend{"pg://\"x\"\n"}), "Postgres { url: \"pg://\\\"x\\\"\\n\" }");
  EXPECT_EQ(debug_text(PostgresBackend{"postgres://velk:s3cret@db:5432/events"}),
            "Postgres { url: \"postgres://velk:***@db:5432/events\" }");
}

TEST(StoreError, ShownForms) {
  EXPECT_EQ(StoreError::connection("x").to_string(), "connection error: x");
  EXPECT_EQ(StoreError::serialization("y").to_string(), "serialization error: y");
}

// Each way an operation of the store fails, met for real, and the cause a caller decides on.
TEST(StoreErrorCause, EachFailureCarriesItsCause) {
  using Cause = StoreError::Cause;
  ScratchDir dir;
  auto path = dir.file("events.db");
  auto store = open_on_fault_vfs(path);
  ASSERT_TRUE(store);
  auto stored = make_event("s");
  ASSERT_TRUE(store->append(stored));
  auto faulty_append = [&](std::atomic<bool>& flag, int error) {
    testing::FaultVfs::write_error = error;
    flag = true;
    auto event = make_event("s");
    auto result = store->append(event);
    flag = false;
    testing::FaultVfs::write_error = SQLITE_IOERR_WRITE;
    return result ? std::optional<StoreError>() : result.error();
  };
  auto failure = [](auto result) {
    return result ? std::optional<StoreError>() : std::optional<StoreError>(result.error());
  };
  auto again = stored;
  RawDb(path).exec("UPDATE events SET data = data || ' ' WHERE id = 1");
  struct Case {
    const char* what;
    std::optional<StoreError> error;
    Cause cause;
  };
  const std::vector<Case> cases = {
      {"same id again", failure(store->append(again)), Cause::Duplicate},
      {"a second decision", failure([&] {
         auto grant = Event::create("s", ApprovalGranted{"one", "s", "t", {}}, "c");
         auto denial = Event::create("s", ApprovalDenied{"one", "s", "t", "no"}, "c");
         (void)store->append(grant);
         return store->append(denial);
       }()),
       Cause::Decided},
      {"locked at commit", faulty_append(testing::FaultVfs::fail_wal_writes, SQLITE_BUSY),
       Cause::Busy},
      {"disk full", faulty_append(testing::FaultVfs::fail_wal_writes, SQLITE_FULL), Cause::Full},
      {"flush failed", faulty_append(testing::FaultVfs::fail_syncs, SQLITE_IOERR_WRITE), Cause::Io},
      {"tampered row", failure(store->verify_chain("s")), Cause::Corrupt},
      {"missing folder", failure(SqliteEventStore::open(dir.file("none/events.db"))),
       Cause::CannotOpen},
      {"other backend", failure(open_store(PostgresBackend{"postgres://db"})), Cause::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->cause(), c.cause) << c.error->to_string();
    EXPECT_EQ(c.error->is_transient(), c.cause == Cause::Busy);
  }
  auto reading = SqliteEventStore::open_read_only(path);
  ASSERT_TRUE(reading) << reading.error().to_string();
  auto event = make_event("s");
  EXPECT_EQ((*reading)->append(event).error().cause(), Cause::ReadOnly);
}

}  // namespace
}  // namespace velk::events
