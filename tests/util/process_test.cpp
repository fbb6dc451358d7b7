#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "mcp/child_processes.hpp"
#include "support/python.hpp"
#include "util/fd_io.hpp"

namespace velk::util {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velk::testing::child_processes;
using velk::testing::eventually;
using velk::testing::is_blocked;
using velk::testing::is_dead;
using velk::testing::live_group_members;
using velk::testing::read_proc_stat;

// Everything the child writes to `fd` until it closes the stream (at most 60 s).
std::string read_to_end(const UniqueFd& fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs `argv` with `env` (and optionally a working directory) and returns its standard output.
std::string run_output(ProcessSpec spec) {
  spec.stdin_mode = StdioMode::null;
  spec.stderr_mode = StdioMode::inherit;
  auto child = Process::spawn(spec);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  if (!child) return "<spawn failed>";
  const UniqueFd out = child->take_stdout();
  std::string text = read_to_end(out);
  const auto status = child->reap_within(60s);
  EXPECT_TRUE(status.has_value());
  return text;
}

// A thread running `body`, whose kernel thread id is known once it has started.
class Worker {
 public:
  template <class F>
  explicit Worker(F body)
      : thread_([this, body = std::move(body)] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          body();
        }) {}
  // Waits until the thread is blocked in the kernel.
  void await_blocked() {
    EXPECT_TRUE(eventually([&] { return tid_.load() > 0 && is_blocked(tid_.load()); }));
  }
  void join() { thread_.join(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::jthread thread_;
};

// Reads one line from `fd` (a blocking pipe).
std::string read_line(const UniqueFd& fd) {
  std::string line;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-process-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

  // Writes an executable shell script `name` that prints `text`.
  void script(const std::string& name, const std::string& text, bool executable = true) {
    const auto file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\necho " << text << "\n";
    std::filesystem::permissions(file, executable ? std::filesystem::perms::owner_all
                                                  : std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
  }

 private:
  std::filesystem::path path_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing a test started may outlive it, not even as a zombie.
    EXPECT_TRUE(eventually([] { return child_processes().empty(); }))
        << child_processes().size() << " child process(es) left";
  }
};

TEST_F(ProcessTest, ProgramIsLookedUpOnTheChildsOwnPath) {
  TempDir first, second;
  first.script("velk-probe", "first");
  second.script("velk-probe", "second");
  second.script("velk-only-second", "only-second");
  first.script("velk-only-second", "not-executable", /*executable=*/false);
  const std::string both = first.path().string() + ":" + second.path().string();
  struct Case {
    std::string program;
    std::optional<std::string> path;  // none: the child has no PATH at all
    std::string expected;             // output, or "ENOENT"/"EACCES"
  };
  const Case cases[] = {
      {"velk-probe", both, "first\n"},
      {"velk-probe", second.path().string() + ":" + first.path().string(), "second\n"},
      // A candidate that is not executable is passed over.
      {"velk-only-second", both, "only-second\n"},
      {"velk-only-second", first.path().string(), "EACCES"},
      // The parent's PATH does not count: the child's PATH has no sh.
      {"sh", first.path().string(), "ENOENT"},
      {"velk-probe", "/nonexistent-dir", "ENOENT"},
      // Without PATH the child searches the C library's default directories.
      {"sh", std::nullopt, "sh-found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " on " + c.path.value_or("<no PATH>"));
    ProcessSpec spec;
    spec.argv = {c.program};
    if (c.program == "sh") spec.argv = {"sh", "-c", "echo sh-found"};
    if (c.path) spec.env["PATH"] = *c.path;
    if (c.expected == "ENOENT" || c.expected == "EACCES") {
      auto child = Process::spawn(spec);
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error().code, c.expected == "ENOENT" ? ENOENT : EACCES);
      EXPECT_EQ(child.error().message, std::strerror(child.error().code));
    } else {
      EXPECT_EQ(run_output(spec), c.expected);
    }
  }
}

TEST_F(ProcessTest, EnvironmentIsGivenWholeOrLaidOverTheParents) {
  ::setenv("VELK_PROCESS_TEST_PARENT", "from-parent", 1);
  ProcessSpec cleared;
  cleared.argv = {"/usr/bin/env"};
  cleared.env = {{"B", "2"}, {"A", "1 with spaces"}};
  EXPECT_EQ(run_output(cleared), "A=1 with spaces\nB=2\n");

  ProcessSpec empty;
  empty.argv = {"/usr/bin/env"};
  EXPECT_EQ(run_output(empty), "");

  ProcessSpec inherited;
  inherited.argv = {"/usr/bin/env"};
  inherited.inherit_env = true;
  inherited.env = {{"VELK_PROCESS_TEST_PARENT", "overridden"}, {"VELK_EXTRA", "x"}};
  const std::string text = run_output(inherited);
  EXPECT_THAT(text, HasSubstr("VELK_PROCESS_TEST_PARENT=overridden\n"));
  EXPECT_THAT(text, HasSubstr("VELK_EXTRA=x\n"));
  EXPECT_THAT(text, HasSubstr("PATH="));
  ::unsetenv("VELK_PROCESS_TEST_PARENT");
}

TEST_F(ProcessTest, OnlyTheThreeStandardDescriptorsReachTheChild) {
  // A descriptor opened without close-on-exec, as a careless library would.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  ProcessSpec spec;
  // The glob's own directory descriptor is closed by the time each entry is tested.
  spec.argv = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo ${f##*/}; done"};
  const std::string text = run_output(spec);
  ::close(stray);
  std::set<std::string> fds;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << text;
}

// A service raises its own descriptor limit; what it starts, directly or supervised, gets the
// limit recorded for children, with its streams and nothing else, and this process keeps its own.
TEST_F(ProcessTest, ChildrenGetTheRecordedDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_cur, 64u);
  const std::uint64_t given = own.rlim_cur - 7;
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  set_child_descriptor_limit(given);
  for (bool supervised : {false, true}) {
    ProcessSpec spec;
    spec.supervised = supervised;
    spec.argv = {"/bin/sh", "-c",
                 "ulimit -n; for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo ${f##*/}; done"};
    EXPECT_EQ(run_output(spec), std::to_string(given) + "\n0\n1\n2\n") << supervised;
  }
  set_child_descriptor_limit(0);
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "ulimit -n"};
  EXPECT_EQ(run_output(spec), std::to_string(own.rlim_cur) + "\n");
  ::close(stray);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, own.rlim_cur);
}

TEST_F(ProcessTest, SignalsAreAtTheirDefaultsAndUnblockedInTheChild) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {
  }, old_usr{};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR2, &ignore, &old_usr);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"};
  const std::string text = run_output(spec);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR2, &old_usr, nullptr);
  // Signals 32 and 33 belong to the C library's threads machinery: its spawn keeps them
  // ignored in the child until the exec, and no program can use them. Every other signal is
  // unblocked and at its default action.
  std::istringstream lines(text);
  std::string blocked, ignored;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  ASSERT_THAT(blocked, ::testing::StartsWith("SigBlk:\t"));
  ASSERT_THAT(ignored, ::testing::StartsWith("SigIgn:\t"));
  EXPECT_EQ(std::stoull(blocked.substr(8), nullptr, 16), 0u) << blocked;
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & ~0x180000000ull, 0u) << ignored;
}

