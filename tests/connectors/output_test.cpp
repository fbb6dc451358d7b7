#include "connectors/output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "connectors/connector_rig.hpp"
#include "connectors/file_append.hpp"
#include "connectors/stdio.hpp"

namespace velk::connectors {
namespace {

using test::Rig;
using test::yaml;

events::Event answer(std::string content, std::string stream = "run") {
  return events::Event::create(
      std::move(stream),
      events::ResponseReady{.conversation_id = "c", .content = std::move(content)}, "engine");
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<OutputConnector> answers_log(const std::string& on = "[ResponseReady]",
                                             const std::string& text = "{{ event.content }}") {
  auto built = FileAppendFactory().build(
      "log",
      yaml("type: file_append\npath: answers.log\non: " + on + "\ntemplate: '" + text + "'"));
  if (!built) throw std::runtime_error(built.error().message);
  return std::move(*built);
}

// A start begins at the store's end; a service's output resumes after what it had finished, so
// what was stored while it was down is delivered, and nothing twice.
TEST(OutputFeedTest, AServiceResumesAfterWhatItDeliveredAndAFirstStartAtTheEnd) {
  struct Case {
    bool keep;
    std::string written;
  };
  for (const Case& c :
       {Case{true, "one\ntwo\nthree\nfour\nfive\n"}, Case{false, "one\ntwo\nfive\n"}}) {
    SCOPED_TRACE(c.keep);
    Rig rig;
    auto context = rig.context();
    context.keep_output_cursor = c.keep;
    const auto log = rig.dir.path() / "answers.log";
    auto output = answers_log();
    ASSERT_TRUE(rig.bus->publish(answer("before")));
    {
      auto handle = output->start("log", context);
      ASSERT_TRUE(handle) << handle.error().to_string();
      ASSERT_TRUE(rig.bus->publish(answer("one")));
      ASSERT_TRUE(rig.bus->publish(answer("two")));
      ASSERT_TRUE(test::eventually([&] { return file_text(log) == "one\ntwo\n"; }));
    }
    ASSERT_TRUE(rig.bus->publish(answer("three")));
    ASSERT_TRUE(rig.bus->publish(answer("four")));
    auto handle = output->start("log", context);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(rig.bus->publish(answer("five")));
    ASSERT_TRUE(test::eventually([&] { return file_text(log).ends_with("five\n"); }))
        << file_text(log);
    EXPECT_EQ(file_text(log), c.written);
    auto kept = rig.cursors->load(OutputFeed::cursor_key("log"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->has_value(), c.keep);
  }
}

// Far more selected events than a page (and than any queue held before) reach a quick output
// whole and in order, with nothing reported failed.
TEST(OutputFeedTest, ABurstIsDeliveredWholeAndInOrder) {
  Rig rig;
  const auto path = rig.dir.file("stdout.txt");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  auto config =
      config::StdoutConfig::from_value(yaml("type: stdout\non: [ResponseReady]\ntemplate: "
                                            "'{{ event.content }}'"));
  ASSERT_TRUE(config);
  StdoutOutput output(*config, KindSelection::from_on(config->on), out);
  auto context = rig.context();
  context.keep_output_cursor = true;
  auto handle = output.start("console", context);
  ASSERT_TRUE(handle);
  constexpr int kEvents = 3 * OutputFeed::kPageSize + 17;
  std::string expected;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(rig.bus->publish(answer(std::to_string(i), "run-" + std::to_string(i % 7))));
    ASSERT_TRUE(rig.bus->publish(events::Event::create("s", events::WorkflowStarted{}, "e")));
    expected += std::to_string(i) + "\n";
  }
  ASSERT_TRUE(test::eventually([&] { return file_text(path).size() >= expected.size(); }));
  handle->cancel();
  handle->task.join();
  std::fclose(out);
  EXPECT_EQ(file_text(path), expected);
  for (const auto& e : rig.all()) EXPECT_FALSE(e.kind.is<events::OutboundFailed>());
}

// What another process stores reaches the output once the store watcher brings it in; an
// output that selects every kind never handles its own reports.
TEST(OutputFeedTest, AnotherProcesssEventsReachItAndItsOwnReportsDoNot) {
  Rig rig;
  auto output = answers_log("[]", "{{ event.kind }}");
  auto handle = output->start("log", rig.context());
  ASSERT_TRUE(handle);
  auto other = rig.open();  // another connection to the same file, as another process has
  auto foreign = answer("from elsewhere");
  ASSERT_TRUE(other->append(foreign));
  rig.bus->publish_external(std::make_shared<const events::Event>(foreign));
  const auto log = rig.dir.path() / "answers.log";
  ASSERT_TRUE(rig.wait_count(2));  // the event and the output's report of it
  ASSERT_TRUE(rig.bus->publish(events::Event::create("s", events::WorkflowStarted{}, "e")));
  ASSERT_TRUE(rig.wait_count(4));
  handle->cancel();
  handle->task.join();
  EXPECT_EQ(file_text(log), "response_ready\nworkflow_started\n");
  EXPECT_EQ(rig.all().size(), 4u);
}

// Another process's output of the same name that delivered an event before this one read it:
// its report, in the same page as the event, keeps this output from delivering it again.
TEST(OutputFeedTest, AReportInTheSamePageKeepsItsEventFromBeingDeliveredAgain) {
  Rig rig;
  auto output = answers_log();
  auto handle = output->start("log", rig.context());
  ASSERT_TRUE(handle);
  const auto log = rig.dir.path() / "answers.log";
  ASSERT_TRUE(rig.bus->publish(answer("first")));
  ASSERT_TRUE(test::eventually([&] { return file_text(log) == "first\n"; }));
  auto other = rig.open();  // another process's connection, its writes unseen until a wake-up
  auto delivered = answer("delivered elsewhere");
  ASSERT_TRUE(other->append(delivered));
  auto report = test::delivery_report("run", "log", "file_append", delivered.id);
  ASSERT_TRUE(other->append(report));
  ASSERT_TRUE(rig.bus->publish(answer("last")));
  handle->cancel();
  handle->task.join();
  EXPECT_EQ(file_text(log), "first\nlast\n");
}

// Outside the service (`velk run`, the Python API) an output delivers what its own process
// published, not what another process stored meanwhile, which that process's outputs deliver.
TEST(OutputFeedTest, OutsideTheServiceOnlyWhatThisProcessPublishedIsDelivered) {
  Rig rig;
  auto output = answers_log();
  auto handle = output->start("log", rig.context());
  ASSERT_TRUE(handle);
  auto other = rig.open();
  auto foreign = answer("another run's");
  ASSERT_TRUE(other->append(foreign));
  ASSERT_TRUE(rig.bus->publish(answer("ours")));
  auto later = answer("another's, later");
  ASSERT_TRUE(other->append(later));
  ASSERT_TRUE(rig.bus->publish(answer("ours too")));
  handle->cancel();
  handle->task.join();
  EXPECT_EQ(file_text(rig.dir.path() / "answers.log"), "ours\nours too\n");
  for (const auto& e : rig.all()) EXPECT_NE(e.causation_id, foreign.id);
}

// The reports an output notes are held only until its position passes them, so a service that
// runs for long holds none of the reports of what it has long delivered.
TEST(OutputFeedTest, AReportIsForgottenOnceThePositionPassesIt) {
  Rig rig;
  auto context = rig.context();
  context.keep_output_cursor = true;
  auto feed = OutputFeed::open(context, KindSelection::from_on({"ResponseReady"}), "log");
  ASSERT_TRUE(feed);
  for (int i = 0; i < 3; ++i) {
    auto event = answer(std::to_string(i));
    auto report = test::delivery_report("run", "log", "file_append", event.id);
    ASSERT_TRUE(rig.bus->publish(std::move(event)));
    ASSERT_TRUE(rig.bus->publish(std::move(report)));
  }
  auto page = (*feed)->next_page();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 6u);
  EXPECT_EQ((*feed)->reports_held(), 3u);
  for (auto& [global_id, event] : page->rows) {
    EXPECT_EQ((*feed)->turn(event, false), OutputFeed::Turn::pass);
    (*feed)->done(global_id, event, false);
  }
  ASSERT_TRUE((*feed)->next_page());
  EXPECT_EQ((*feed)->reports_held(), 0u);
}

// The stop finishes what a quick output still has to write: the lines stored before it.
TEST(OutputFeedTest, AQuickOutputWritesAtTheStopWhatWasStoredBeforeIt) {
  Rig rig;
  auto output = answers_log();
  auto handle = output->start("log", rig.context());
  ASSERT_TRUE(handle);
  std::string expected;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(rig.bus->publish(answer(std::to_string(i))));
    expected += std::to_string(i) + "\n";
  }
  handle->cancel();
  handle->task.join();
  EXPECT_EQ(file_text(rig.dir.path() / "answers.log"), expected);
}

// An output that names the reports in `on` handles other outputs' reports and never its own.
TEST(OutputFeedTest, AnOutputSelectingReportsHandlesOthersButNotItsOwn) {
  Rig rig;
  auto watcher =
      answers_log("[ResponseReady, OutboundDispatched]", "{{ event.kind }} {{ event.source }}");
  auto other = FileAppendFactory().build(
      "other", yaml("type: file_append\npath: other.log\non: [ResponseReady]\ntemplate: x"));
  ASSERT_TRUE(other);
  {
    auto a = watcher->start("log", rig.context());
    auto b = (*other)->start("other", rig.context());
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(rig.bus->publish(answer("one")));
    // The answer, a report by each output of it, and the watcher's report of the other's.
    ASSERT_TRUE(rig.wait_count(4));
  }  // the stop finishes whatever either still had to handle
  EXPECT_EQ(file_text(rig.dir.path() / "answers.log"),
            "response_ready engine\noutbound_dispatched other\n");
  EXPECT_EQ(rig.all().size(), 4u);
}

// A kept position is used only in a store that holds its event at its global id; otherwise
// the output starts at the end and says how many stored events it starts past.
TEST(OutputFeedTest, APositionIsUsedOnlyInTheStoreItWasKeptIn) {
  Rig rig;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.bus->publish(answer(std::to_string(i))));
  // Another file: the same number of rows and one more, each a different event.
  store_test::ScratchDir elsewhere;
  auto other_store = events::open_store(events::SqliteBackend{elsewhere.file("events.db")});
  ASSERT_TRUE(other_store);
  auto other_bus = std::make_shared<events::EventBus>(*other_store);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(other_bus->publish(answer(std::to_string(i))));
  auto id_at = [&](std::uint64_t global_id) {
    return rig.store->read_all_with_ids(global_id - 1, 1)->front().second.id.to_string();
  };
  const std::string skipped = ": it starts at the end of this store, past the ";
  struct Case {
    std::string name;
    std::optional<std::string> kept;  // the row's text before the start; none: no row
    bool other;                       // started on the other store
    std::uint64_t position;
    std::string warning;  // empty: none
    std::string kept_after;
  };
  const std::vector<Case> cases = {
      {"here", "2 " + id_at(2), false, 2, "", "2 " + id_at(2)},
      {"gone", std::nullopt, false, 3,
       "warning: output 'gone' has no kept position" + skipped +
           "3 events stored before it, and does not deliver them\n",
       "3 " + id_at(3)},
      {"moved", "2 " + id_at(2), true, 4,
       "warning: output 'moved' kept its position in another store" + skipped +
           "4 events stored before it, and does not deliver them\n",
       ""},
      {"old", "2", false, 2, "", "2 " + id_at(2)},
      {"old-past", "9", false, 3,
       "warning: output 'old-past' kept its position in another store" + skipped +
           "3 events stored before it, and does not deliver them\n",
       "3 " + id_at(3)},
      {"empty", "0", false, 0, "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kept) {
      ASSERT_TRUE(rig.cursors->save(OutputFeed::cursor_key(c.name), *c.kept));
    }
    auto context = rig.context();
    context.keep_output_cursor = true;
    if (c.other) context.bus = other_bus;
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    auto feed = OutputFeed::open(context, KindSelection{}, c.name, err);
    std::rewind(err);
    std::string warned(4096, '\0');
    warned.resize(std::fread(warned.data(), 1, warned.size(), err));
    std::fclose(err);
    ASSERT_TRUE(feed) << feed.error().to_string();
    EXPECT_EQ((*feed)->position(), c.position);
    EXPECT_EQ(warned, c.warning);
    if (!c.kept_after.empty()) {
      EXPECT_EQ(rig.cursors->load(OutputFeed::cursor_key(c.name)).value(), c.kept_after);
    }
  }
}

