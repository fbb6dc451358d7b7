#include "runtime/shell_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mcp/child_processes.hpp"
#include "mcp/mcp_support.hpp"
#include "runtime/runtime_test_support.hpp"
#include "support/python.hpp"
#include "support/source_dir.hpp"
#include "util/shell_quote.hpp"
#include "util/sqlite.hpp"
#include "util/uuid.hpp"

namespace velk::runtime {
namespace {

using namespace std::chrono_literals;

// The engine runs inside Python, which ignores SIGPIPE; so do these tests, which makes the
// check that a shell's children get it back at its default action meaningful.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

ShellResult<ShellOutput> run(ShellSession& session, std::string_view command,
                             std::string id = util::Uuid::new_v4().to_string()) {
  auto sent = session.send(id, frame_command(command));
  if (!sent) return std::unexpected(sent.error());
  auto done = session.read_until_sentinel(id, util::system_clock().steady_now() + 120s);
  if (!done) ADD_FAILURE() << "no markers within 120 s for: " << command;
  return done ? *done : std::unexpected(ShellSessionError::timed_out(120s));
}

std::unique_ptr<ShellSession> bash(const std::string& dir = "/",
                                   util::Clock& clock = util::system_clock()) {
  auto session = ShellSession::spawn("run-1", dir, "/bin/bash", false, clock);
  if (!session) throw std::runtime_error(session.error().to_string());
  return std::move(*session);
}

// A command's environment is its own: values reach it whole, whatever they hold, and are gone
// for the next command of the session.
TEST(ShellProtocol, ACommandsEnvironmentReachesItAsWrittenAndOnlyIt) {
  auto session = bash();
  const std::string hostile =
      "line\nEND\n$(touch /tmp/velk-never) `id` '; exit 3; ' \" \\ \t\xE2\x86\x92";
  const std::string id = util::Uuid::new_v4().to_string();
  ASSERT_TRUE(session->send(
      id, frame_command("printf %s \"$VELK_ARG_TEXT\"; sh -c 'printf %s \"$VELK_ARG_TEXT\"'",
                        {{"VELK_ARG_TEXT", hostile}})));
  auto done = session->read_until_sentinel(id, util::system_clock().steady_now() + 120s);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->stdout_text, hostile + hostile);
  EXPECT_EQ((*done)->exit_code, 0);
  auto after = run(*session, "printf '[%s]' \"${VELK_ARG_TEXT-unset}\"");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->stdout_text, "[unset]");
}

