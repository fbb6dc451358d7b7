#pragma once
// Helpers of the store and watcher suites: a scratch directory, events, raw SQL on a store
// file, and child processes running this same test program in a helper mode.

#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "events/store/event_store.hpp"
#include "support/forwarding_store.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace velk::store_test {

// A fresh directory, removed with everything in it at the end. Placed on tmpfs when there is
// one: commits then cost no disk flush and the suites stay quick.
class ScratchDir {
 public:
  ScratchDir() {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::random_device rd;
    path_ = base / ("velk-store-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline events::Event make_event(std::string stream, std::string message = "task") {
  return events::Event::create(
      std::move(stream),
      events::WorkflowStarted{.user_message = std::move(message), .node_count = 1}, "test");
}

// A raw connection to a store file, for looking at rows and tampering with them.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_busy_timeout(db_, 5000);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close_v2(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err != nullptr ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(message + " in: " + sql);
    }
  }
  // Every row of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A child process running this test program in a helper mode (see the mode table of the suite
// that uses it); its standard output is a pipe the parent reads.
class Child {
 public:
  Child(const std::string& mode, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("VELK_STORE_TEST_CHILD=" + mode);
    for (std::size_t i = 0; i < args.size(); ++i) {
      env_strings.push_back("VELK_STORE_TEST_ARG" + std::to_string(i) + "=" + args[i]);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), nullptr};
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("posix_spawn");
    }
    out_ = ::fdopen(fds[0], "r");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }

  // The next line of the child's output without its line feed; false at the end.
  bool read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(out_)) != EOF) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return false;  // a partial last line (the child died mid-write) does not count
  }
  void kill(int signal) { ::kill(pid_, signal); }
  // Waits for the child; its exit status, or 128 + the signal that ended it.
  int wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* out_ = nullptr;
};

inline std::string child_arg(int i) {
  const char* v = std::getenv(("VELK_STORE_TEST_ARG" + std::to_string(i)).c_str());
  return v != nullptr ? v : "";
}

// A real store with faults on demand: appends or reads fail while asked to, and each
// read_all_with_ids is recorded (when, how many rows). Everything else passes straight through.
class FlakyStore final : public velk::testing::ForwardingStore {
 public:
  struct Read {
    std::chrono::steady_clock::time_point at;
    std::size_t rows;
  };

  using ForwardingStore::ForwardingStore;

  std::atomic<bool> fail_appends{false};
  std::atomic<bool> fail_reads{false};
  std::atomic<int> failing_max_global_id{0};  // the next n calls fail
  // read_all_with_ids fails once this many calls have succeeded; negative: never.
  std::atomic<int> reads_before_failure{-1};
  // One append fails once this many have gone through; the ones after it go through again.
  // Negative: none fails.
  std::atomic<int> appends_before_one_failure{-1};
  // Runs after a successful append, before it returns (a reader racing the publisher).
  std::function<void(const events::Event&)> after_append;
  // Runs first in an append, before any injected failure (a writer held at its commit); not in
  // append_all.
  std::function<void(const events::Event&)> before_append;

  std::vector<Read> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

  events::StoreResult<std::uint64_t> append(events::Event& event) override {
    if (before_append) before_append(event);
    if (fail_appends) return std::unexpected(events::StoreError::connection("injected"));
    if (appends_before_one_failure.fetch_sub(1) == 0)
      return std::unexpected(events::StoreError::connection("injected"));
    auto r = inner().append(event);
    if (r && after_append) after_append(event);
    return r;
  }
  events::StoreResult<std::vector<std::uint64_t>> append_all(
      std::span<events::Event> events) override {
    if (fail_appends) return std::unexpected(events::StoreError::connection("injected"));
    // One commit is one append for the count: it fails whole.
    if (appends_before_one_failure.fetch_sub(1) == 0)
      return std::unexpected(events::StoreError::connection("injected"));
    auto r = inner().append_all(events);
    if (r && after_append)
      for (const auto& event : events) after_append(event);
    return r;
  }
  events::StoreResult<std::vector<events::GlobalEvent>> read_all_with_ids(
      std::uint64_t f, std::uint64_t l) override {
    if (fail_reads) return std::unexpected(events::StoreError::connection("database is locked"));
    if (reads_before_failure == 0)
      return std::unexpected(events::StoreError::connection("database is locked"));
    if (reads_before_failure > 0) --reads_before_failure;
    auto r = inner().read_all_with_ids(f, l);
    if (r) {
      std::lock_guard lock(mutex_);
      reads_.push_back({std::chrono::steady_clock::now(), r->size()});
    }
    return r;
  }
  events::StoreResult<std::uint64_t> max_global_id() override {
    if (failing_max_global_id > 0) {
      --failing_max_global_id;
      return std::unexpected(events::StoreError::connection("database is locked"));
    }
    return inner().max_global_id();
  }

 private:
  std::mutex mutex_;
  std::vector<Read> reads_;
};

}  // namespace velk::store_test
