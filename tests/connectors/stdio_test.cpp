/*
 * Tests the stdin connector, which reads lines from a pipe through util::StdinLines and publishes
 * them to the rig's bus. Each non-empty line becomes a message; when a pipeline is configured, a
 * pipeline request follows it with the same correlation id. Lines that are not valid text are
 * skipped. A line the store refuses is offered again on the rig's clock until it is stored.
 * Cancelling ends a blocked read at once. A prompt reading from the same StdinLines takes the next
 * line ahead of the connector.
 */
#include "connectors/stdio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "connectors/connector_rig.hpp"

namespace velk::connectors {
namespace {

using namespace std::chrono_literals;
using test::Rig;
using test::yaml;

// A pipe standing in for standard input.
struct Pipe {
  // fds[0] is the read end and fds[1] the write end; -1 marks an end that is already closed.
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  }
  // The write end is closed through close_write, so a pipe a test already closed is not closed
  // twice.
  ~Pipe() {
    close_write();
    ::close(fds[0]);
  }
  // ASSERT_EQ requires a void function, and this is one; a short write fails the test.
  void write(std::string_view text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the write end gives the reader end of input, which lets a test make the connector
  // finish.
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

// Throws on a bad config because the helper returns the connector by value.
StdinConnector stdin_connector(const std::string& entry, util::StdinLines& lines) {
  auto config = config::StdinConfig::from_value(yaml(entry));
  if (!config) throw std::runtime_error(config.error());
  return StdinConnector(std::move(*config), &lines);
}

TEST(StdinTest, PublishesEachNonEmptyLineUntilTheInputEnds) {
  Rig rig;
  Pipe pipe;
  util::StdinLines lines(pipe.fds[0]);
  auto connector = stdin_connector("type: stdin\npipeline: p", lines);
  auto handle = connector.start("stdin", rig.context());
  ASSERT_TRUE(handle);
  // Trailing carriage returns are stripped, so "\r\r" becomes empty and is skipped, while the
  // inner one in "x\ry" is kept. A line of spaces counts as non-empty, and "last" has no newline
  // but is still published at end of input.
  pipe.write("hello\r\n\r\r\n\n   \nx\ry\r\r\nlast");
  pipe.close_write();
  // The task ends on its own once the input is closed.
  ASSERT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + 20s));
  auto events = rig.stream("stdin");
  std::vector<std::string> texts;
  for (const auto& e : events)
    if (e.kind.is<events::UserMessageReceived>()) texts.push_back(test::message_text(e));
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "   ", "x\ry", "last"}));
  // With pipeline p, each of the four lines yields a message and a pipeline request, giving eight
  // events.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[1].kind.get_if<events::PipelineRequested>()->inputs,
            (std::map<std::string, std::string>{{"message", "hello"}}));
  // A message and its request share a correlation id, and the next line starts a new one.
  EXPECT_EQ(events[0].correlation_id, events[1].correlation_id);
  EXPECT_NE(events[0].correlation_id, events[2].correlation_id);
}

// A line that is not text is skipped, not the end of the input: the lines after it still come.
TEST(StdinTest, ALineThatIsNotTextIsSkipped) {
  Rig rig;
  Pipe pipe;
  util::StdinLines lines(pipe.fds[0]);
  auto connector = stdin_connector("type: stdin\nstream_id: in", lines);
  auto handle = connector.start("stdin", rig.context());
  ASSERT_TRUE(handle);
  // The two middle lines are not valid UTF-8; the second is cut off partway through a character.
  pipe.write("ok\n\xff\xfe\nhalf \xe2\x82\nafter\n");
  ASSERT_TRUE(rig.wait_count(2));
  auto events = rig.stream("in");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(test::message_text(events[0]), "ok");
  EXPECT_EQ(test::message_text(events[1]), "after");
  // Skipping a bad line does not end the input, so the connector is still reading.
  EXPECT_FALSE(handle->task.finished());
}

