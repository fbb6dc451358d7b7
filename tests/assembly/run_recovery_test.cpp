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
enum class Step { Request, RequestAgain, Message, RunStarted, Completed, Anonymous, OtherRun };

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
       .steps = {Step::Request, Step::OtherRun},
       .with_id = false,
       .verdict = Verdict::CutOff},
      {.name = "no id, done",
       .steps = {Step::Request, Step::OtherRun, Step::Anonymous},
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
    for (Step step : c.steps) {
      events::Event event = [&] {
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
            return on(c.name, events::WorkflowStarted{.user_message = "x", .node_count = 1},
                      "engine", id);
          case Step::Completed:
            return on(c.name, events::PipelineCompleted{.pipeline = c.pipeline, .success = true},
                      "velk-serve", id);
          case Step::Anonymous:
            return on(c.name, events::PipelineCompleted{.pipeline = c.pipeline, .success = true},
                      "velk-serve", util::Uuid::new_v4());
          case Step::OtherRun:
            break;
        }
        return on(c.name, events::WorkflowStarted{.user_message = "x", .node_count = 1}, "engine",
                  util::Uuid::new_v4());
      }();
      ASSERT_TRUE(store.append(event));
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
  // Every id on record stays taken: the 6 requests with an id (the one asked twice counts once)
  // and the completion that names no request.
  EXPECT_EQ(found->recorded.size(), 7u);
}

}  // namespace
}  // namespace velk::assembly
