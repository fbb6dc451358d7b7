#include "util/sqlite_vfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "support/fault_vfs.hpp"

namespace velk::util::sqlite {
namespace {

// The gathering VFS over one that counts the log writes reaching it.
constexpr const char* kCounted = "velk-gathered-counted";

class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("velk-vfs-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file() const { return (dir_ / "data.db").string(); }
  // The files a writer killed now would leave (the store and its log, not the shared index,
  // which a crash of the last process leaves to be rebuilt), copied to a folder of their own;
  // the copy's store file.
  std::string copy_as_after_a_crash() const {
    const auto crashed = dir_ / "crashed";
    std::filesystem::remove_all(crashed);
    std::filesystem::create_directories(crashed);
    for (const char* name : {"data.db", "data.db-wal"})
      std::filesystem::copy_file(dir_ / name, crashed / name);
    return (crashed / "data.db").string();
  }

 private:
  std::filesystem::path dir_;
};

class Connection {
 public:
  Connection(const std::string& path, const char* vfs) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) !=
        SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    sqlite3_busy_timeout(db_, 5000);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close_v2(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string message = err != nullptr ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw std::runtime_error(message + " in: " + sql);
    }
  }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  std::string one(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::string value = "(no row)";
    if (const int rc = sqlite3_step(stmt); rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    } else if (rc != SQLITE_DONE) {
      value = std::string("error: ") + sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

void install_counted() {
  testing::FaultVfs::install();
  ASSERT_TRUE(register_gathering_vfs(kCounted, testing::FaultVfs::name));
}

// A transaction of `rows` rows that change pages of the table and of three indexes.
std::string insert_rows(int rows, int size) {
  std::string sql = "BEGIN IMMEDIATE;";
  for (int i = 0; i < rows; ++i)
    sql += "INSERT INTO t (k, v) VALUES (lower(hex(randomblob(16))), randomblob(" +
           std::to_string(size) + "));";
  return sql + "COMMIT;";
}

// Write-ahead logging with `settings`, and a table with three indexes.
void set_up(Connection& writer, const std::string& settings) {
  writer.exec("PRAGMA journal_mode=WAL; " + settings);
  writer.exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT UNIQUE, v BLOB);"
      "CREATE INDEX t_v ON t(v); CREATE INDEX t_kv ON t(k, v);");
}

// What a writer killed now would leave holds `rows` rows, intact.
void expect_after_a_crash(const Scratch& scratch, int rows) {
  Connection crashed(scratch.copy_as_after_a_crash(), nullptr);
  EXPECT_EQ(crashed.one("SELECT count(*) FROM t"), std::to_string(rows));
  EXPECT_EQ(crashed.one("PRAGMA integrity_check"), "ok");
}

// Whatever the synchronous mode (which decides whether SQLite syncs the log at a commit), a
// commit of many pages reaches the log in one write; another connection, reading the log
// through the plain VFS, sees it as soon as the commit returns; and a crash right then loses
// nothing of it.
TEST(GatheringVfs, ACommitReachesTheLogInOneWriteAndIsSeenAtOnce) {
  install_counted();
  constexpr int kFrameBytes = 24 + 4096;
  for (const char* mode : {"OFF", "NORMAL", "FULL"}) {
    SCOPED_TRACE(mode);
    Scratch scratch;
    Connection writer(scratch.file(), kCounted);
    set_up(writer, std::string("PRAGMA synchronous=") + mode + ";");
    Connection reader(scratch.file(), nullptr);
    for (int commit = 1; commit <= 20; ++commit) {
      const auto log_before = std::filesystem::file_size(scratch.file() + "-wal");
      const int before = testing::FaultVfs::wal_writes.load();
      writer.exec(insert_rows(6, 200));
      const int writes = testing::FaultVfs::wal_writes.load() - before;
      const auto frames =
          (std::filesystem::file_size(scratch.file() + "-wal") - log_before) / kFrameBytes;
      EXPECT_GE(frames, 4u) << "commit " << commit;  // eight writes or more, unmerged
      EXPECT_EQ(writes, 1) << "commit " << commit << " of " << frames << " frames";
      EXPECT_EQ(reader.one("SELECT count(*) FROM t"), std::to_string(6 * commit));
    }
    // Commits of 3 to 62 frames (a row of nearly a page each), so that the commit frame falls
    // at every place of what is gathered, the place where it passes the limit too.
    writer.exec("CREATE TABLE pages (v BLOB)");
    int rows = 0;
    for (int size = 1; size <= 60; ++size) {
      std::string sql = "BEGIN IMMEDIATE;";
      for (int i = 0; i < size; ++i) sql += "INSERT INTO pages VALUES (randomblob(3900));";
      writer.exec(sql + "COMMIT;");
      rows += size;
      ASSERT_EQ(reader.one("SELECT count(*) FROM pages"), std::to_string(rows)) << size;
    }
    expect_after_a_crash(scratch, 120);
  }
}

// A transaction larger than what is gathered at once, with a cache so small that SQLite
// writes pages to the log before the commit and reads them back from it: it commits whole, one
// rolled back leaves nothing, and the log keeps working after a checkpoint restarts it.
TEST(GatheringVfs, TransactionsLargerThanTheGatherCommitAndRollBackWhole) {
  install_counted();
  Scratch scratch;
  Connection writer(scratch.file(), kCounted);
  // No automatic checkpoint, which would read the log (and so write out what is held) right
  // after each commit: the log alone must hold every commit.
  set_up(writer, "PRAGMA synchronous=NORMAL; PRAGMA cache_size=8; PRAGMA wal_autocheckpoint=0;");
  Connection reader(scratch.file(), nullptr);

  writer.exec("BEGIN IMMEDIATE");
  for (int i = 0; i < 400; ++i)
    writer.exec("INSERT INTO t (k, v) VALUES ('k" + std::to_string(i) + "', randomblob(2000))");
  // Read inside the transaction: pages spilled to the log come back from it.
  EXPECT_EQ(writer.one("SELECT count(*) FROM t WHERE length(v) = 2000"), "400");
  EXPECT_EQ(reader.one("SELECT count(*) FROM t"), "0");
  // Pages spilled early and changed again are rewritten in the log at the commit, with the
  // checksums of every frame after them.
  writer.exec("UPDATE t SET v = randomblob(2000) WHERE id % 7 = 0");
  writer.exec("COMMIT");
  EXPECT_EQ(reader.one("SELECT count(*) FROM t"), "400");
  expect_after_a_crash(scratch, 400);

  writer.exec("BEGIN IMMEDIATE");
  for (int i = 0; i < 400; ++i)
    writer.exec("INSERT INTO t (k, v) VALUES ('r" + std::to_string(i) + "', randomblob(2000))");
  writer.exec("ROLLBACK");
  EXPECT_EQ(reader.one("SELECT count(*) FROM t"), "400");
  EXPECT_EQ(writer.one("SELECT count(*) FROM t"), "400");

  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  for (int commit = 0; commit < 5; ++commit) writer.exec(insert_rows(50, 1000));
  EXPECT_EQ(reader.one("SELECT count(*) FROM t"), "650");
  EXPECT_EQ(reader.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(writer.one("PRAGMA integrity_check"), "ok");
  expect_after_a_crash(scratch, 650);
}

// A log write that fails when the gathered frames go out fails that commit as the write itself
// would have; nothing of it is seen, and the next commit goes through.
TEST(GatheringVfs, AFailedWriteOfTheGatheredFramesFailsTheCommitAlone) {
  install_counted();
  Scratch scratch;
  Connection writer(scratch.file(), kCounted);
  set_up(writer, "PRAGMA synchronous=FULL;");
  writer.exec(insert_rows(10, 300));
  Connection reader(scratch.file(), nullptr);
  for (const int error : {SQLITE_IOERR_WRITE, SQLITE_FULL}) {
    SCOPED_TRACE(error);
    testing::FaultVfs::write_error = error;
    testing::FaultVfs::fail_wal_writes = true;
    EXPECT_THROW(writer.exec(insert_rows(10, 300)), std::runtime_error);
    testing::FaultVfs::fail_wal_writes = false;
    testing::FaultVfs::write_error = SQLITE_IOERR_WRITE;
    if (writer.in_transaction()) writer.exec("ROLLBACK");
    EXPECT_EQ(reader.one("SELECT count(*) FROM t"), "10");
  }
  writer.exec(insert_rows(10, 300));
  EXPECT_EQ(reader.one("SELECT count(*) FROM t"), "20");
  EXPECT_EQ(reader.one("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace velk::util::sqlite