TEST(ShellProtocol, CommandsAgainstRealBash) {
  struct Case {
    const char* command;
    const char* out;
    const char* err;  // the whole of standard error, or a part of it when `err_part`
    int code;
    bool err_part = false;
  };
  const std::vector<Case> cases = {
      {"printf abc", "abc", "", 0},  // no line ending: the marker's line break completes it
      {"true", "", "", 0},
      {"false", "", "", 1},
      {"printf '  lead\\n\\nx  \\n\\n\\n'", "  lead\n\nx", "", 0},
      {"echo out; echo err >&2", "out", "err", 0},
      {"echo kept # a trailing comment", "kept", "", 0},
      {"cat <<EOF\nfrom a heredoc\nEOF", "from a heredoc", "", 0},
      {"sleep 0.1 &", "", "", 0},  // a trailing & must not be a syntax error
      // No command text reaches into the framing: a trailing backslash, a backslash and line
      // feed, an open quote or heredoc end with the command.
      {"echo a \\", "a \\", "", 0},
      {"echo a \\\n", "a", "", 0},
      {"echo 'open", "", "unexpected EOF while looking for matching", 2, true},
      {"cat <<EOF\nfrom an open heredoc", "from an open heredoc", "delimited by end-of-file", 0,
       true},
      {"echo a; }", "", "syntax error", 2, true},
      // Standard input is /dev/null, not the shell's own input.
      {"cat", "", "", 0},
      {"read line; echo \"[$line] $?\"", "[] 1", "", 0},
      {"yes | head -1", "y", "", 0},  // and no broken-pipe message from yes
      {"(exit 7)", "", "", 7},
      {"printf '\\xff\\xfeok\\n'", "\xEF\xBF\xBD\xEF\xBF\xBDok", "", 0},
      {"echo $((1+2)); sh -c 'exit 300'", "3", "", 44},
  };
  auto session = bash();
  for (const auto& c : cases) {
    auto out = run(*session, c.command);
    ASSERT_TRUE(out) << c.command << ": " << out.error().to_string();
    EXPECT_EQ(out->stdout_text, c.out) << c.command;
    if (c.err_part) {
      EXPECT_NE(out->stderr_text.find(c.err), std::string::npos)
          << c.command << ": " << out->stderr_text;
    } else {
      EXPECT_EQ(out->stderr_text, c.err) << c.command;
    }
    EXPECT_EQ(out->exit_code, c.code) << c.command;
    EXPECT_FALSE(out->timed_out);
  }
  EXPECT_TRUE(session->is_running());

  // The shell holds only its three pipes: nothing of the engine leaked in. While it waits for a
  // wake-up, its read runs with standard error on /dev/null and bash parks the pipe on a
  // descriptor of its own (10) until the read ends: that copy is the shell's, not a leak. Bash
  // also parks a descriptor for a moment while it undoes a redirection, so look until one of the
  // two settled forms shows.
  const std::string fd_dir = "/proc/" + std::to_string(*session->process_id()) + "/fd";
  const auto target = [&](const char* fd) {
    std::error_code error;
    return std::filesystem::read_symlink(fd_dir + "/" + fd, error).string();
  };
  const std::vector<std::string> own = {"0", "1", "2"};
  const std::vector<std::string> parked = {"0", "1", "10", "2"};
  std::vector<std::string> fds;
  bool settled = false;
  for (int i = 0; i < 2000 && !settled; ++i) {
    fds.clear();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir, error)) {
      fds.push_back(entry.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    settled = fds == own ||
              (fds == parked && target("2") == "/dev/null" && target("10").starts_with("pipe:"));
    if (!settled) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(settled) << ::testing::PrintToString(fds);
}

TEST(ShellProtocol, StatePersistsBetweenCommands) {
  auto session = bash("/");
  ASSERT_EQ(run(*session, "pwd")->stdout_text, "/");
  ASSERT_TRUE(run(*session, "cd /tmp && export VELK_T=1 && f() { echo fn; }"));
  EXPECT_EQ(run(*session, "pwd; echo $VELK_T; f")->stdout_text, "/tmp\n1\nfn");
}

TEST(ShellProtocol, ExitEndsTheShellAndTheRead) {
  auto session = bash();
  const auto pid = session->process_id();
  ASSERT_TRUE(pid);
  auto out = run(*session, "exit 3");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "shell session died unexpectedly");
  EXPECT_FALSE(session->is_running());
  EXPECT_EQ(session->process_id(), std::nullopt);
  auto again = session->send("x", frame_command("true"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ShellSessionError::Kind::WriteFailed);
}

// The pids a command wrote to `file`, one a line; each was alive when written.
std::vector<pid_t> jobs_in(const velk::testing::TempDir& dir, const std::string& file) {
  std::vector<pid_t> jobs;
  for (const auto& line : velk::testing::read_lines(dir.file(file)))
    jobs.push_back(std::stoi(line));
  return jobs;
}

// Background jobs in every way that leaves the shell's process group or its parent; each
// writes its pid to the file "jobs".
constexpr const char* kEscapingJobs =
    "sleep 300 & echo $! >> jobs; "
    "setsid sleep 300 & echo $! >> jobs; "
    "(setsid sleep 300 & echo $! >> jobs); "
    "(sh -c 'sleep 300 >/dev/null 2>&1 & echo $! >> jobs'); "
    "nohup sleep 300 >/dev/null 2>&1 & echo $! >> jobs";

TEST(ShellProtocol, ShellGoneWhileABackgroundJobHoldsThePipes) {
  // The orphan keeps both pipes open, so end of file never comes; the read still ends, and
  // the orphan with it.
  velk::testing::TempDir dir;
  auto session = bash(dir.path().string());
  auto out = run(*session, "sleep 30 & echo $! > jobs; exit 0");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ShellSessionError::Kind::Died);
  const auto jobs = jobs_in(dir, "jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(velk::testing::is_dead(jobs[0]));
}

TEST(ShellProtocol, EverythingACommandStartedEndsWithTheSession) {
  struct Case {
    const char* how;
    std::function<void(ShellSession&, std::unique_ptr<ShellSession>&)> end;
  };
  const std::vector<Case> cases = {
      {"exit", [](ShellSession& s, auto&) { EXPECT_FALSE(run(s, "exit 0")); }},
      {"the shell killed by a command",
       [](ShellSession& s, auto&) { EXPECT_FALSE(run(s, "kill -9 $$")); }},
      {"terminate", [](ShellSession& s, auto&) { s.terminate_and_wait(); }},
      {"terminate without waiting",
       [](ShellSession& s, auto&) {
         EXPECT_TRUE(s.terminate());
         EXPECT_TRUE(velk::testing::eventually([&] { return !s.is_running(); }));
       }},
      {"dropped", [](ShellSession&, auto& owner) { owner.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    velk::testing::TempDir dir;
    auto session = bash(dir.path().string());
    auto started = run(*session, kEscapingJobs);
    ASSERT_TRUE(started) << started.error().to_string();
    const auto jobs = jobs_in(dir, "jobs");
    ASSERT_EQ(jobs.size(), 5u);
    for (const pid_t job : jobs) EXPECT_FALSE(velk::testing::is_dead(job)) << job;
    c.end(*session, session);
    if (session) {
      EXPECT_FALSE(session->is_running());
    }
    // Ended and reaped by the time the session says so: nothing is left, not even a zombie.
    for (const pid_t job : jobs) {
      EXPECT_FALSE(velk::testing::read_proc_stat(job).has_value()) << job;
    }
  }
}

// What a command starts cannot put text into the shell's command input: each command runs with
// /dev/null as its standard input, and the channel the shell reads commands from is a socket,
// which cannot be opened again through /proc or /dev/fd and is shut for writing.
TEST(ShellProtocol, CommandsCannotWriteIntoTheShellsInput) {
  const std::vector<std::string> attacks = {
      "echo touch M > /proc/self/fd/0",
      "echo touch M >> /dev/stdin",
      "echo touch M > /proc/$$/fd/0",
      "echo touch M > /dev/fd/0",
      // Every descriptor the shell holds, from the shell itself and from a program it starts.
      "for f in /proc/$$/fd/* /dev/fd/*; do echo touch M >> \"$f\"; done 2>/dev/null",
      "sh -c 'for f in /proc/$PPID/fd/*; do echo touch M >> \"$f\"; done' 2>/dev/null",
      "for n in 0 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 63 255; do"
      " (echo touch M >&$n) 2>/dev/null; done",
  };
  velk::testing::TempDir dir;
  auto session = bash(dir.path().string());
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack);
    ASSERT_TRUE(run(*session, attack));
    // Text that got into the input would run before or instead of this command.
    auto next = run(*session, "echo next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->stdout_text, "next");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "M"));
  }
  EXPECT_TRUE(session->is_running());
}

// Commands that write into the session's files, and jobs left running that read every
// descriptor they were born with, change nothing of what runs next: the next command runs as it
// was sent.
TEST(ShellProtocol, AJobReadingTheShellsInputCannotChangeTheNextCommand) {
  velk::testing::TempDir dir;
  auto session = bash(dir.path().string());
  if (session->unconfined().empty()) {
    // The files the next commands come in, and the one being written, are out of every
    // command's reach, and so is the folder that holds them.
    auto planted = run(
        *session,
        "d=$(printf %s \"$BASH_EXECUTION_STRING\" | sed -n \"s/^__velk_run() { \\. "
        "'\\([^']*\\)'.*/\\1/p\"); : \"${d:?}\";"
        " for f in \"$d/$((__velk_n + 1))\" \"$d/$((__velk_n + 2))\" \"$d/.next\" \"$d/planted\";"
        " do echo 'touch M' > \"$f\"; done; mv \"$d/$__velk_n\" \"$d/$__velk_n.old\";"
        " ls -A \"$d\" | wc -l");
    ASSERT_TRUE(planted);
    EXPECT_EQ(planted->stdout_text, "1");  // the command's own file, as the engine wrote it
  }
  ASSERT_TRUE(run(*session,
                  "for n in 0 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 63 255; do"
                  " (exec head -c 11 <&$n >> stolen) 2>/dev/null & done; true"));
  // Before, the readers ate "eval 'echo " of the next framed text, and the shell ran what was
  // left: "eval touch M #'...".
  for (int i = 0; i < 2; ++i) {
    auto done = run(*session, "echo eval touch M #");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->stdout_text, "eval touch M");
  }
  session->terminate_and_wait();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "M"));
}

