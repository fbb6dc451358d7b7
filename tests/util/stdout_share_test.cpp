#include "util/stdout_share.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

// Everything the read end of a pipe holds now.
std::string read_available(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return out;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(StdoutShare, AnOutputNobodyReadsNeverBlocksAWriter) {
  // As in the process, where SIGPIPE stays ignored.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StdoutShare share(fds[1]);
  share.never_wait();
  // Far more than the pipe and the queue hold together: a waiting writer would hang here.
  const std::string line(99, 'x');
  const std::size_t lines = 3 * StdoutShare::kHeldLimit / 100;
  for (std::size_t i = 0; i < lines; ++i) share.write(line + "\n");
  EXPECT_GT(share.dropped(), 0u);
  EXPECT_LT(share.dropped(), lines * 100);
  // A prompt and the text held behind it are queued in order, not written into each other.
  share.open_prompt("approve? ");
  share.write("held\n");
  share.close_prompt("y\n");
  // Once the reader reads, what was queued follows in order, lines whole.
  std::string seen;
  for (int round = 0; round < 100000 && !seen.ends_with("held\n"); ++round) {
    seen += read_available(fds[0]);
    share.write("");  // any later write moves the queue on
  }
  EXPECT_TRUE(seen.ends_with("approve? y\nheld\n")) << seen.substr(seen.size() - 64);
  const std::string body = seen.substr(0, seen.size() - std::string("approve? y\nheld\n").size());
  EXPECT_EQ(body.size() % 100, 0u);
  EXPECT_EQ(body.find_first_not_of(line + "\n"), std::string::npos);
  EXPECT_EQ(body.size() + share.dropped(), lines * 100);
  // What drain cannot write is dropped.
  const std::size_t before = share.dropped();
  share.write(std::string(8 * 4096, 'y'));
  share.drain(std::chrono::milliseconds(0));
  EXPECT_EQ(share.dropped(), before + 8 * 4096 - read_available(fds[0]).size());
  ::close(fds[0]);
  // A reader gone: text is dropped, never an error or a signal.
  share.write("after\n");
  ::close(fds[1]);
}

}  // namespace
}  // namespace velk::util