// A line the store refuses holds the reading: it is offered again until the store takes it, and
// the lines after it follow in order, each once; one the stop cuts short is said.
TEST(StdinTest, ALineTheStoreRefusesIsRecordedOnceItIsTaken) {
  store_test::ScratchDir dir;
  test::RefusingStore refusing(dir);
  using Refuse = test::RefusingStore::Refuse;
  Rig rig(refusing.store);
  Pipe pipe;
  util::StdinLines lines(pipe.fds[0]);
  auto connector = stdin_connector("type: stdin\npipeline: p", lines);
  refusing.refuse(Refuse::Requests);
  ::testing::internal::CaptureStderr();
  auto handle = connector.start("stdin", rig.context());
  ASSERT_TRUE(handle);
  pipe.write("first\nsecond\n");
  // Two offers show the first line has been refused at least once.
  ASSERT_TRUE(test::eventually([&] { return *refusing.offered >= 2; }));
  // Wait until the connector is sleeping on the rig's clock before advancing it, so the retry is
  // not missed.
  ASSERT_TRUE(rig.wait_sleeper());
  refusing.refuse(Refuse::Nothing);
  // Advancing by the retry interval wakes the connector without a real wait.
  rig.clock->advance(kRecordRetry);
  ASSERT_TRUE(rig.wait_count(4));
  std::vector<std::string> kinds;
  for (const auto& e : rig.stream("stdin"))
    kinds.push_back(std::string(e.kind_tag()) + ":" +
                    (e.kind.is<events::PipelineRequested>()
                         ? e.kind.get_if<events::PipelineRequested>()->inputs.at("message")
                         : test::message_text(e)));
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "user_message_received:first", "pipeline_requested:first",
                       "user_message_received:second", "pipeline_requested:second"}));

  // With everything refused, line three can never be stored, so the cancel below cuts it short.
  refusing.refuse(Refuse::Everything);
  const std::size_t offered = *refusing.offered;
  pipe.write("third\n");
  ASSERT_TRUE(test::eventually([&] { return *refusing.offered > offered; }));
  handle->cancel();
  ASSERT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + 20s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: stdin 'stdin': the store refused a message (connection error: "
                     "disk is full)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("stdin 'stdin': the store records messages again\n"), std::string::npos);
  EXPECT_NE(err.find("warning: stdin 'stdin': stopped before the store took line 3; it is not "
                     "recorded\n"),
            std::string::npos)
      << err;
  // Line three was never stored, so only the first two lines' four events exist.
  EXPECT_EQ(rig.all().size(), 4u);
}

TEST(StdinTest, CancellingWhileWaitingEndsAtOnce) {
  Rig rig;
  Pipe pipe;
  util::StdinLines lines(pipe.fds[0]);
  auto connector = stdin_connector("type: stdin", lines);
  auto handle = connector.start("stdin", rig.context());
  ASSERT_TRUE(handle);
  // One waiter means the connector is blocked reading the empty pipe.
  ASSERT_TRUE(test::eventually([&] { return lines.waiting() == 1; }));
  const auto begin = std::chrono::steady_clock::now();
  handle->cancel();
  // The five-second deadline only bounds the test; the real check is that the connector stops in
  // under a second.
  ASSERT_TRUE(handle->task.wait_until(begin + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST(StdinTest, AnOpenPromptTakesItsAnswerAndTheConnectorTheRest) {
  Rig rig;
  Pipe pipe;
  util::StdinLines lines(pipe.fds[0]);
  auto connector = stdin_connector("type: stdin", lines);
  auto handle = connector.start("stdin", rig.context());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(test::eventually([&] { return lines.waiting() == 1; }));
  auto answer = std::async(std::launch::async, [&] { return lines.read_prompt_line(); });
  // The second waiter must be queued before anything is written, or the connector could take "y".
  ASSERT_TRUE(test::eventually([&] { return lines.waiting() == 2; }));
  pipe.write("y\nnot an answer\n");
  // The prompt's text keeps its newline, while the connector's message below has it stripped.
  EXPECT_EQ(answer.get().text, "y\n");
  ASSERT_TRUE(rig.wait_count(1));
  auto events = rig.stream("stdin");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(test::message_text(events[0]), "not an answer");
}

}  // namespace
}  // namespace velk::connectors