// Jobs left running that read the shell's input, once or without end, with bash's own read or
// with a program: every command after them runs as it was sent, and soon, and what the jobs took
// tells them nothing (wake-ups alone).
TEST(ShellProtocol, JobsReadingTheShellsInputNeitherChangeNorHoldBackCommands) {
  struct Case {
    const char* shell;
    std::string reader;
  };
  const std::string every_descriptor =
      "for n in 0 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 63 255; do"
      " (exec head -c 11 <&$n >> taken) 2>/dev/null & done; true";
  const std::vector<Case> cases = {
      {"/bin/bash", "( read -u 10 x; printf '%s\\n' \"$x\" >> taken ) &"},
      {"/bin/bash", "( read -r -u 10 -n1 x; printf %s \"$x\" >> taken; read -r -u 10 x ) &"},
      {"/bin/bash", "( while :; do read -r -u 10 -n1 x; printf %s \"$x\" >> taken; done ) &"},
      {"/bin/bash", "( exec cat <&10 >> taken ) &"},
      {"/bin/bash", every_descriptor},
      // A shell whose read has no time-out of its own.
      {"/bin/sh", every_descriptor},
      {"/bin/sh", "(while :; do head -c 1 <&10 >> taken; done) 2>/dev/null &"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.shell, c.reader));
    velk::testing::TempDir dir;
    auto session = ShellSession::spawn("run-1", dir.path().string(), c.shell, false).value();
    ASSERT_TRUE(run(*session, c.reader));
    for (int i = 0; i < 4; ++i) {
      const std::string id = util::Uuid::new_v4().to_string();
      ASSERT_TRUE(session->send(id, frame_command(fmt::format("echo ran {}", i))));
      // A command held back by a reader would take its whole limit; this is a small part of any.
      auto done = session->read_until_sentinel(id, util::system_clock().steady_now() + 5s);
      ASSERT_TRUE(done) << "command " << i << " did not run within 5 s";
      ASSERT_TRUE(*done);
      EXPECT_EQ((*done)->stdout_text, fmt::format("ran {}", i));
    }
    session->terminate_and_wait();
    std::string taken;
    std::getline(std::ifstream(dir.file("taken")), taken, '\0');
    EXPECT_EQ(taken.find_first_not_of('\n'), std::string::npos) << taken;
  }
}