TEST_F(ProcessTest, WorkingDirectoryAndRelativeProgramsFollowCwd) {
  TempDir dir;
  dir.script("local-tool", "local");
  ProcessSpec pwd;
  pwd.argv = {"/bin/pwd"};
  pwd.cwd = dir.path();
  EXPECT_EQ(run_output(pwd), std::filesystem::canonical(dir.path()).string() + "\n");

  ProcessSpec relative;
  relative.argv = {"./local-tool"};
  relative.cwd = dir.path();
  EXPECT_EQ(run_output(relative), "local\n");

  ProcessSpec missing;
  missing.argv = {"/bin/pwd"};
  missing.cwd = dir.path() / "does-not-exist";
  auto child = Process::spawn(missing);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().code, ENOENT);
}

TEST_F(ProcessTest, StreamsCanBePipedDiscardedOrInherited) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"};
  spec.env["PATH"] = "/bin:/usr/bin";
  auto child = Process::spawn(spec);
  ASSERT_TRUE(child.has_value());
  UniqueFd in = child->take_stdin();
  const UniqueFd out = child->take_stdout();
  const UniqueFd err = child->take_stderr();
  EXPECT_FALSE(child->take_stdout().valid());  // taken once
  ASSERT_TRUE(write_all(in.get(), "hello\n", std::chrono::steady_clock::now() + 5s).has_value());
  in.reset();
  EXPECT_EQ(read_to_end(out), "got hello\n");
  EXPECT_EQ(read_to_end(err), "oops\n");
  EXPECT_EQ(child->reap(), (ExitStatus{.code = 3, .signal = 0}));

  ProcessSpec quiet;
  quiet.argv = {"/bin/cat"};
  quiet.stdin_mode = StdioMode::null;
  quiet.stdout_mode = StdioMode::null;
  quiet.stderr_mode = StdioMode::null;
  auto cat = Process::spawn(quiet);
  ASSERT_TRUE(cat.has_value());
  EXPECT_FALSE(cat->take_stdin().valid());
  EXPECT_FALSE(cat->take_stdout().valid());
  auto status = cat->reap_within(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST_F(ProcessTest, WaitTimesOutIsCancelledAndSeesKills) {
  ProcessSpec spec;
  spec.argv = {"/bin/sleep", "1000"};
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = StdioMode::null;
  auto child = Process::spawn(spec);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->try_wait().has_value());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->reap_within(100ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  std::stop_source stop;
  std::optional<ExitStatus> cancelled{ExitStatus{}};
  Worker cancel_waiter([&] { cancelled = child->reap_within(1h, stop.get_token()); });
  cancel_waiter.await_blocked();
  stop.request_stop();
  cancel_waiter.join();
  EXPECT_FALSE(cancelled.has_value());

  // A waiter without limit on one thread, a kill from another.
  std::optional<ExitStatus> seen;
  Worker waiter([&] { seen = child->reap(); });
  waiter.await_blocked();
  EXPECT_TRUE(child->kill(SIGTERM));
  waiter.join();
  EXPECT_EQ(seen, (ExitStatus{.code = -1, .signal = SIGTERM}));
  // Reaped: no further signal goes out under its pid.
  EXPECT_FALSE(child->kill(SIGKILL));
  EXPECT_FALSE(child->kill_group());
  EXPECT_EQ(child->try_wait(), seen);
}

TEST_F(ProcessTest, GroupKillReachesGrandchildren) {
  ProcessSpec spec;
  // The shell starts a grandchild, reports its pid and waits; both are in the child's group.
  spec.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; wait"};
  spec.stdin_mode = StdioMode::null;
  auto child = Process::spawn(spec);
  ASSERT_TRUE(child.has_value());
  const pid_t leader = child->pid();
  const UniqueFd out = child->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), leader);
  EXPECT_NE(::getpgid(leader), ::getpgrp());

  EXPECT_TRUE(child->kill_group());
  EXPECT_EQ(child->reap().signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return is_dead(grandchild); }));
  EXPECT_TRUE(live_group_members(leader).empty());
}

