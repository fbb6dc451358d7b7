/*
 * Checks StdinLines, which hands the lines of one descriptor to callers of read_line and
 * read_prompt_line, by feeding it through an InputPipe whose writing end the test controls.
 * Readers run inline or as std::async tasks, and the test uses eventually with waiting() and
 * reader_running() to know they are queued before it writes or closes, so outcomes depend on order
 * rather than timing. describe flattens each InputLine to a short string so results compare as
 * plain strings or vectors.
 */
#include "util/stdin_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/input_pipe.hpp"

namespace velk::util {
namespace {

using namespace std::chrono_literals;
using Status = InputLine::Status;
using velk::testing::eventually;
using velk::testing::InputPipe;

// Only a Line carries text, so an empty line reads "line:" followed by its line feed, while the
// end of input reads "end" with no text at all.
std::string describe(const InputLine& line) {
  switch (line.status) {
    case Status::Line:
      return "line:" + line.text;
    case Status::End:
      return "end";
    case Status::Stopped:
      return "stopped";
    case Status::Failed:
      return "failed";
  }
  // Reached only for a status outside the four named cases; it keeps every path returning a value.
  return "?";
}

TEST(StdinLines, SplitsLinesKeepingTheirEndingsAndReportsTheEndForEver) {
  struct Case {
    const char* name;
    std::vector<std::string_view> writes;
    std::vector<std::string> expected;
  };
  // Each row asks for at least one more read than it has lines, so the trailing "end" entries
  // check that the end keeps being reported; "plain lines" reads four times from two lines.
  const Case cases[] = {
      {"plain lines", {"a\nb\n"}, {"line:a\n", "line:b\n", "end", "end"}},
      {"carriage returns stay", {"y\r\n", "no\r\n"}, {"line:y\r\n", "line:no\r\n", "end"}},
      {"last line without a line feed", {"one\ntwo"}, {"line:one\n", "line:two", "end"}},
      {"a line in pieces", {"ye", "s", "\n"}, {"line:yes\n", "end"}},
      {"empty lines", {"\n\n"}, {"line:\n", "line:\n", "end"}},
      {"no input at all", {}, {"end", "end"}},
      {"bytes that are not UTF-8 pass", {"\xff\xfe\n"}, {"line:\xff\xfe\n", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputPipe pipe;
    StdinLines lines(pipe.reader());
    // All writes and the close happen before the first read, so "a line in pieces" checks that
    // bytes from three separate writes are joined into one line.
    for (auto w : c.writes) pipe.write(w);
    pipe.close_writer();
    std::vector<std::string> got;
    // Reads exactly expected.size() times; a read that blocked after the end would hang here.
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(describe(lines.read_line()));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(StdinLines, APromptTakesTheNextLineAheadOfAnOrdinaryReaderAndPromptsGoInTurn) {
  InputPipe pipe;
  StdinLines lines(pipe.reader());
  auto ordinary = std::async(std::launch::async, [&] { return lines.read_line(); });
  // Each wait lets the previous caller register first, so the queue order is fixed: ordinary, then
  // first prompt, then second prompt.
  ASSERT_TRUE(eventually([&] { return lines.waiting() == 1; }));
  auto first = std::async(std::launch::async, [&] { return lines.read_prompt_line(); });
  ASSERT_TRUE(eventually([&] { return lines.waiting() == 2; }));
  auto second = std::async(std::launch::async, [&] { return lines.read_prompt_line(); });
  ASSERT_TRUE(eventually([&] { return lines.waiting() == 3; }));

  // One line is written per expected result, so the first prompt taking the first line shows
  // prompts go ahead of the ordinary reader that has waited longest.
  pipe.write("answer one\n");
  EXPECT_EQ(describe(first.get()), "line:answer one\n");
  pipe.write("answer two\n");
  EXPECT_EQ(describe(second.get()), "line:answer two\n");
  pipe.write("ordinary\n");
  EXPECT_EQ(describe(ordinary.get()), "line:ordinary\n");
}

TEST(StdinLines, ALineTypedWhileNobodyWaitsIsKeptForTheNextReader) {
  InputPipe pipe;
  StdinLines lines(pipe.reader());
  pipe.write("early\nlater\n");
  EXPECT_FALSE(lines.reader_running());  // nothing reads the descriptor without demand
  // Both lines were written before anyone read, and the prompt gets the earlier, the ordinary
  // reader the next: nothing is lost between the two calls.
  EXPECT_EQ(describe(lines.read_prompt_line()), "line:early\n");
  EXPECT_EQ(describe(lines.read_line()), "line:later\n");
}

TEST(StdinLines, EndOfInputReachesEveryWaitingReaderAtOnce) {
  InputPipe pipe;
  StdinLines lines(pipe.reader());
  std::vector<std::future<InputLine>> waiting;
  waiting.push_back(std::async(std::launch::async, [&] { return lines.read_line(); }));
  waiting.push_back(std::async(std::launch::async, [&] { return lines.read_line(); }));
  waiting.push_back(std::async(std::launch::async, [&] { return lines.read_prompt_line(); }));
  // All three must already be blocked when the writer closes, so the end wakes existing waiters
  // rather than reaching new calls.
  ASSERT_TRUE(eventually([&] { return lines.waiting() == 3; }));
  pipe.close_writer();
  for (auto& w : waiting) EXPECT_EQ(describe(w.get()), "end");
  // A call made after the end also returns End at once instead of blocking.
  EXPECT_EQ(describe(lines.read_prompt_line()), "end");
}

TEST(StdinLines, StoppingAWaitingReaderReturnsPromptlyAndTheReadingThreadEnds) {
  InputPipe pipe;
  StdinLines lines(pipe.reader());
  std::stop_source stop;
  auto prompt =
      std::async(std::launch::async, [&] { return lines.read_prompt_line(stop.get_token()); });
  // Waiting for reader_running as well makes the stop interrupt a read already under way on the
  // descriptor.
  ASSERT_TRUE(eventually([&] { return lines.waiting() == 1 && lines.reader_running(); }));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(prompt.wait_for(60s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);  // woken by the stop, not a timer
  EXPECT_EQ(describe(prompt.get()), "stopped");
  // Not only the waiting call but the reading thread itself ends after the stop.
  EXPECT_TRUE(eventually([&] { return !lines.reader_running(); }));

  // The input is untouched: the next reader still gets the next line.
  pipe.write("still here\n");
  EXPECT_EQ(describe(lines.read_line()), "line:still here\n");
}

TEST(StdinLines, AStoppedReaderLeavesAWaitingLineToTheNextOne) {
  InputPipe pipe;
  StdinLines lines(pipe.reader());
  pipe.write("kept\n");
  std::stop_source stop;
  stop.request_stop();
  // The token is stopped before the call, so it returns Stopped without taking the line already
  // written; the next read_line still receives it.
  EXPECT_EQ(describe(lines.read_prompt_line(stop.get_token())), "stopped");
  EXPECT_EQ(describe(lines.read_line()), "line:kept\n");
}

TEST(StdinLines, ADescriptorThatIsNotOpenReadsAsTheEnd) {
  constexpr int closed_fd = 1009;
  // Confirms descriptor 1009 is not open in this process, so the test reads a closed descriptor
  // and not some unrelated open file.
  ASSERT_EQ(::fcntl(closed_fd, F_GETFD), -1);
  StdinLines lines(closed_fd);
  EXPECT_EQ(describe(lines.read_line()), "end");
}

TEST(StdinLines, TheDestructorEndsARunningReadingThread) {
  InputPipe pipe;
  const auto started = std::chrono::steady_clock::now();
  {
    StdinLines lines(pipe.reader());
    std::stop_source stop;
    // The waiter stops and joins, and then StdinLines leaves scope with its reading thread
    // possibly still blocked on a pipe that never gets input, so the destructor has to end that
    // thread itself.
    std::jthread waiter([&] { lines.read_line(stop.get_token()); });
    ASSERT_TRUE(eventually([&] { return lines.reader_running(); }));
    stop.request_stop();
    waiter.join();
  }
  // Nothing is ever written to the pipe, so finishing within five seconds shows the destructor
  // does not wait for input.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace velk::util
