#include "handlers/run_pipeline.hpp"

#include <gtest/gtest.h>

#include "handlers/handlers_test_support.hpp"

namespace velk::handlers {
namespace {

using handlers_test::say;
using handlers_test::TestRuntime;
using testing::FakeModelServer;

using Kinds = std::vector<std::string>;

TEST(RunPipeline, OneStepRunRecordsItsWholeLife) {
  FakeModelServer server;
  server.script(say("Hello, Ada"));
  TestRuntime t(server.url());
  CollectingProgressSink progress;

  auto result =
      run_pipeline(t.runtime, RunPipelineRequest::create("solo", {{"name", "Ada"}}), progress);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->pipeline_name, "solo");
  EXPECT_EQ(result->final_output, "Hello, Ada");
  ASSERT_EQ(result->step_results.size(), 1U);
  EXPECT_EQ(result->step_results.at("only"), (StepResult{"only", "writer", "Hello, Ada", 1, true}));
  EXPECT_EQ(progress.text(),
            "  Execution plan: 1 steps, 1 levels\n\n"
            "  Level 1: only\n"
            "    [only] done (1 iterations)\n\n");

  const auto stream = t.run_stream();
  EXPECT_EQ(t.kinds(stream), (Kinds{"pipeline_requested", "workflow_started",
                                    "workflow_node_started", "workflow_node_completed",
                                    "workflow_completed", "response_ready", "pipeline_completed"}));
  EXPECT_EQ(t.kinds(stream + ":step:only"), (Kinds{"llm_call_started", "llm_call_completed"}));
  for (const auto& event : t.stream(stream)) EXPECT_EQ(event.source, "engine");
  const auto run = t.stream(stream);
  EXPECT_EQ(run[2].kind.get_if<events::WorkflowNodeStarted>()->description,
            "agent=writer, task=\"Say hello to Ada\"");

  // The model saw the system prompt and the filled task, and no tools.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][0]["content"], "You write short answers.");
  EXPECT_EQ(body["messages"][1]["content"], "Say hello to Ada");
}

}  // namespace
}  // namespace velk::handlers
