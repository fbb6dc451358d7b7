// The event router over a real runtime with a scripted model: one PipelineCompleted from
// "velk-serve" per request, on the request's stream and under its correlation id.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "events/event_kind.hpp"
#include "mcp/child_processes.hpp"
#include "runtime/builder_project.hpp"
#include "runtime/event_router.hpp"
#include "runtime/runtime_test_support.hpp"

namespace velk::runtime {
namespace {

using test::Project;

// Runtime built from an in-memory project with one agent `a` and one pipeline `one`, whose single
// step fills `inputs.x` into its task; the model is a scripted provider whose replies tests push
// in advance.
struct Served {
  Served()
      : project(
            {{"project.yml", "name: p\n"},
             {"agents/a.yml", "name: a\nmodel: m\nsystem_prompt: s\ntools: []\n"},
             {"pipelines/one.yml",
              "name: one\nsteps:\n  - id: only\n    agent: a\n    task: \"do ${inputs.x}\"\n"}}) {
    RuntimeBuilder builder = project.builder();
    builder.provider = provider;
    auto built = RuntimeBuilder::build(std::move(builder));
    // A failed build is recorded and leaves `runtime` null, so every test asserts `runtime` before
    // using it.
    if (!built) ADD_FAILURE() << built.error();
    runtime = built ? *built : nullptr;
  }

  // The events of `stream` carrying `correlation`.
  std::vector<events::Event> correlated(const std::string& stream, const util::Uuid& correlation) {
    std::vector<events::Event> out;
    // Reads the whole stream from offset 0; if the store read fails, the result is empty.
    auto events = runtime->store->read_stream(stream, 0);
    if (!events) return out;
    for (auto& event : *events)
      if (event.correlation_id == correlation) out.push_back(std::move(event));
    return out;
  }

  // Collects every PipelineCompleted on `stream` and checks that each came from "velk-serve".
  std::vector<events::PipelineCompleted> completions(const std::string& stream) {
    std::vector<events::PipelineCompleted> out;
    auto events = runtime->store->read_stream(stream, 0);
    if (!events) return out;
    for (auto& event : *events)
      if (const auto* done = event.kind.get_if<events::PipelineCompleted>()) {
        EXPECT_EQ(event.source, "velk-serve");
        out.push_back(*done);
      }
    return out;
  }

  std::shared_ptr<test::ScriptedProvider> provider = std::make_shared<test::ScriptedProvider>();
  Project project;
  std::shared_ptr<Runtime> runtime;
};

bool wait_idle(const EventRouter& router) {
  // True once no dispatched run is still in flight; false if that takes longer than 60 s.
  return velk::testing::eventually([&] { return router.running() == 0; }, std::chrono::seconds(60));
}

TEST(EventRouter, EachRequestEndsWithOneCompletion) {
  Served served;
  ASSERT_TRUE(served.runtime);
  // Two replies for two runs; which run takes which is not fixed, so outputs are checked only for
  // the "answer " prefix.
  served.provider->push_text("answer one");
  served.provider->push_text("answer two");
  const util::Uuid first = util::Uuid::new_v4();
  const util::Uuid second = util::Uuid::new_v4();
  {
    EventRouter router(served.runtime);
    router.dispatch({"one", "inbox-1", {{"x", "1"}}, first});
    router.dispatch({"one", "inbox-2", {{"x", "2"}}, second});
    // Names a pipeline the project lacks, so this request must fail without starting a run.
    router.dispatch({"absent", "inbox-3", {}, util::Uuid::new_v4()});
    ASSERT_TRUE(wait_idle(router));
  }
  for (const auto& [stream, correlation] :
       {std::pair{"inbox-1", first}, std::pair{"inbox-2", second}}) {
    const auto completions = served.completions(stream);
    ASSERT_EQ(completions.size(), 1u) << stream;
    EXPECT_TRUE(completions[0].success);
    EXPECT_EQ(completions[0].pipeline, "one");
    EXPECT_FALSE(completions[0].error);
    ASSERT_TRUE(completions[0].final_output);
    EXPECT_EQ(completions[0].final_output->rfind("answer ", 0), 0u);
    const auto events = served.correlated(stream, correlation);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().kind.is<events::PipelineCompleted>());
    // The router writes no PipelineRequested of its own to the request's stream.
    for (const auto& event : events) EXPECT_FALSE(event.kind.is<events::PipelineRequested>());
  }
  // A missing pipeline still yields one completion: failed, no output, and an error naming the
  // pipeline.
  EXPECT_EQ(served.completions("inbox-3"),
            (std::vector<events::PipelineCompleted>{
                {"absent", false, std::nullopt, "pipeline 'absent' not found"}}));
  auto absent = served.runtime->store->read_stream("inbox-3", 0);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->size(), 1u);  // no run events
}

TEST(EventRouter, AFailedRunReportsFailure) {
  Served served;
  ASSERT_TRUE(served.runtime);
  // No scripted reply: the model call fails.
  EventRouter router(served.runtime);
  // No reply was pushed, so the model call fails and the run must still end with one failed
  // completion.
  router.dispatch({"one", "inbox", {}, util::Uuid::new_v4()});
  ASSERT_TRUE(wait_idle(router));
  const auto completions = served.completions("inbox");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_FALSE(completions[0].success);
}

TEST(EventRouter, AcceptsOnlyRequestsForTheTarget) {
  auto request = events::Event::create("s", events::PipelineRequested{"one", {{"k", "v"}}}, "cron");
  // With no target, any PipelineRequested is accepted and keeps its stream and inputs.
  auto accepted = accept_pipeline_request(request, std::nullopt);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->stream_id, "s");
  EXPECT_EQ(accepted->inputs, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_NE(accepted->correlation_id, accept_pipeline_request(request, "one")->correlation_id)
      << "a request without a correlation id gets a fresh one each time";
  // The target is compared case-sensitively, so "One" does not match "one".
  EXPECT_FALSE(accept_pipeline_request(request, "One"));
  const util::Uuid id = util::Uuid::new_v4();
  request.correlation_id = id;
  EXPECT_EQ(accept_pipeline_request(request, "one")->correlation_id, id);
  // Events of other kinds are never accepted, even with no target.
  EXPECT_FALSE(accept_pipeline_request(
      events::Event::create("s", events::PipelineCompleted{"one", true, {}, {}}, "x"),
      std::nullopt));
}

}  // namespace
}  // namespace velk::runtime