TEST_F(ProcessTest, AnExitedLeaderLeftUnreapedStillLetsTheGroupBeKilled) {
  ProcessSpec spec;
  // A launcher that starts a server and exits at once, leaving the server in its group.
  spec.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!"};
  spec.stdin_mode = StdioMode::null;
  spec.stderr_mode = StdioMode::null;
  auto child = Process::spawn(spec);
  ASSERT_TRUE(child.has_value());
  const pid_t leader = child->pid();
  const UniqueFd out = child->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(child->wait_exit_for(60s));
  // Exited but not reaped: a zombie that keeps the group id reserved.
  EXPECT_EQ(velk::testing::read_proc_stat(leader)->state, 'Z');
  EXPECT_FALSE(is_dead(grandchild));
  EXPECT_TRUE(child->kill_group());
  EXPECT_EQ(child->reap(), (ExitStatus{.code = 0, .signal = 0}));
  EXPECT_TRUE(eventually([&] { return is_dead(grandchild); }));
}

TEST_F(ProcessTest, DroppingTheHandleKillsTheGroupAndReaps) {
  pid_t leader = -1;
  pid_t grandchild = -1;
  {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; wait"};
    auto child = Process::spawn(spec);
    ASSERT_TRUE(child.has_value());
    leader = child->pid();
    const UniqueFd out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    grandchild = std::stoi(line);
    // Moving the handle hands the child over; only the last owner kills it.
    Process moved = std::move(*child);
    EXPECT_EQ(moved.pid(), leader);
  }
  // Reaped at once: not even a zombie is left under our pid.
  EXPECT_FALSE(velk::testing::read_proc_stat(leader).has_value());
  EXPECT_TRUE(eventually([&] { return is_dead(grandchild); }));
}

