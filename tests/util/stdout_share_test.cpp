#include "util/stdout_share.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace velk::util
