/*
 * Tests the file_read connector. split_file_messages turns file text into messages by mode. A
 * started connector publishes each message, followed by a pipeline request when a pipeline is
 * configured. Every test builds through FileReadFactory from a YAML entry, starts with a Rig's
 * context, waits on the handle's task, then reads the rig's store. Store refusals come from a
 * RefusingStore and a manual clock, so a retry happens only when the test advances the clock by
 * kRecordRetry.
 */
#include "connectors/file_read.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connectors/connector_rig.hpp"

namespace velk::connectors {
namespace {

using test::Rig;
using test::yaml;

// In Lines mode the table expects blank lines dropped, both \n and \r\n endings removed, and any
// extra carriage returns before a \n stripped. A lone \r stays inside its line, and
// whitespace-only lines are kept. Whole mode returns the content unchanged as one message, even
// when it is empty.
TEST(FileReadTest, SplitsLinesAndKeepsWholeContent) {
  using M = config::FileReadMode;
  struct Case {
    std::string content;
    M mode;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"a\n\nb\n", M::Lines, {"a", "b"}},
      {"a\r\n\r\nb\r\n", M::Lines, {"a", "b"}},
      {"a\r\r\n\r\r\nb", M::Lines, {"a", "b"}},
      {"  \n\t\n", M::Lines, {"  ", "\t"}},
      {"x\ry\n", M::Lines, {"x\ry"}},
      {"", M::Lines, {}},
      {"\n\n", M::Lines, {}},
      {"", M::Whole, {""}},
      {"a\nb\n", M::Whole, {"a\nb\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    EXPECT_EQ(split_file_messages(c.content, c.mode), c.messages);
  }
}

// The file is written into the rig's directory and the entry names it relatively, so start must
// resolve in.txt from the context's root. Two lines give four events because each message is
// followed by its pipeline request.
TEST(FileReadTest, PublishesEachLineFromTheProjectRootThenEnds) {
  Rig rig;
  // The blank line between the two is dropped, and the last line is still published although it
  // has no line ending.
  std::ofstream(rig.dir.file("in.txt")) << "first\r\n\r\nsecond";
  auto built = FileReadFactory().build("f", yaml("type: file_read\npath: in.txt\npipeline: p\n"
                                                 "pipeline_input: text"));
  ASSERT_TRUE(built) << built.error().message;
  auto handle = (*built)->start("feed", rig.context());
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(handle->kind, "file_read");
  ASSERT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  auto events = rig.stream("feed");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(test::message_text(events[0]), "first");
  // pipeline_input: text names the input key the line is passed under, in place of the default key
  // "message" seen in the whole-mode test.
  EXPECT_EQ(events[1].kind.get_if<events::PipelineRequested>()->inputs,
            (std::map<std::string, std::string>{{"text", "first"}}));
  EXPECT_EQ(test::message_text(events[2]), "second");
  EXPECT_EQ(events[0].correlation_id, events[1].correlation_id);
  EXPECT_NE(events[0].correlation_id, events[2].correlation_id);
}

// Messages the store refuses are offered again until it takes them, in file order, each once; a
// stop before then says how many were not recorded.
TEST(FileReadTest, MessagesTheStoreRefusesAreRecordedInOrderOnceItTakesThem) {
  store_test::ScratchDir dir;
  test::RefusingStore refusing(dir);
  using Refuse = test::RefusingStore::Refuse;
  Rig rig(refusing.store);
  std::ofstream(rig.dir.file("in.txt")) << "one\ntwo\nthree\n";
  auto built = FileReadFactory().build("f", yaml("type: file_read\npath: in.txt"));
  ASSERT_TRUE(built);
  // With everything refused before the start, the first record attempt fails and the connector
  // waits on the rig's sleeper until the clock moves by kRecordRetry.
  refusing.refuse(Refuse::Everything);
  ::testing::internal::CaptureStderr();
  auto handle = (*built)->start("feed", rig.context());
  ASSERT_TRUE(handle);
  // The clock is advanced only once the connector is known to be waiting on it; an earlier advance
  // would not wake the retry.
  ASSERT_TRUE(rig.wait_sleeper());
  rig.clock->advance(kRecordRetry);
  ASSERT_TRUE(test::eventually([&] { return *refusing.offered >= 2; }));
  ASSERT_TRUE(rig.wait_sleeper());
  refusing.refuse(Refuse::Nothing);
  rig.clock->advance(kRecordRetry);
  ASSERT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + 20s));
  std::vector<std::string> texts;
  for (const auto& e : rig.stream("feed")) texts.push_back(test::message_text(e));
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));

  // A second run under the same stream while everything is refused, cancelled while it waits, so
  // none of its three messages is taken.
  refusing.refuse(Refuse::Everything);
  auto again = (*built)->start("feed", rig.context());
  ASSERT_TRUE(again);
  ASSERT_TRUE(rig.wait_sleeper());
  again->cancel();
  ASSERT_TRUE(again->task.wait_until(std::chrono::steady_clock::now() + 20s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: file_read 'feed': stopped before the store took 3 message(s) of "
                     "the file; the next start reads the file again\n"),
            std::string::npos)
      << err;
  // Only the first run's three messages are stored; the cancelled run added none.
  EXPECT_EQ(rig.all().size(), 3u);
}

TEST(FileReadTest, WholeModeOnAnEmptyFilePublishesOneEmptyMessage) {
  Rig rig;
  std::ofstream(rig.dir.file("empty.txt")).flush();
  // An absolute path is used as given, and stream_id: s sends the events to stream s rather than
  // to f, the name the connector is started under.
  auto built = FileReadFactory().build(
      "f", yaml("type: file_read\npath: " + rig.dir.file("empty.txt").string() +
                "\nmode: whole\nstream_id: s\npipeline: p"));
  ASSERT_TRUE(built);
  auto handle = (*built)->start("f", rig.context());
  ASSERT_TRUE(handle);
  handle->task.join();
  auto events = rig.stream("s");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(test::message_text(events[0]), "");
  EXPECT_EQ(events[1].kind.get_if<events::PipelineRequested>()->inputs.at("message"), "");
}

TEST(FileReadTest, AnUnreadableFileFailsTheStart) {
  Rig rig;
  // The second line holds bytes that are not valid UTF-8, so the whole file is refused although
  // its first line is fine.
  std::ofstream(rig.dir.file("bad.txt")) << "ok\n\xff\xfe\n";
  struct Case {
    std::string path, reason;
  };
  const std::vector<Case> cases = {
      {"missing.txt", "No such file or directory (os error 2)"},
      {"bad.txt", "stream did not contain valid UTF-8"},
      {".", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Single quotes make YAML read "." as a string.
    auto built = FileReadFactory().build("f", yaml("type: file_read\npath: '" + c.path + "'"));
    ASSERT_TRUE(built);
    auto handle = (*built)->start("feed", rig.context());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().to_string(), "invalid configuration: file_read 'feed': cannot read " +
                                              (rig.dir.path() / c.path).string() + ": " + c.reason);
  }
  EXPECT_TRUE(rig.all().empty());
}

TEST(FileReadTest, FactoryRefusesABadEntry) {
  struct Case {
    std::string entry, error;
  };
  const std::vector<Case> cases = {
      {"type: file_read", "missing field `path`"},
      {"type: file_read\npath: a\nmode: all", "unknown variant `all`, expected `lines` or `whole`"},
      {"[1]", "invalid type: sequence, expected struct FileReadConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto built = FileReadFactory().build("f", yaml(c.entry));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.error);
  }
}

}  // namespace
}  // namespace velk::connectors