TEST_F(ProcessTest, WritesFailCleanlyOnAClosedOrStalledReader) {
  // SIGPIPE stays at its default here: a write to a closed pipe must not end the test.
  auto closed = make_pipe();
  ASSERT_TRUE(closed.has_value());
  closed->read.reset();
  auto epipe = write_all(closed->write.get(), "x", std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(epipe.has_value());
  EXPECT_EQ(epipe.error().code, EPIPE);

  auto stalled = make_pipe();
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE(set_nonblocking(stalled->write.get()).has_value());
  const std::string big(1 << 20, 'x');  // more than a pipe holds
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = write_all(stalled->write.get(), big, start + 100ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().code, ETIMEDOUT);
  EXPECT_EQ(timed_out.error().message, "write timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  WakeFd wake;
  std::optional<std::expected<void, OsError>> cancelled;
  Worker writer([&] {
    cancelled = write_all(stalled->write.get(), big, std::chrono::steady_clock::time_point::max(),
                          wake.fd());
  });
  writer.await_blocked();
  wake.notify();
  writer.join();
  ASSERT_TRUE(cancelled && !cancelled->has_value());
  EXPECT_EQ(cancelled->error().code, ECANCELED);

  // A deadline on a clock the test moves: the write waits until that clock has passed it.
  ManualClock clock;
  std::optional<std::expected<void, OsError>> late;
  Worker late_writer(
      [&] { late = write_all(stalled->write.get(), big, clock, clock.steady_now() + 10s); });
  late_writer.await_blocked();
  clock.advance(10s);
  late_writer.join();
  ASSERT_TRUE(late && !late->has_value());
  EXPECT_EQ(late->error().code, ETIMEDOUT);
}

// A supervised shell that starts jobs in every way that leaves its process group or its parent,
// prints their pids, then does `tail` (with the given ending).
ProcessSpec escaping_jobs(const std::string& tail) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "sleep 1000 & echo $!;"             // a plain background job
               "setsid sleep 1000 & echo $!;"      // a session of its own
               "(setsid sleep 1000 & echo $!) ; "  // orphaned at once
               "(sh -c 'sleep 1000 & echo $!');"   // a double fork
               "echo ready;" +
                   tail};
  spec.env["PATH"] = "/bin:/usr/bin";
  spec.supervised = true;
  return spec;
}

std::vector<pid_t> read_jobs(const UniqueFd& out) {
  std::vector<pid_t> jobs;
  for (std::string line = read_line(out); line != "ready" && !line.empty(); line = read_line(out))
    jobs.push_back(std::stoi(line));
  EXPECT_EQ(jobs.size(), 4u);
  for (const pid_t job : jobs) EXPECT_FALSE(is_dead(job)) << job;
  return jobs;
}

