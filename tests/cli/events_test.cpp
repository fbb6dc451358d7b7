// `velk events` against real SQLite stores holding the shared sample events: the golden
// listings, the selection rules of both modes, raw lines and the refusals.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/cli_test_util.hpp"
#include "cli/events_command.hpp"
#include "cli/store_location.hpp"

namespace velk::cli {
namespace {

using testing::Capture;
using testing::ScratchDir;

// Compares with a committed listing; VELK_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& actual, const std::string& name) {
  // Listings live under tests/fixtures/cli by name.
  auto path = testing::fixture("cli/" + name);
  // With VELK_UPDATE_GOLDEN set, the file is rewritten before the comparison, so the check passes
  // and the committed listing becomes the new output.
  if (std::getenv("VELK_UPDATE_GOLDEN") != nullptr) testing::write_file(path, actual);
  EXPECT_EQ(actual, testing::read_file(path)) << name;
}

class EventsCommandTest : public ::testing::Test {
 protected:
  // Every test in this fixture starts with a fresh scratch directory whose default store holds the
  // golden events in order.
  void SetUp() override {
    testing::fill_store(default_store_file(dir.path()), testing::golden_events());
  }

  CommandOutcome run(const EventsCommand& args) {
    return cmd_events(args, dir.path(), capture.console());
  }