// A row that cannot be read is stepped over, and the position saved after it is the next
// readable event's, which a later start can still check against the store.
TEST(OutputFeedTest, AnUnreadableRowIsSteppedOverAndThePositionStaysCheckable) {
  Rig rig;
  auto context = rig.context();
  context.keep_output_cursor = true;
  auto output = answers_log();
  ASSERT_TRUE(output->start("log", context));  // keeps its place in the empty store
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(rig.bus->publish(answer(text)));
  auto raw = util::sqlite::Database::open_read_write(rig.dir.file("events.db").string());
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->exec("UPDATE events SET data = '{' WHERE id = 2"));
  const auto log = rig.dir.path() / "answers.log";
  {
    auto handle = output->start("log", context);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(test::eventually([&] { return file_text(log) == "one\nthree\n"; }));
  }
  // Past its own reports of the two lines, the last rows when it stopped.
  auto last = rig.store->read_all_with_ids(4, 1);
  ASSERT_TRUE(last && last->size() == 1);
  EXPECT_EQ(rig.cursors->load(OutputFeed::cursor_key("log")).value(),
            "5 " + last->front().second.id.to_string());
}

TEST(FailureWarningsTest, TheFirstFailureAndEachNewReasonOnce) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  {
    FailureWarnings warnings("log", err);
    const auto event = answer("x");
    for (const char* reason :
         {"open x: denied", "open x: denied", "HTTP 404 Not Found", "open x: denied", "bad\x1b[2J"})
      warnings.note(event, reason);
  }
  std::rewind(err);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), err));
  std::fclose(err);
  EXPECT_EQ(text,
            "warning: output 'log' could not deliver a response_ready event: open x: denied\n"
            "warning: output 'log' could not deliver a response_ready event: HTTP 404 Not Found\n"
            "warning: output 'log' could not deliver a response_ready event: bad\\x1b[2J\n");
}

}  // namespace
}  // namespace velk::connectors