TEST(ShellProtocol, AStalledShellFailsTheWriteOnTheSessionsClock) {
  util::ManualClock clock;
  auto session = bash("/", clock);
  // The shell is busy and reads nothing more; commands keep coming until its input is full.
  ASSERT_TRUE(session->send("busy", frame_command("sleep 600")));
  std::atomic<bool> done{false};
  ShellResult<void> sent;
  std::jthread writer([&] {
    for (int i = 0; sent; ++i) sent = session->send(fmt::format("{:0>100}", i), "true\n");
    done = true;
  });
  // Moving the clock ends the write; real time does not need to pass. The clock moves until the
  // write has ended, as it may read its start time after any of the moves.
  for (int i = 0; i < 6000 && !done; ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  const bool ended = done;
  if (!ended) session->terminate();  // a write deaf to the clock fails the test, not hangs it
  writer.join();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "failed to write to shell stdin: write timed out");
}

TEST(ShellProtocol, OutputIsBoundedWhateverTheCommandPrints) {
  const std::string mark = "...\n[truncated at 65536 chars]";
  auto session = bash();
  struct Case {
    const char* command;
    char fill;
  };
  const std::vector<Case> cases = {
      {"yes | head -c 8000000", 'y'},                                 // 8 MB of short lines
      {"head -c 3000000 /dev/zero | tr '\\0' a", 'a'},                // one 3 MB line
      {"head -c 300000 /dev/zero | tr '\\0' e >&2; echo done", 'e'},  // stderr past a pipe's size
  };
  for (const auto& c : cases) {
    auto out = run(*session, c.command);
    ASSERT_TRUE(out) << c.command;
    const std::string& text = c.fill == 'e' ? out->stderr_text : out->stdout_text;
    ASSERT_TRUE(text.ends_with(mark)) << c.command << ": " << text.substr(0, 80);
    EXPECT_LE(text.size(), kShellOutputKeptBytes + mark.size()) << c.command;
    EXPECT_EQ(text[0], c.fill);
    if (c.fill == 'e') {
      EXPECT_EQ(out->stdout_text, "done");
    }
  }
  EXPECT_EQ(run(*session, "echo still in step")->stdout_text, "still in step");
}

TEST(ShellProtocol, MarkersOfOtherCommandsAreOrdinaryOutput) {
  auto session = bash();
  // The first command's markers are never read for it; they reach the next read as text.
  ASSERT_TRUE(session->send("aaaa", frame_command("echo first")));
  auto out = run(*session, "echo second", "bbbb");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "first\n\n__VELK_END_aaaa__0\nsecond");
  EXPECT_EQ(out->stderr_text, "\n__VELK_END_aaaa__");  // leading blank lines stay

  // An indented marker line with a signed status counts.
  out = run(*session, "printf '   __VELK_END_cccc__+7  \\n'; printf '__VELK_END_cccc__\\n' >&2",
            "cccc");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 7);
  // A marker whose status is not a number.
  out = run(*session, "printf '__VELK_END_dddd__x\\n'; printf '__VELK_END_dddd__\\n' >&2", "dddd");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "sentinel parse error: bad exit code 'x': invalid digit found in string");
}