TEST_F(ProcessTest, ASupervisedChildTakesEverythingItStartedAlongWhateverWayItEnds) {
  // The child exits by itself: once the wait returns, nothing it started is left, not even as a
  // zombie.
  {
    auto child = Process::spawn(escaping_jobs("read go; exit 3"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const auto jobs = read_jobs(child->take_stdout());
    UniqueFd go = child->take_stdin();
    ASSERT_TRUE(write_all(go.get(), "\n", std::chrono::steady_clock::now() + 60s).has_value());
    EXPECT_EQ(child->reap(), (ExitStatus{.code = 3, .signal = 0}));
    for (const pid_t job : jobs) EXPECT_FALSE(read_proc_stat(job).has_value()) << job;
  }
  // Killed while it runs.
  {
    auto child = Process::spawn(escaping_jobs("wait"));
    ASSERT_TRUE(child.has_value());
    const auto jobs = read_jobs(child->take_stdout());
    EXPECT_TRUE(child->kill_group(SIGKILL));
    EXPECT_EQ(child->reap().signal, SIGKILL);
    for (const pid_t job : jobs) EXPECT_FALSE(read_proc_stat(job).has_value()) << job;
  }
  // The handle dropped.
  {
    std::vector<pid_t> jobs;
    {
      auto child = Process::spawn(escaping_jobs("wait"));
      ASSERT_TRUE(child.has_value());
      jobs = read_jobs(child->take_stdout());
    }
    for (const pid_t job : jobs) EXPECT_FALSE(read_proc_stat(job).has_value()) << job;
  }
  // This whole process gone: a copy of it (forked, as the engine's host could be killed) starts
  // the child, hands over the pids and ends without closing anything.
  {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe.has_value());
    auto go = make_pipe();  // closed by the test once it has seen the jobs alive
    ASSERT_TRUE(go.has_value());
    const pid_t host = ::fork();
    if (host == 0) {
      auto child = Process::spawn(escaping_jobs("wait"));
      if (!child) ::_exit(1);
      const UniqueFd out = child->take_stdout();
      for (std::string line = read_line(out); !line.empty(); line = read_line(out)) {
        line += '\n';
        if (::write(pipe->write.get(), line.data(), line.size()) < 0) ::_exit(1);
        if (line == "ready\n") {
          go->write.reset();
          char byte;
          while (::read(go->read.get(), &byte, 1) < 0 && errno == EINTR) {}
          ::_exit(0);
        }
      }
      ::_exit(1);
    }
    ASSERT_GT(host, 0);
    pipe->write.reset();
    go->read.reset();
    const auto jobs = read_jobs(pipe->read);
    go->write.reset();
    int raw = 0;
    ASSERT_EQ(::waitpid(host, &raw, 0), host);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    for (const pid_t job : jobs) EXPECT_TRUE(eventually([&] { return is_dead(job); })) << job;
  }
}

TEST_F(ProcessTest, ASupervisedChildIsSignalledAndReportedAsItself) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo $$; exec sleep 1000"};
  spec.stdin_mode = StdioMode::null;
  spec.supervised = true;
  auto child = Process::spawn(spec);
  ASSERT_TRUE(child.has_value());
  // The pid is the child's own, not its supervisor's; the child leads its own group.
  EXPECT_EQ(std::stoi(read_line(child->take_stdout())), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(read_proc_stat(child->pid())->ppid != ::getpid(), true);
  EXPECT_FALSE(child->try_wait().has_value());
  EXPECT_TRUE(child->kill(SIGTERM));
  EXPECT_EQ(child->reap(), (ExitStatus{.code = -1, .signal = SIGTERM}));
  EXPECT_FALSE(child->kill(SIGKILL));

  // A start that fails leaves nothing behind and reports the system's error.
  ProcessSpec missing = spec;
  missing.cwd = "/nonexistent-dir";
  auto failed = Process::spawn(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ENOENT);
}

TEST_F(ProcessTest, ASocketInputCannotBeReopenedOrWrittenByTheChild) {
  ProcessSpec spec;
  spec.argv = {"/bin/bash", "--norc", "-c",
               "for f in /proc/$$/fd/0 /dev/stdin /dev/fd/0; do"
               "  echo injected > $f 2>/dev/null && echo reopened $f;"
               "  echo injected >> $f 2>/dev/null && echo appended $f;"
               "done;"
               "(echo injected >&0) 2>/dev/null && echo wrote;"
               "read line; echo \"got $line\"; read line; echo \"then $?\""};
  spec.stdin_mode = StdioMode::socket;
  spec.stderr_mode = StdioMode::null;
  spec.supervised = true;
  auto child = Process::spawn(spec);
  ASSERT_TRUE(child.has_value());
  UniqueFd in = child->take_stdin();
  const UniqueFd out = child->take_stdout();
  ASSERT_TRUE(write_all(in.get(), "hello\n", std::chrono::steady_clock::now() + 60s).has_value());
  in.reset();
  EXPECT_EQ(read_to_end(out), "got hello\nthen 1\n");
  EXPECT_TRUE(child->reap().success());
}

// A read of a socket input that nothing is written into ends after the limit, with the input
// still open: for the child, and for everything that shares its end.
TEST_F(ProcessTest, ASocketInputsReadsWaitAtMostItsLimit) {
  ProcessSpec spec;
  spec.argv = {"/bin/bash", "--norc", "-c",
               "(read line; echo \"job $?\") & wait; read line; echo \"shell $?\""};
  spec.stdin_mode = StdioMode::socket;
  spec.stderr_mode = StdioMode::null;
  spec.socket_read_limit = 100ms;
  auto child = Process::spawn(spec);
  ASSERT_TRUE(child.has_value());
  const UniqueFd in = child->take_stdin();  // open throughout: no read ends at end of input
  const UniqueFd out = child->take_stdout();
  std::string said;
  for (pollfd ready{.fd = out.get(), .events = POLLIN, .revents = 0};;) {
    if (::poll(&ready, 1, 60'000) != 1) {  // a read without end
      child->kill_group(SIGKILL);
      break;
    }
    char chunk[256];
    const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    said.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(said, "job 1\nshell 1\n");
  EXPECT_TRUE(child->reap().success());
}

// Runs `script` in a supervised bash in `dir` with `read_only` out of its reach; gives its output,
// or nothing when the system offers no namespaces (the reason is then in `unconfined`).
std::string run_confined(const std::filesystem::path& dir, const std::string& script,
                         std::vector<std::filesystem::path> read_only, std::string& unconfined) {
  ProcessSpec spec;
  spec.argv = {"/bin/bash", "--norc", "--noprofile", "-c", script};
  spec.cwd = dir;
  spec.inherit_env = true;
  spec.supervised = true;
  spec.read_only_paths = std::move(read_only);
  spec.stdin_mode = StdioMode::null;
  spec.stderr_mode = StdioMode::null;
  auto child = Process::spawn(spec);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  if (!child) return {};
  unconfined = child->unconfined();
  const UniqueFd out = child->take_stdout();
  std::string text = read_to_end(out);
  EXPECT_TRUE(child->reap_within(60s).has_value());
  return text;
}

// Every way a process below the child might change a read-only folder or file, root within the
// namespace and a user of its own included, leaves them as they were; they still read, and the
// rest of the file system is written as ever.
TEST_F(ProcessTest, ReadOnlyPathsStayReadOnlyForEverythingTheChildStarts) {
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "kept" / "sub");
  std::ofstream(root / "kept" / "db") << "store";
  std::ofstream(root / "alone") << "alone";
  std::filesystem::create_symlink("kept/db", root / "link");
  const std::vector<std::string> attacks = {
      "echo x > kept/db",
      "echo x >> kept/db",
      "truncate -s 0 kept/db",
      "echo x > kept/db-journal",
      "mkdir kept/sub/new",
      "rm -f kept/db",
      "rm -rf kept/sub",
      "mv kept/db moved",
      "mv kept gone",
      "ln kept/db linked",
      "cp /etc/hostname kept/db",
      "echo x > alone",
      "rm -f alone",
      "echo y > other && mv -f other alone",
      "umount kept",
      "umount -l kept",
      "mount -o remount,rw kept",
      "mount -o remount,bind,rw kept",
      "unshare -Urm sh -c 'umount kept; umount -l kept; mount -o remount,bind,rw kept;"
      " echo x > kept/db'",
      "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo x > kept/db'",
      // A link bound as itself is neither removed nor replaced, and still leads where it did.
      "rm -f link",
      "ln -sfn alone link",
      "mv -f alone link",
      // A bind of the folder that holds a read-only file, made in a namespace below, either
      // brings the file's own bind along or is refused.
      "mkdir -p escape && unshare -Urm sh -c 'mount --bind . escape; echo x > escape/alone;"
      " mount --rbind . escape; echo x > escape/alone'",
  };
  std::string script;
  for (const auto& attack : attacks) script += "(" + attack + ") 2>/dev/null; ";
  script += "cat kept/db alone link; echo; id -u; echo free > free";
  std::string unconfined;
  const std::string out =
      run_confined(root, script, {root / "kept", root / "alone", root / "link"}, unconfined);
  if (!unconfined.empty()) GTEST_SKIP() << "no namespaces here: " << unconfined;
  EXPECT_EQ(out, "storealonestore\n" + std::to_string(::geteuid()) + "\n");
  EXPECT_EQ(std::filesystem::read_symlink(root / "link"), "kept/db");
  std::ifstream db(root / "kept" / "db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(db), {}), "store");
  std::ifstream alone(root / "alone");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(alone), {}), "alone");
  // (mv across the bind copies and then fails to remove: the copy is no harm.)
  for (const char* absent : {"kept/db-journal", "kept/sub/new", "gone", "linked"})
    EXPECT_FALSE(std::filesystem::exists(root / absent)) << absent;
  EXPECT_TRUE(std::filesystem::exists(root / "kept" / "sub"));
  EXPECT_TRUE(std::filesystem::exists(root / "free"));
}

// A pinned folder, and one pinned within it, can be neither renamed nor removed, from the
// child's namespace or one below it, while what they hold is written, renamed and removed as
// ever; a rename from one into the other is a move across mounts.
TEST_F(ProcessTest, PinnedFoldersStayWhereTheyAre) {
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "outer" / "inner");
  std::ofstream(root / "outer" / "inner" / "db") << "store";
  std::ofstream(root / "outer" / "old") << "old";
  const std::vector<std::string> attacks = {
      "mv outer gone",
      "mv outer/inner outer/gone",
      "mkdir empty && mv -T empty outer/inner",
      "unshare -Urm sh -c 'mv outer gone; mv outer/inner outer/gone; umount -l outer/inner;"
      " mv outer/inner outer/gone'",
  };
  std::string script;
  for (const auto& attack : attacks) script += "(" + attack + ") 2>/dev/null; ";
  script +=
      "rm outer/old; echo new > outer/new && mv outer/new outer/renamed && cat outer/renamed;"
      " " +
      std::string(velk::testing::kDebianPython) +
      " -c \"import os; os.rename('outer/renamed', 'outer/inner/moved')\" 2>&1 |"
      " tail -1";
  std::string unconfined;
  ProcessSpec spec;
  spec.argv = {"/bin/bash", "--norc", "--noprofile", "-c", script};
  spec.cwd = root;
  spec.supervised = true;
  spec.pinned_paths = {root / "outer", root / "outer" / "inner"};
  spec.stdin_mode = StdioMode::null;
  auto child = Process::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  if (!child->unconfined().empty()) GTEST_SKIP() << "no namespaces here: " << child->unconfined();
  const UniqueFd out = child->take_stdout();
  EXPECT_EQ(read_to_end(out),
            "new\nOSError: [Errno 18] Invalid cross-device link: 'outer/renamed' -> "
            "'outer/inner/moved'\n");
  EXPECT_TRUE(child->reap_within(60s).has_value());
  std::ifstream db(root / "outer" / "inner" / "db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(db), {}), "store");
  EXPECT_FALSE(std::filesystem::exists(root / "outer" / "old"));
  EXPECT_FALSE(std::filesystem::exists(root / "gone"));
  EXPECT_FALSE(std::filesystem::exists(root / "outer" / "gone"));
}

// The data limit reaches the child and what it starts, soft and hard, and an allocation past it
// fails while one below it does not.
TEST_F(ProcessTest, ASupervisedChildsDataLimitBoundsWhatItStarts) {
  ProcessSpec spec;
  spec.argv = {"/bin/bash", "--norc", "--noprofile", "-c",
               "ulimit -d; ulimit -H -d; sh -c 'ulimit -d';"
               " " +
                   std::string(velk::testing::kDebianPython) +
                   " -c 'bytearray(8 << 20)' && echo small; " + velk::testing::kDebianPython +
                   " -c 'bytearray(256 << 20)' 2>/dev/null || echo refused"};
  spec.supervised = true;
  spec.data_limit_bytes = 128ull << 20;
  EXPECT_EQ(run_output(spec), "131072\n131072\n131072\nsmall\nrefused\n");
}

TEST_F(ProcessTest, EmptyArgumentVectorIsRefused) {
  auto child = Process::spawn(ProcessSpec{});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().code, EINVAL);
}

}  // namespace
}  // namespace velk::util