  ScratchDir dir;
  Capture capture;
};

TEST_F(EventsCommandTest, GoldenListings) {
  struct Case {
    EventsCommand args;
    std::string golden;
  };
  // The stream of the fifth golden event is the one the stream-and-kind listing selects.
  const std::string step = testing::golden_events()[4].stream_id;
  const Case cases[] = {
      {{}, "events_all.txt"},
      {{.verbose = true}, "events_all_verbose.txt"},
      {{.stream = step, .kind = "llm_call_completed", .limit = 3}, "events_stream_kind.txt"},
  };
  for (const Case& c : cases) {
    Capture fresh;
    ASSERT_TRUE(cmd_events(c.args, dir.path(), fresh.console())) << c.golden;
    expect_golden(fresh.out(), c.golden);
    EXPECT_EQ(fresh.err(), "");
  }
}

// Raw mode prints each stored event's to_json on its own line, here the first 7 in append order.
// No ANSI escape appears even with verbose set.
TEST_F(EventsCommandTest, RawLinesAreTheStoredEventsInAppendOrder) {
  ASSERT_TRUE(run({.limit = 7, .raw = true, .verbose = true}));
  auto store = events::open_store(events::SqliteBackend{default_store_file(dir.path())});
  auto stored = (*store)->read_all(0, 7);
  std::string expected;
  for (const events::Event& event : *stored) expected += event.to_json() + "\n";
  EXPECT_EQ(capture.out(), expected);
  EXPECT_EQ(expected.find('\x1b'), std::string::npos);
}

TEST_F(EventsCommandTest, SelectionRules) {
  struct Case {
    const char* what;
    EventsCommand args;
    std::string first_line;   // of the output
    std::size_t event_lines;  // lines starting an event ("#" after the indent and dim)
  };
  // The empty cases print a one-line message, or nothing in raw mode. The sample log holds a
  // single outbound_failed event, so limits of 1 and 30 both show one. A CamelCase type name
  // selects its snake_case tag.
  const Case cases[] = {
      {"limit 0 over all streams", {.limit = 0}, "No events in the store.\n", 0},
      {"the limit counts the kind's events",
       {.kind = "outbound_failed", .limit = 1},
       "\x1b[1mEvent store",
       1},
      {"kind within the limit", {.kind = "outbound_failed", .limit = 30}, "\x1b[1mEvent store", 1},
      {"a type name stands for its tag", {.kind = "WorkflowCompleted"}, "\x1b[1mEvent store", 1},
      {"stream that does not exist", {.stream = "nope"}, "No events found in stream 'nope'.\n", 0},
      {"limit 0 with a stream",
       {.stream = "cron", .limit = 0},
       "No events found in stream 'cron'.\n",
       0},
      {"raw with nothing selected", {.limit = 0, .raw = true}, "", 0},
      {"raw stream with nothing selected", {.stream = "nope", .raw = true}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture fresh;
    ASSERT_TRUE(cmd_events(c.args, dir.path(), fresh.console()));
    std::string out = fresh.out();
    // Only the start of the first line is compared, up to the expected text's length, so
    // "\x1b[1mEvent store" matches a header however it continues.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1).substr(0, c.first_line.size()), c.first_line);
    std::size_t lines = 0;
    // Counts each dim-on escape followed by '#', resuming the search one past the previous hit.
    for (std::size_t at = out.find("\x1b[2m#"); at != std::string::npos;
         at = out.find("\x1b[2m#", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.event_lines) << out;
  }
}

TEST_F(EventsCommandTest, HeaderCountsWholeStreamsAndTheLimitAsGiven) {
  // The largest 64-bit limit is echoed as given. The header counts all 4 streams, not only those
  // holding the kind, and a stream line shows that stream's full count, such as cron's 1 event.
  ASSERT_TRUE(run({.kind = "scheduled_task_triggered", .limit = 18446744073709551615ULL}));
  std::string out = capture.out();
  EXPECT_TRUE(out.starts_with(
      "\x1b[1mEvent store\x1b[0m: 4 stream(s), showing up to 18446744073709551615 event(s)\n"))
      << out;
  EXPECT_NE(out.find("  \x1b[2mcron\x1b[0m: 1 event(s)\n"), std::string::npos) << out;
}

// The whole log is listed a page at a time: the lines are those of the stored events across
// page ends, the limit counts the events of the kind asked for, and the one event to show may
// lie pages in.
TEST(EventsCommand, ListingsOfTheWholeLogAcrossPages) {
  // Of the 2500 events, only index 1500 is a WorkflowCompleted in stream "s". The rest are
  // WorkflowStarted spread over s0, s1 and s2 by i % 3, giving 2499 started events.
  ScratchDir dir;
  std::vector<events::Event> log;
  for (int i = 0; i < 2500; ++i)
    log.push_back(i == 1500 ? events::Event::create("s", events::WorkflowCompleted{true}, "t")
                            : events::Event::create("s" + std::to_string(i % 3),
                                                    events::WorkflowStarted{}, "t"));
  testing::fill_store(default_store_file(dir.path()), log);
  auto store = events::open_store(events::SqliteBackend{default_store_file(dir.path())});
  ASSERT_TRUE(store);
  std::string expected;
  // The expected raw listing is the first 2345 events read straight from the store; the command
  // must print the same lines even where its pages end.
  auto stored = (*store)->read_all(0, 2345);
  ASSERT_TRUE(stored);
  for (const events::Event& event : *stored) expected += event.to_json() + "\n";
  Capture raw;
  ASSERT_TRUE(cmd_events({.limit = 2345, .raw = true}, dir.path(), raw.console()));
  EXPECT_EQ(raw.out(), expected);

  // Both a limit of 1 and a very large one must still find the single completed event, which sits
  // 1500 events into the log.
  for (const std::uint64_t limit : {1, 100000}) {
    Capture fresh;
    ASSERT_TRUE(
        cmd_events({.kind = "workflow_completed", .limit = limit}, dir.path(), fresh.console()));
    const std::string out = fresh.out();
    EXPECT_TRUE(out.starts_with("\x1b[1mEvent store")) << limit;
    EXPECT_NE(out.find("workflow_completed"), std::string::npos) << limit;
  }
  struct Case {
    std::uint64_t limit;
    std::size_t lines;  // of the raw listing of workflow_started
  };
  // Every raw line ends in '\n', so the newline count is the number of events printed. With 2499
  // started events in all, a limit of 5000 prints 2499.
  for (const Case& c : {Case{1, 1}, Case{1200, 1200}, Case{2499, 2499}, Case{5000, 2499}}) {
    Capture fresh;
    ASSERT_TRUE(cmd_events({.kind = "workflow_started", .limit = c.limit, .raw = true}, dir.path(),
                           fresh.console()));
    const std::string out = fresh.out();
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), c.lines)
        << c.limit;
    EXPECT_EQ(out.find("workflow_completed"), std::string::npos) << c.limit;
  }
}

// Stream "s" alternates completed events at even i with memory_deleted events keyed k1, k3, k5, k7
// and k9 at odd i. Filtering comes before the limit of 3, so k1, k3 and k5 appear but k7 does not.
// Their sequences include #2 and #6, since k1 is the second event appended and k5 the sixth.
TEST(EventsCommand, AStreamIsFilteredBeforeItIsLimited) {
  ScratchDir dir;
  std::vector<events::Event> stream;
  for (int i = 0; i < 10; ++i) {
    events::EventKind kind = events::WorkflowCompleted{.success = i % 2 == 0};
    if (i % 2 == 1) kind = events::MemoryDeleted{.key = "k" + std::to_string(i)};
    stream.push_back(events::Event::create("s", std::move(kind), "test"));
  }
  testing::fill_store(default_store_file(dir.path()), stream);
  Capture capture;
  ASSERT_TRUE(cmd_events({.stream = "s", .kind = "memory_deleted", .limit = 3}, dir.path(),
                         capture.console()));
  std::string out = capture.out();
  EXPECT_TRUE(
      out.starts_with("\x1b[1mStream 's'\x1b[0m: 3 event(s) \x1b[2m(filtered: "
                      "memory_deleted)\x1b[0m\n\n"))
      << out;
  for (const char* key : {"k1\x1b", "k3\x1b", "k5\x1b"})
    EXPECT_NE(out.find(key), std::string::npos);
  EXPECT_EQ(out.find("k7"), std::string::npos);
  EXPECT_NE(out.find("#2 "), std::string::npos);
  EXPECT_NE(out.find("#6 "), std::string::npos);
}

// A missing store is refused without creating .velk. The project cases show an unsupported URL, a
// Postgres connection failure, unparseable YAML, and a sqlite path with no file. Only prefixes are
// compared because connection and YAML errors carry varying detail.
TEST(EventsCommand, RefusalsCreateNothing) {
  ScratchDir dir;
  Capture capture;
  auto missing = cmd_events({}, dir.path(), capture.console());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no event store found at " +
                                 (dir.path() / ".velk" / "events.db").string() +
                                 ". Run a pipeline first or check --dir.");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".velk"));

  struct Case {
    std::string project;
    std::string error;
  };
  const Case cases[] = {
      {"name: p\nstore: mysql://x\n",
       "project.store: unsupported store URL `mysql://x` in project.yml"},
      {"name: p\nstore: postgresql://u@h/db\n", "failed to open event store: connection error: "},
      {"name: [unclosed\n", "failed to load project: "},
      {"name: p\nstore: sqlite:data/ev.db\n",
       "no event store found at " + (dir.path() / "data/ev.db").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    testing::write_file(dir.path() / "project.yml", c.project);
    auto outcome = cmd_events({}, dir.path(), capture.console());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
  }
  // No refusal writes anything to standard output.
  EXPECT_EQ(capture.out(), "");
}

// The quoted store setting is trimmed and its sqlite path taken relative to the directory. The
// store is filled with the second golden event, whose stream is cron.
TEST(EventsCommand, ReadsTheStoreTheProjectNames) {
  ScratchDir dir;
  testing::write_file(dir.path() / "project.yml", "name: p\nstore: \" sqlite:data/ev.db \"\n");
  testing::fill_store(dir.path() / "data" / "ev.db", {testing::golden_events()[1]});
  Capture capture;
  ASSERT_TRUE(cmd_events({.raw = true}, dir.path(), capture.console()));
  EXPECT_NE(capture.out().find("\"stream_id\":\"cron\""), std::string::npos) << capture.out();
}

}  // namespace
}  // namespace velk::cli
