// `velk verify` on real stores: intact chains, a tampered row, and which store file it checks.
#include <string>

#include <gtest/gtest.h>

#include "cli/cli_test_util.hpp"
#include "cli/store_location.hpp"
#include "cli/verify_command.hpp"

namespace velk::cli {
namespace {

using testing::Capture;
using testing::RawDb;
using testing::ScratchDir;

std::vector<events::Event> three_streams() {
  std::vector<events::Event> events;
  for (const char* stream : {"a", "b", "c"}) {
    for (int i = 0; i < 3; ++i) {
      events.push_back(events::Event::create(
          stream, events::WorkflowStarted{.user_message = "task", .node_count = 1}, "test"));
    }
  }
  return events;
}

TEST(VerifyCommand, IntactStreams) {
  ScratchDir dir;
  testing::fill_store(default_store_file(dir.path()), three_streams());
  Capture capture;
  ASSERT_TRUE(cmd_verify({}, dir.path(), capture.console()));
  EXPECT_EQ(capture.out(),
            "  a: 3/3 events OK\n  b: 3/3 events OK\n  c: 3/3 events OK\n\n"
            "All 3 stream(s) verified successfully.\n");
  Capture one;
  ASSERT_TRUE(cmd_verify({.stream = "b"}, dir.path(), one.console()));
  EXPECT_EQ(one.out(), "Stream 'b': 3 event(s) verified, hash chain intact.\n");
  Capture none;
  ASSERT_TRUE(cmd_verify({.stream = "zz"}, dir.path(), none.console()));
  EXPECT_EQ(none.out(), "Stream 'zz': empty (nothing to verify).\n");
}

TEST(VerifyCommand, ATamperedRowFailsItsStreamAndTheCommand) {
  ScratchDir dir;
  auto file = default_store_file(dir.path());
  testing::fill_store(file, three_streams());
  std::string event_id;
  {
    RawDb raw(file);
    raw.exec(
        "UPDATE events SET data = replace(data, 'task', 'tusk') WHERE stream_id = 'b' AND "
        "sequence = 2");
    event_id = raw.rows("SELECT event_id FROM events WHERE stream_id = 'b' AND sequence = 2")[0][0];
  }
  Capture capture;
  auto outcome = cmd_verify({}, dir.path(), capture.console());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "hash chain verification failed for one or more streams");
  std::string out = capture.out();
  std::string failed = "  b: FAILED — broken chain: Hash chain broken at event " + event_id +
                       ": hash mismatch (computed '";
  EXPECT_TRUE(out.starts_with("  a: 3/3 events OK\n" + failed)) << out;
  EXPECT_TRUE(out.ends_with("')\n  c: 3/3 events OK\n\n")) << out;

  Capture one;
  auto single = cmd_verify({.stream = "b"}, dir.path(), one.console());
  ASSERT_FALSE(single);
  EXPECT_TRUE(
      single.error().starts_with("stream 'b': hash chain BROKEN — broken chain: Hash "
                                 "chain broken at event " +
                                 event_id))
      << single.error();
  EXPECT_EQ(one.out(), "");
}

TEST(VerifyCommand, ChecksTheStoreEventsReads) {
  struct Case {
    const char* what;
    std::string project;  // empty: no project.yml
    std::string store;    // where the events are, under the root
    std::string error;    // prefix of the error; empty: success
  };
  const Case cases[] = {
      {"no project: the default file", "", ".velk/events.db", ""},
      {"no project and no store", "", "", "no event store found at "},
      {"a project store setting", "name: p\nstore: sqlite:data/ev.db\n", "data/ev.db", ""},
      {"the setting's file is missing although the default exists",
       "name: p\nstore: sqlite:data/ev.db\n", ".velk/events.db", "no event store found at "},
      {"a project that does not load", "name: [\n", ".velk/events.db", "failed to load project: "},
      {"an unsupported setting", "name: p\nstore: mysql://x\n", ".velk/events.db",
       "project.store: unsupported store URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (!c.project.empty()) testing::write_file(dir.path() / "project.yml", c.project);
    if (!c.store.empty()) testing::fill_store(dir.path() / c.store, three_streams());
    Capture capture;
    auto outcome = cmd_verify({}, dir.path(), capture.console());
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
      EXPECT_TRUE(capture.out().ends_with("All 3 stream(s) verified successfully.\n"));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
    }
  }
}

TEST(VerifyCommand, AnEmptyStore) {
  ScratchDir dir;
  testing::fill_store(default_store_file(dir.path()), {});
  Capture capture;
  ASSERT_TRUE(cmd_verify({}, dir.path(), capture.console()));
  EXPECT_EQ(capture.out(), "No streams in the store. Nothing to verify.\n");
}

}  // namespace
}  // namespace velk::cli