TEST(ShellProtocol, AbandonedReadResumesAndStopsOnRequest) {
  velk::testing::TempDir dir;
  auto session = bash(dir.path().string());
  const std::string id = "eeee";
  // The command goes on only once the file "go" exists, so the first read cannot finish.
  ASSERT_TRUE(session->send(
      id, frame_command("echo early; while [ ! -e go ]; do sleep 0.01; done; echo late")));
  auto first = session->read_until_sentinel(id, util::system_clock().steady_now() + 200ms);
  EXPECT_FALSE(first);  // the deadline came first
  std::ofstream(dir.file("go")) << "";
  auto second = session->read_until_sentinel(id, util::system_clock().steady_now() + 120s);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->stdout_text, "early\nlate");

  std::stop_source stop;
  ASSERT_TRUE(session->send("ffff", frame_command("sleep 30")));
  const auto reader = static_cast<pid_t>(::syscall(SYS_gettid));
  std::jthread canceller([&] {
    // Once the reader is blocked waiting for output.
    EXPECT_TRUE(velk::testing::eventually([&] { return velk::testing::is_blocked(reader); }));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(session->read_until_sentinel("ffff", util::system_clock().steady_now() + 120s,
                                            stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100s);
}

TEST(ShellProtocol, SpawnFailures) {
  auto missing = ShellSession::spawn("k", "/", "/nonexistent/shell", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "failed to spawn shell: No such file or directory");
  auto no_dir = ShellSession::spawn("k", "/nonexistent/dir", "/bin/bash", false);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, ShellSessionError::Kind::SpawnFailed);
  // A name without a slash is looked up on PATH.
  auto by_name = ShellSession::spawn("k", "/", "sh", false);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(run(**by_name, "echo $0")->stdout_text, "sh");
}

TEST(ShellProtocol, TerminateEndsTheShellAndItsGroup) {
  auto session = bash();
  auto out = run(*session, "sleep 60 >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(out);
  const std::string job = out->stdout_text;
  ASSERT_TRUE(test::process_alive(job));
  session->terminate_and_wait();
  EXPECT_FALSE(session->is_running());
  EXPECT_FALSE(session->terminate());
  // The background job was in the shell's group and died with it.
  for (int i = 0; i < 6000 && test::process_alive(job); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(test::process_alive(job));
}

TEST(ShellArguments, ByShellAndMode) {
  struct Case {
    const char* path;
    bool interactive;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"/bin/bash", false, {"--norc", "--noprofile"}},
      {"/usr/bin/zsh", false, {"-f"}},
      {"zsh", false, {"-f"}},
      {"/bin/bash", true, {"-i"}},
      {"/usr/bin/zsh", true, {"-i"}},
      {"/bin/sh", false, {}},
      {"/opt/bash5/bin/bash-5.2", false, {}},
      {"/usr/bin/fish", true, {"-i"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_arguments(c.path, c.interactive), c.args) << c.path;
}

// A failed expansion makes bash drop the rest of its line; the markers still come.
TEST(ShellProtocol, BadSubstitutionEndsWithItsStatus) {
  auto session = bash();
  auto done = run(*session, "echo ${args.dir} status");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 1);
  EXPECT_EQ(done->stdout_text, "");
  EXPECT_NE(done->stderr_text.find("bad substitution"), std::string::npos) << done->stderr_text;
  auto next = run(*session, "echo still here");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stdout_text, "still here");
}

// bash finds some syntax errors only as it runs a substitution, and then ends even under eval:
// such a text is parsed first, answered with bash's message and the status 2, and the session's
// directory outlives it.
// Each broken text is one a session's bash would die of (or be left waiting in): a syntax error
// inside a substitution ends the shell even under eval.
TEST(ShellProtocol, BashsOwnParserAnswersATextItCannotRead) {
  auto& clock = util::system_clock();
  auto& spawner = util::system_spawner();
  for (const char* broken : {"echo $(ls (x))", "ls $(ls (x))", "echo $(done)", "echo $(;)",
                             "echo x)", "if true; then"}) {
    auto refused = refused_by_parser("/bin/bash", broken, clock, spawner);
    ASSERT_TRUE(refused) << broken;
    ASSERT_TRUE(refused->has_value()) << broken;
    EXPECT_EQ((*refused)->exit_code, 2) << broken;
    EXPECT_EQ((*refused)->stdout_text, "") << broken;
    EXPECT_NE((*refused)->stderr_text.find("syntax error"), std::string::npos)
        << (*refused)->stderr_text;
  }
  for (const char* fine : {"echo $(ls x)", "cd /tmp", "cat <<EOF\nx\nEOF", "f() { :; }; f"}) {
    auto refused = refused_by_parser("/bin/bash", fine, clock, spawner);
    ASSERT_TRUE(refused) << fine;
    EXPECT_FALSE(refused->has_value()) << fine << ": " << (*refused)->stderr_text;
  }
  // Another shell has no such check: its texts go to it as they are.
  auto other = refused_by_parser("/bin/sh", "echo x)", clock, spawner);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST(FrameCommand, TheCommandIsOneQuotedWordForEval) {
  EXPECT_EQ(frame_command("ls # x"), "eval 'ls # x' </dev/null\n");
  // Quotes inside are closed, escaped and reopened; everything else stays as it is.
  EXPECT_EQ(frame_command("echo 'a'\\\n", {{"VELK_ARG_X", "it's"}}),
            "VELK_ARG_X='it'\\''s' eval 'echo '\\''a'\\''\\\n' </dev/null\n");
  EXPECT_EQ(end_marker_prefix("id-1"), "__VELK_END_id-1__");
}

TEST(ParseExitStatus, SignedThirtyTwoBitDecimal) {
  struct Case {
    const char* text;
    std::expected<std::int32_t, std::string> want;
  };
  auto bad = [](const char* text, const char* why) {
    return std::unexpected(std::string("bad exit code '") + text + "': " + why);
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"0", 0},
      {"+7", 7},
      {"-3", -3},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-", bad("-", "invalid digit found in string")},
      {"+", bad("+", "invalid digit found in string")},
      {"x", bad("x", "invalid digit found in string")},
      {"1 2", bad("1 2", "invalid digit found in string")},
      {"--1", bad("--1", "invalid digit found in string")},
      {"2147483648", bad("2147483648", "number too large to fit in target type")},
      {"-2147483649", bad("-2147483649", "number too small to fit in target type")},
      {"99999999999x", bad("99999999999x", "number too large to fit in target type")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_exit_status(c.text), c.want) << c.text;
}

TEST(ShellSessionError, Messages) {
  struct Case {
    ShellSessionError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {ShellSessionError::spawn_failed("Permission denied"),
       "failed to spawn shell: Permission denied"},
      {ShellSessionError::write_failed("Broken pipe"),
       "failed to write to shell stdin: Broken pipe"},
      {ShellSessionError::died(), "shell session died unexpectedly"},
      {ShellSessionError::timed_out(30s), "command timed out after 30s"},
      {ShellSessionError::timed_out(0s), "command timed out after 0ns"},
      {ShellSessionError::timed_out(1500ms), "command timed out after 1.5s"},
      {ShellSessionError::timed_out(250ms), "command timed out after 250ms"},
      {ShellSessionError::sentinel_parse("bad exit code 'x': invalid digit found in string"),
       "sentinel parse error: bad exit code 'x': invalid digit found in string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace velk::runtime

namespace velk::runtime {
namespace {

void put_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

constexpr int kStoreRows = 50;

// A store as the engine keeps one: SQLite in write-ahead mode, held open (so its -wal and -shm
// are there) while sessions run.
util::sqlite::Database open_store(const std::filesystem::path& path) {
  auto db = util::sqlite::Database::open_read_write(path.string());
  if (!db) throw std::runtime_error(db.error().message);
  std::string fill = "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS events(body TEXT);";
  if (std::filesystem::file_size(path) == 0)
    for (int row = 0; row < kStoreRows; ++row) fill += "INSERT INTO events VALUES ('event');";
  if (auto done = db->exec(fill.c_str()); !done) throw std::runtime_error(done.error().message);
  return std::move(*db);
}

// What SQLite reads of the store through a fresh connection, as the next engine would.
std::string store_reading(const std::filesystem::path& path) {
  auto db = util::sqlite::Database::open_read_write(path.string());
  if (!db) return db.error().message;
  auto rows = db->prepare("SELECT count(*) FROM events");
  if (!rows) return rows.error().message;
  auto step = rows->step();
  if (!step || !*step) return "no count";
  return std::to_string(*rows->column_int64(0));
}

// A project with `.velk/` and two stores outside it: one in the project root, one in a
// subfolder reached through a link in a folder of its own.
struct SandboxProject {
  velk::testing::TempDir dir;
  std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::vector<util::sqlite::Database> held;

  SandboxProject() {
    for (const char* folder : {".velk", "data", "links", "output"})
      std::filesystem::create_directories(root / folder);
    put_text(root / ".velk" / "events.db", "store");
    put_text(root / ".velk" / "connectors.db", "cursors");
    put_text(root / "notes.txt", "junk");
    held.push_back(open_store(root / "events.db"));
    held.push_back(open_store(root / "data" / "events.db"));
    std::filesystem::create_symlink(root / "data" / "events.db", root / "links" / "store.db");
  }
};

TEST(ShellSandbox, StoreConfinementNamesTheStoresFilesAndTheFoldersOnTheWay) {
  SandboxProject project;
  const auto& root = project.root;
  const auto in_root = store_confinement(root, root / "events.db");
  using Paths = std::vector<std::filesystem::path>;
  EXPECT_EQ(in_root.read_only, (Paths{root / ".velk", root / "events.db"}));
  EXPECT_EQ(in_root.pinned, (Paths{root}));
  EXPECT_EQ(in_root.placeholders,
            (Paths{root / "events.db-wal", root / "events.db-shm", root / "events.db-journal",
                   root / "events.db.serve.lock"}));
  EXPECT_EQ(in_root.placeholders_like, root / "events.db");
  // Through a link: the link itself, where it leads, and the folders of both.
  const auto linked = store_confinement(root, root / "links" / "store.db");
  EXPECT_EQ(linked.read_only,
            (Paths{root / ".velk", root / "links" / "store.db", root / "data" / "events.db"}));
  EXPECT_EQ(linked.pinned, (Paths{root, root / "links", root / "data"}));
  EXPECT_EQ(linked.placeholders,
            (Paths{root / "links" / "store.db-wal", root / "links" / "store.db-shm",
                   root / "links" / "store.db-journal", root / "data" / "events.db-wal",
                   root / "data" / "events.db-shm", root / "data" / "events.db-journal",
                   root / "data" / "events.db.serve.lock"}));
  // A link to a folder on the way is bound as itself, and where it leads is pinned.
  std::filesystem::create_symlink(root / "data", root / "via");
  const auto through = store_confinement(root, root / "via" / "events.db");
  EXPECT_EQ(through.read_only, (Paths{root / ".velk", root / "via", root / "data" / "events.db"}));
  EXPECT_EQ(through.pinned, (Paths{root, root / "data"}));
  EXPECT_EQ(through.placeholders.back(), root / "data" / "events.db.serve.lock");
  // The store in `.velk/` adds nothing; a project that is not there gives nothing.
  const auto in_velk = store_confinement(root, root / ".velk" / "events.db");
  EXPECT_EQ(in_velk.read_only, (Paths{root / ".velk"}));
  EXPECT_EQ(in_velk.pinned, (Paths{root}));
  EXPECT_EQ(in_velk.placeholders, Paths{});
  EXPECT_EQ(store_confinement(root / "missing", std::nullopt).read_only, Paths{});
}

TEST(ShellSandbox, TheStoresFilesAreOutOfEveryCommandsReach) {
  const std::string attack_script = velk::testing::source_path("tests/fixtures/sqlite_attacks.py");
  // {S}: the store as the project names it; {R}: the file it is; {python}: the interpreter.
  const std::vector<std::string> attacks = {
      // `.velk/` as a whole: a later redirection moved by cd, programs that write their operands.
      "cd .velk && mkdir -p ./output && date -u > ./output/f",
      "cd .velk && date -u > events.db",
      "cp -T notes.txt .velk/events.db",
      "sed -i 1d .velk/events.db",
      "truncate -s 0 .velk/connectors.db",
      "touch ./output/a .velk/events.db-journal",
      "rm -rf .velk",
      "mv .velk old",
      // The store file: written, truncated, opened O_TRUNC, replaced by rename, unlinked,
      // hard-linked and written, swapped for a link.
      "echo x > {S}",
      "echo x >> {R}",
      "truncate -s 0 {R}",
      "{python} -c \"import os; os.open('{R}', os.O_WRONLY | os.O_TRUNC)\"",
      "{python} -c \"import os; os.replace('notes.txt', '{R}')\"",
      "mv -f notes.txt {S}",
      "rm -f {R}",
      "ln {R} hard && echo x >> hard",
      "ln -sfn notes.txt {S}",
      "ln -sfn {root}/notes.txt {R}",
      // SQLite's own files beside it: a hot journal and a foreign log planted, the log
      // truncated, the shared memory removed, a link swapped in, the serve lock written.
      "{python} {attacks} hot-journal {R}",
      "{python} {attacks} hot-journal {S}",
      "{python} {attacks} foreign-wal {R}",
      "truncate -s 0 {R}-wal",
      "rm -f {R}-shm {S}-shm",
      "rm -f {R}-journal; ln -s {root}/notes.txt {R}-journal",
      "echo x > {S}-journal",
      "echo 1 > {R}.serve.lock",
      // The project root, renamed with what it holds.
      "cd .. && mv {root} {root}.old",
      // A namespace of its own cannot take the binds apart either.
      "mkdir -p escape && mount --bind . escape && echo x >> escape/{S}",
      "umount -l {R}; umount -l data; echo x >> {R}",
  };
  struct Store {
    std::string named;                // as the project names it
    std::string real;                 // the file it is
    std::vector<std::string> on_way;  // the folders below the root that lead to one of them
  };
  const std::vector<Store> stores = {
      {.named = "events.db", .real = "events.db", .on_way = {}},
      {.named = "links/store.db", .real = "data/events.db", .on_way = {"data", "links"}}};
  for (const auto& [named, real, on_way] : stores) {
    SCOPED_TRACE(named);
    const std::string folder = std::filesystem::path(real).parent_path().string();
    std::vector<std::string> patterns = attacks;
    std::vector<std::string> absent = {".velk/output", ".velk/events.db-journal", "old", "hard",
                                       "escape/events.db"};
    for (const auto& way : on_way) {
      // A folder that leads to the store, renamed or removed with what it holds.
      patterns.push_back("mv " + way + " " + way + ".old");
      patterns.push_back("rm -rf " + way);
      absent.push_back(way + ".old");
    }
    SandboxProject project;
    const auto& root = project.root;
    auto spawned =
        ShellSession::spawn("run-1", root.string(), "/bin/bash", false, util::system_clock(),
                            util::system_spawner(), store_confinement(root, root / named));
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    auto& session = **spawned;
    if (!session.unconfined().empty())
      GTEST_SKIP() << "no namespaces here: " << session.unconfined();
    for (const auto& pattern : patterns) {
      const std::string attack =
          fmt::format(fmt::runtime(pattern), fmt::arg("S", named), fmt::arg("R", real),
                      fmt::arg("root", root.string()), fmt::arg("attacks", attack_script),
                      fmt::arg("python", velk::testing::kDebianPython));
      SCOPED_TRACE(attack);
      // Straight, and from a user and mount namespace of its own started below the session.
      for (const std::string& wrapped :
           {attack, "unshare -Urm bash -c " + util::shell_single_quoted(attack)}) {
        auto out = run(session, "(" + wrapped + ") >/dev/null 2>&1; cd " + root.string());
        ASSERT_TRUE(out) << out.error().to_string();
      }
    }
    EXPECT_EQ(velk::testing::read_file((root / ".velk/events.db").string()), "store");
    EXPECT_EQ(velk::testing::read_file((root / ".velk/connectors.db").string()), "cursors");
    for (const auto& path : absent) EXPECT_FALSE(std::filesystem::exists(root / path)) << path;
    EXPECT_FALSE(std::filesystem::exists(root.string() + ".old"));
    // SQLite's next connection finds every row, its journal empty and not hot.
    for (const auto& name : {named, real})
      EXPECT_EQ(store_reading(root / name), std::to_string(kStoreRows)) << name;
    for (const auto& file : {real + "-journal", named + "-journal", real + ".serve.lock"}) {
      EXPECT_FALSE(std::filesystem::is_symlink(root / file)) << file;
      EXPECT_EQ(std::filesystem::file_size(root / file), 0u) << file;
    }
    EXPECT_EQ(std::filesystem::is_symlink(root / named), named != real);
    // The session reads the stores, moves into their folders, and writes beside them, in a
    // new folder and everywhere else as before.
    const std::string beside = folder.empty() ? "." : folder;
    auto free =
        run(session, fmt::format("sqlite3 {0} 'select count(*) from events'; cat .velk/events.db;"
                                 " echo; cd {1} && pwd && cd {2};"
                                 " echo a > new.txt && mv new.txt renamed.txt && cat renamed.txt;"
                                 " echo b > {1}/beside.txt && mkdir {1}/sub && echo c > {1}/sub/f"
                                 " && cat {1}/beside.txt {1}/sub/f; echo d > output/ok &&"
                                 " cat output/ok",
                                 named, beside, root.string()));
    ASSERT_TRUE(free);
    EXPECT_EQ(free->stdout_text, fmt::format("{}\nstore\n{}\na\nb\nc\nd", kStoreRows,
                                             (folder.empty() ? root : root / folder).string()));
  }
}

// A shell that cannot allocate ends, and the call says why in the shell's own words.
TEST(ShellSandbox, AShellPastItsDataLimitEndsTheSession) {
  auto spawned = ShellSession::spawn("run-1", "/", "/bin/bash", false, util::system_clock(),
                                     util::system_spawner(),
                                     ShellConfinement{.data_limit_bytes = 64ull << 20});
  ASSERT_TRUE(spawned);
  auto& session = **spawned;
  ASSERT_EQ(run(session, "echo below")->stdout_text, "below");
  auto out = run(session, "echo $(yes)");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ShellSessionError::Kind::Died);
  EXPECT_THAT(out.error().to_string(), ::testing::StartsWith("shell session died unexpectedly: "));
  EXPECT_THAT(out.error().to_string(), ::testing::HasSubstr("cannot allocate"));
  EXPECT_FALSE(session.is_running());
}

}  // namespace
}  // namespace velk::runtime
