// What a starting service finds open in a real store: each case is a stream as an earlier server
// or another command left it, and the verdict the service gives its request.

#include "assembly/run_recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/store/sqlite_store.hpp"
#include "mcp/mcp_support.hpp"

namespace velk::assembly {
namespace {

enum class Verdict { Run, CutOff, Closed };

// One stream of the store, built from these steps in order.
// Legacy* are what a server wrote for a request without an id before such a request was known
// by its own id: its run and completion carried an id drawn for it. Keyed* carry the request's
// own id.
enum class Step {
  Request,
  RequestAgain,
  Message,
  RunStarted,
  Completed,
  LegacyCompleted,
  LegacyRun,
  KeyedRun,
  KeyedCompleted
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::string pipeline = "served";
  std::string source = "hook";
  bool with_id = true;
  Verdict verdict;
};

events::Event on(const std::string& stream, events::EventKind kind, std::string source,
                 std::optional<util::Uuid> id) {
  events::Event event = events::Event::create(stream, std::move(kind), std::move(source));
  event.correlation_id = id;
  return event;
}

TEST(RunRecoveryTest, EachLeftOverRequestIsRunClosedOrLeftAlone) {
  const std::vector<Case> cases = {
      {.name = "queued", .steps = {Step::Message, Step::Request}, .verdict = Verdict::Run},
      {.name = "running",
       .steps = {Step::Message, Step::Request, Step::RunStarted},
       .verdict = Verdict::CutOff},
      {.name = "done",
       .steps = {Step::Request, Step::RunStarted, Step::Completed},
       .verdict = Verdict::Closed},
      {.name = "asked twice",
       .steps = {Step::Request, Step::RequestAgain},
       .verdict = Verdict::Run},
      {.name = "standalone",
       .steps = {Step::Request, Step::RunStarted},
       .source = "engine",
       .verdict = Verdict::Closed},
      {.name = "another pipeline",
       .steps = {Step::Request},
       .pipeline = "other",
       .verdict = Verdict::Closed},
      {.name = "no id, queued",
       .steps = {Step::Request},
       .with_id = false,
       .verdict = Verdict::Run},
      {.name = "no id, running",
       .steps = {Step::Request, Step::KeyedRun},
       .with_id = false,
       .verdict = Verdict::CutOff},
      {.name = "no id, done",
       .steps = {Step::Request, Step::KeyedRun, Step::KeyedCompleted},
       .with_id = false,
       .verdict = Verdict::Closed},
      {.name = "no id, legacy running",
       .steps = {Step::Request, Step::LegacyRun},
       .with_id = false,
       .verdict = Verdict::CutOff},
      {.name = "no id, legacy done",
       .steps = {Step::Request, Step::LegacyRun, Step::LegacyCompleted},
       .with_id = false,
       .verdict = Verdict::Closed},
  };
  velk::testing::TempDir dir;
  auto opened = events::SqliteEventStore::open(dir.path() / "events.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  events::EventStore& store = **opened;
  for (const Case& c : cases) {
    const std::optional<util::Uuid> id =
        c.with_id ? std::optional(util::Uuid::new_v4()) : std::nullopt;
    const events::PipelineRequested request{.pipeline = c.pipeline, .inputs = {{"m", "x"}}};
    const util::Uuid legacy = util::Uuid::new_v4();
    std::optional<events::Event> first;
    for (Step step : c.steps) {
      // Asked again: the same event seen a second time (the watcher after the bus) for a request
      // without an id, the same id again for one with an id.
      if (step == Step::RequestAgain && !id) continue;
      const std::optional<util::Uuid> key = first ? std::optional(first->id) : std::nullopt;
      events::Event event = [&] {
        const events::WorkflowStarted started{.user_message = "x", .node_count = 1};
        const events::PipelineCompleted done{.pipeline = c.pipeline, .success = true};
        switch (step) {
          case Step::Request:
          case Step::RequestAgain:
            return on(c.name, request, c.source, id);
          case Step::Message:
            return on(c.name,
                      events::UserMessageReceived{.content = llm::Message::user("x"),
                                                  .connector = "hook"},
                      "hook", id);
          case Step::RunStarted:
            return on(c.name, started, "engine", id);
          case Step::Completed:
            return on(c.name, done, "velk-serve", id);
          case Step::LegacyCompleted:
            return on(c.name, done, "velk-serve", legacy);
          case Step::LegacyRun:
            return on(c.name, started, "engine", legacy);
          case Step::KeyedRun:
            return on(c.name, started, "engine", key);
          case Step::KeyedCompleted:
            break;
        }
        return on(c.name, done, "velk-serve", key);
      }();
      ASSERT_TRUE(store.append(event));
      if (step == Step::Request) first = event;
    }
  }

  auto found = find_open_runs(store, std::string("served"));
  ASSERT_TRUE(found) << found.error();
  auto streams = [](const std::vector<RouterRequest>& requests) {
    std::vector<std::string> names;
    for (const auto& r : requests) names.push_back(r.stream_id);
    return names;
  };
  std::vector<std::string> to_run, cut_off;
  for (const Case& c : cases) {
    if (c.verdict == Verdict::Run) to_run.push_back(c.name);
    if (c.verdict == Verdict::CutOff) cut_off.push_back(c.name);
  }
  EXPECT_EQ(streams(found->to_run), to_run);
  EXPECT_EQ(streams(found->cut_off), cut_off);
  for (const auto& r : found->to_run) {
    EXPECT_EQ(r.pipeline, "served");
    EXPECT_EQ(r.inputs, (std::map<std::string, std::string>{{"m", "x"}}));
  }
}

// Two requests without an id on one stream, the first under way and the second waiting: the
// first's run is no trace of the second.
TEST(RunRecoveryTest, RequestsWithoutAnIdOnOneStreamAreToldApart) {
  velk::testing::TempDir dir;
  auto opened = events::SqliteEventStore::open(dir.path() / "events.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  events::EventStore& store = **opened;
  const events::PipelineRequested request{.pipeline = "served", .inputs = {{"m", "x"}}};
  events::Event running = on("shared", request, "hook", std::nullopt);
  events::Event waiting = on("shared", request, "hook", std::nullopt);
  ASSERT_TRUE(store.append(running));
  ASSERT_TRUE(store.append(waiting));
  events::Event step = on("shared", events::WorkflowStarted{.user_message = "x", .node_count = 1},
                          "engine", running.id);
  ASSERT_TRUE(store.append(step));
  auto found = find_open_runs(store, std::string("served"));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->cut_off.size(), 1u);
  EXPECT_EQ(found->cut_off[0].correlation_id, running.id);
  ASSERT_EQ(found->to_run.size(), 1u);
  EXPECT_EQ(found->to_run[0].correlation_id, waiting.id);
}

}  // namespace
}  // namespace velk::assembly
