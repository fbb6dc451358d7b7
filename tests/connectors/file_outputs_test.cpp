/*
 * Tests the file_append and stdout outputs on a Rig. Each output is started, ResponseReady events
 * are published on the bus, and the test reads the file and the recorded events. file_append
 * reports every event it handles as OutboundDispatched or OutboundFailed with the same correlation
 * id, and a partial write leaves the file unchanged. stdout reports only what it fails to render.
 * The tests also check what FileAppendFactory refuses to build.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "connectors/connector_rig.hpp"
#include "connectors/file_append.hpp"
#include "connectors/stdio.hpp"

namespace velk::connectors {
namespace {

using namespace std::chrono_literals;
using test::Rig;
using test::yaml;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a ResponseReady from "engine" on stream "run", the kind both outputs select.
events::Event ready(std::string content, std::string stream = "run") {
  return events::Event::create(
      std::move(stream),
      events::ResponseReady{.conversation_id = "c", .content = std::move(content)}, "engine");
}

TEST(FileAppendTest, LineEndsAndReports) {
  struct Case {
    std::string label, template_text;
    bool newline;
    std::string content, written;
  };
  // A line feed is added only when the text does not already end in one, and a CR LF ending counts
  // as one. Empty content writes "\n" with newline on and nothing with it off. A template ending
  // in its own line feed still yields a single one.
  const std::vector<Case> cases = {
      {"a line", "{{ event.content }}", true, "done", "done\n"},
      {"already ends in a line feed", "{{ event.content }}", true, "done\n", "done\n"},
      {"ends in CR LF", "{{ event.content }}", true, "done\r\n", "done\r\n"},
      {"empty", "{{ event.content }}", true, "", "\n"},
      {"empty without newline", "{{ event.content }}", false, "", ""},
      {"source's own final line feed", "{{ event.content }}\n", true, "x", "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    auto built = FileAppendFactory().build(
        "f", yaml("type: file_append\npath: out/log.txt\non: [ResponseReady]\nnewline: " +
                  std::string(c.newline ? "true" : "false") +
                  "\ntemplate: " + nlohmann::json(c.template_text).dump()));
    ASSERT_TRUE(built) << built.error().message;
    std::filesystem::create_directories(rig.dir.path() / "out");
    // The existing "kept|" shows the output appends rather than truncating, and adds no line break
    // before its text.
    std::ofstream(rig.dir.path() / "out/log.txt") << "kept|";
    auto handle = (*built)->start("log", rig.context());
    ASSERT_TRUE(handle);
    const auto corr = util::Uuid::new_v4();
    ASSERT_TRUE(rig.bus->publish(ready(c.content).with_correlation(corr)));
    // Two events: the published one and its report.
    ASSERT_TRUE(rig.wait_count(2));
    EXPECT_EQ(read_file(rig.dir.path() / "out/log.txt"), "kept|" + c.written);
    auto events = rig.stream("run");
    ASSERT_EQ(events.size(), 2u);
    const auto* report = events[1].kind.get_if<events::OutboundDispatched>();
    ASSERT_NE(report, nullptr);
    // A successful file write reports status 200, names the output as the sink, and names the
    // triggering kind in snake case.
    EXPECT_EQ(report->status, 200);
    EXPECT_EQ(report->sink, "log");
    EXPECT_EQ(report->sink_type, "file_append");
    EXPECT_EQ(report->triggered_by, "response_ready");
    EXPECT_EQ(events[1].source, "log");
    EXPECT_EQ(events[1].correlation_id, corr);
  }
}

TEST(FileAppendTest, FailuresAreReportedAndTheOutputGoesOn) {
  struct Case {
    std::string label, path, failure;  // failure: the reason's end, empty when written
  };
  // The reason is "open", the full path, then the OS error. A missing parent folder is not
  // created.
  const std::vector<Case> cases = {
      {"written", "log.txt", ""},
      {"a missing folder is not made", "out/new/log.txt",
       ": No such file or directory (os error 2)"},
      {"a folder that is a file", "plain/log.txt", ": Not a directory (os error 20)"},
      {"the path is a folder", "folder", ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    std::ofstream(rig.dir.path() / "plain") << "x";
    // Both the "plain" file and the "folder" directory exist in every case, so each path reaches
    // the failure its label names.
    std::filesystem::create_directories(rig.dir.path() / "folder");
    auto built = FileAppendFactory().build(
        "f", yaml("type: file_append\npath: " + c.path + "\ntemplate: '{{ event.content }}'"));
    ASSERT_TRUE(built);
    auto handle = (*built)->start("log", rig.context());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(rig.bus->publish(ready("a")));
    ASSERT_TRUE(rig.bus->publish(ready("b")));
    ASSERT_TRUE(rig.wait_count(4));
    auto events = rig.stream("run");
    // Its own reports are not handled again: two events, two reports, nothing more.
    ASSERT_EQ(events.size(), 4u);
    int reports = 0;
    for (const auto& e : events) {
      if (e.kind.is<events::ResponseReady>()) continue;
      ++reports;
      if (c.failure.empty()) {
        EXPECT_TRUE(e.kind.is<events::OutboundDispatched>());
      } else {
        const auto* failed = e.kind.get_if<events::OutboundFailed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->reason, "open " + (rig.dir.path() / c.path).string() + c.failure);
      }
    }
    EXPECT_EQ(reports, 2);
    if (c.failure.empty()) {
      // No newline key is given, yet each line ends in "\n", so it defaults to on; with no "on"
      // list, every kind but its own reports is handled.
      EXPECT_EQ(read_file(rig.dir.path() / c.path), "a\nb\n");
    }
  }
}

// A write that fails part-way (here the file-size limit, as a full disk would) takes its bytes
// back: the file is as it was, and the next append starts on a line of its own.
TEST(FileAppendTest, AFailedWriteLeavesTheFileAsItWas) {
  store_test::ScratchDir dir;
  const auto path = dir.file("log.txt");
  ASSERT_TRUE(append_to_file(path, "BEGIN one END\n"));
  const auto before = read_file(path);
  // SIGXFSZ is ignored so passing the size limit fails the write with EFBIG instead of ending the
  // process.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tight = saved;
  // The limit allows five more bytes, so the write of 110 bytes starts and then fails part-way.
  tight.rlim_cur = before.size() + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto failed = append_to_file(path, "BEGIN " + std::string(100, 'p') + " END\n");
  // Limit and handler are restored before any assertion, so a failure here cannot leave the
  // process limited.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write: File too large (os error 27)");
  EXPECT_EQ(read_file(path), before);
  // The next append starts right after the old last line, showing that no partial bytes were left
  // behind.
  ASSERT_TRUE(append_to_file(path, "BEGIN two END\n"));
  EXPECT_EQ(read_file(path), "BEGIN one END\nBEGIN two END\n");
}

TEST(FileAppendTest, BuildRefusals) {
  struct Case {
    std::string entry, error;
  };
  const std::vector<Case> cases = {
      {"type: file_append\npath: p", "missing field `template`"},
      {"type: file_append\ntemplate: t", "missing field `path`"},
      {"type: file_append\npath: p\ntemplate: '{{ x'", "template: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto built = FileAppendFactory().build("f", yaml(c.entry));
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().message.starts_with(c.error)) << built.error().message;
  }
}

// Two outputs share one FILE. "a" renders a missing nested field and fails on both ResponseReady
// events, while "b" prints "[one]" and "[two]" with no newline. WorkflowStarted is selected by
// neither.
TEST(StdoutTest, PrintsSelectedEventsAndSkipsWhatCannotRender) {
  Rig rig;
  const auto path = rig.dir.file("stdout.txt");
  std::FILE* out = std::fopen(path.c_str(), "a");
  ASSERT_NE(out, nullptr);
  auto config =
      config::StdoutConfig::from_value(yaml("type: stdout\non: [ResponseReady]\ntemplate: '{{ "
                                            "event.content }}{{ event.nothing.deeper }}'"));
  ASSERT_TRUE(config);
  auto plain = config::StdoutConfig::from_value(yaml(
      "type: stdout\non: [response_ready]\ntemplate: '[{{ event.content }}]'\nnewline: false"));
  ASSERT_TRUE(plain);
  StdoutOutput failing(*config, KindSelection::from_on(config->on), out);
  StdoutOutput printing(*plain, KindSelection::from_on(plain->on), out);
  auto h1 = failing.start("a", rig.context());
  auto h2 = printing.start("b", rig.context());
  ASSERT_TRUE(h1 && h2);
  ASSERT_TRUE(rig.bus->publish(events::Event::create("s", events::WorkflowStarted{}, "engine")));
  ASSERT_TRUE(rig.bus->publish(ready("one")));
  ASSERT_TRUE(rig.bus->publish(ready("two")));
  auto printed = [&] { return read_file(path); };
  ASSERT_TRUE(test::eventually([&] { return printed() == "[one][two]"; })) << printed();
  // Printing is not reported; what could not be printed is.
  ASSERT_TRUE(rig.wait_count(5));
  std::vector<std::string> reasons;
  for (const auto& e : rig.all())
    if (const auto* failed = e.kind.get_if<events::OutboundFailed>()) {
      EXPECT_EQ(failed->sink, "a");
      EXPECT_EQ(failed->sink_type, "stdout");
      reasons.push_back(failed->reason);
    }
  EXPECT_EQ(reasons.size(), 2u);
  h1->cancel();
  h2->cancel();
  // Both tasks are joined before fclose so neither writes to a closed FILE.
  h1->task.join();
  h2->task.join();
  std::fclose(out);
}

}  // namespace
}  // namespace velk::connectors
