#include "util/stdout_share.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace velk::util {
namespace {

// Standard output sent to a scratch file for the life of the object.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CapturedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::fflush(stdout);
    std::string out;
    char buffer[256];
    std::rewind(file_);
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(StdoutShare, TextWrittenWhileAPromptIsOpenWaitsForItsAnswer) {
  CapturedStdout captured;
  StdoutShare share;
  share.write("  Execution plan: 1 steps, 1 levels\n");
  share.open_prompt("approve? [y/N]: ");
  share.write("  Level 1: only\n");
  share.write("    [only] done (1 iterations)\n");
  EXPECT_EQ(captured.text(), "  Execution plan: 1 steps, 1 levels\napprove? [y/N]: ");
  // A second prompt while one is open is written whole; held text waits for both.
  share.open_prompt("second? [y/N]: ");
  share.close_prompt();
  EXPECT_EQ(captured.text(),
            "  Execution plan: 1 steps, 1 levels\napprove? [y/N]: second? [y/N]: ");
  share.close_prompt("\n  (withdrawn: decided elsewhere)\n");
  EXPECT_EQ(
      captured.text(),
      "  Execution plan: 1 steps, 1 levels\napprove? [y/N]: second? [y/N]: "
      "\n  (withdrawn: decided elsewhere)\n  Level 1: only\n    [only] done (1 iterations)\n");
  share.write("after\n");
  EXPECT_TRUE(captured.text().ends_with("after\n"));
}

// Everything the read end of a pipe or a pty's master holds now.
std::string read_available(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return out;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads `fd` into `seen` until `done(seen)` holds or a minute has passed.
template <class Done>
bool read_until(int fd, std::string& seen, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done(seen)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    (void)::poll(&p, 1, 100);
    seen += read_available(fd);
  }
  return true;
}

// The two ends of an output nobody reads until the test does: a pipe, or a pty whose master is
// left unread (a terminal in copy mode, a stalled ssh session), which poll reports writable while
// a write of a few kilobytes still waits.
struct Output {
  int reader = -1;
  int writer = -1;
};

Output open_output(bool pty) {
  Output o;
  if (!pty) {
    int fds[2];
    if (::pipe(fds) == 0) o = Output{.reader = fds[0], .writer = fds[1]};
    return o;
  }
  termios raw{};
  ::cfmakeraw(&raw);  // bytes pass as written: no CR added before each line feed
  if (::openpty(&o.reader, &o.writer, nullptr, &raw, nullptr) != 0) return Output{};
  return o;
}

TEST(StdoutShare, AnOutputNobodyReadsNeverBlocksAWriter) {
  // As in the process, where SIGPIPE stays ignored.
  std::signal(SIGPIPE, SIG_IGN);
  for (const bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "pty" : "pipe");
    const Output out = open_output(pty);
    ASSERT_GE(out.reader, 0);
    // The notice goes to an output of the same kind: a pipe with room takes it at once, a pty
    // through the writer thread.
    const Output notice = open_output(pty);
    ASSERT_GE(notice.reader, 0);
    auto share = std::make_unique<StdoutShare>(out.writer, notice.writer);
    share->never_wait();
    // Far more than the output and the queue hold together: a waiting writer would hang here.
    const std::string line(99, 'x');
    const std::size_t lines = 3 * StdoutShare::kHeldLimit / 100;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (std::size_t i = 0; i < lines; ++i) {
      const auto before = std::chrono::steady_clock::now();
      share->write(line + "\n");
      slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
    }
    EXPECT_LT(slowest, std::chrono::seconds(2));
    EXPECT_GT(share->dropped(), 0u);
    EXPECT_LT(share->dropped(), lines * 100);
    // Once the reader has taken some, a prompt and the text held behind it are queued in order
    // behind the lines, not written into each other.
    std::string seen;
    ASSERT_TRUE(
        read_until(out.reader, seen, [](const std::string& s) { return s.size() > 256000; }));
    share->open_prompt("approve? ");
    share->write("held\n");
    share->close_prompt("y\n");
    // Once the reader reads, what was queued follows in order, lines whole; and the drop is said
    // once on the notice descriptor.
    const std::string tail = "approve? y\nheld\n";
    ASSERT_TRUE(read_until(out.reader, seen, [&](const std::string& s) {
      return s.ends_with(tail);
    })) << seen.size();
    const std::string body = seen.substr(0, seen.size() - tail.size());
    EXPECT_EQ(body.size() % 100, 0u);
    EXPECT_EQ(body.find_first_not_of(line + "\n"), std::string::npos);
    EXPECT_EQ(body.size() + share->dropped(), lines * 100);
    std::string said;
    ASSERT_TRUE(
        read_until(notice.reader, said, [](const std::string& s) { return s.ends_with("\n"); }));
    EXPECT_EQ(said,
              "velk: standard output is not being read; console lines it did not take are "
              "dropped\n");
    // What drain cannot write is dropped; what the writer had under way still arrives.
    const std::size_t before = share->dropped();
    const std::size_t big = StdoutShare::kHeldLimit / 2;
    share->write(std::string(big, 'y'));
    share->drain(std::chrono::milliseconds(0));
    std::string rest;
    ASSERT_TRUE(read_until(out.reader, rest, [&](const std::string& s) {
      return s.size() + share->dropped() - before >= big;
    }));
    EXPECT_EQ(rest.size() + share->dropped() - before, big);
    EXPECT_EQ(rest.find_first_not_of('y'), std::string::npos);
    // A reader gone: text is dropped, never an error or a signal, and the notice is not repeated.
    ::close(out.reader);
    share->write("after\n");
    share->drain(std::chrono::seconds(10));
    share.reset();
    ::close(out.writer);
    EXPECT_EQ(read_available(notice.reader), "");
    ::close(notice.reader);
    ::close(notice.writer);
  }
}

// A reader that reads gets everything drain was left to write.
TEST(StdoutShare, DrainWritesWhatTheReaderTakesInTime) {
  const Output out = open_output(true);
  ASSERT_GE(out.reader, 0);
  {
    StdoutShare share(out.writer);
    share.never_wait();
    for (int i = 0; i < 2000; ++i) share.write(std::string(99, 'z') + "\n");
    std::string seen;
    std::thread reader([&] {
      (void)read_until(out.reader, seen, [](const std::string& s) { return s.size() >= 200000; });
    });
    share.drain(std::chrono::seconds(60));
    reader.join();
    EXPECT_EQ(seen.size(), 200000u);
    EXPECT_EQ(share.dropped(), 0u);
    // Stopped by drain: a write waits for the reader again, and is written at once.
    share.write("later\n");
    std::string later;
    EXPECT_TRUE(read_until(out.reader, later, [](const std::string& s) { return s.size() >= 6; }));
    EXPECT_EQ(later, "later\n");
  }
  ::close(out.reader);
  ::close(out.writer);
}

}  // namespace
}  // namespace velk::util
