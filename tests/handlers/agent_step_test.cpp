#include "handlers/agent_step.hpp"

#include <gtest/gtest.h>

#include "handlers/handlers_test_support.hpp"

namespace velk::handlers {
namespace {

using handlers_test::call;
using handlers_test::say;
using handlers_test::TestRuntime;
using testing::FakeModelServer;
using Kinds = std::vector<std::string>;

const std::string kRun = "pipeline-step-test";
const std::string kStep = "pipeline-step-test:step:s";

// The step as a run would start it on the test runtime, its tools working in the scratch
// directory.
StepContext context_for(TestRuntime& t, config::AgentConfig agent, std::string task) {
  t.runtime.project_root = t.dir.path();
  return StepContext{.runtime = t.runtime,
                     .step_id = "s",
                     .agent = std::move(agent),
                     .task = std::move(task),
                     .run_stream_id = kRun,
                     .correlation_id = util::Uuid::new_v4(),
                     .memory = tools::MemoryStore::create(t.runtime.bus),
                     .provider = t.runtime.provider};
}

TEST(AgentStep, ZeroIterationsNeverCallsTheModel) {
  FakeModelServer server;
  TestRuntime t(server.url());
  config::AgentConfig agent{.name = "idle", .max_iterations = 0};
  auto result = run_agent_step(context_for(t, agent, "nothing"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (StepResult{"s", "idle", "[max iterations (0) reached without final answer]",
                                 0, false}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(t.kinds(kRun), (Kinds{"workflow_node_started"}));
  EXPECT_TRUE(t.kinds(kStep).empty());
}

TEST(AgentStep, PromptsDescriptionAndAnAnswerWithoutText) {
  FakeModelServer server;
  server.script({{"openai", {{"content", nullptr}}}});
  server.script(say("fine"));
  TestRuntime t(server.url());

  // No prompt of its own, a task whose 80th byte falls inside a character.
  const std::string task = std::string(79, 't') + "\xC3\xA9" + " and more";
  auto result = run_agent_step(context_for(t, {.name = "plain"}, task));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (StepResult{"s", "plain", "", 1, true}));
  const auto run = t.stream(kRun);
  EXPECT_EQ(run[0].kind.get_if<events::WorkflowNodeStarted>()->description,
            "agent=plain, task=\"" + std::string(79, 't') + "\"");
  const auto completed = t.stream(kStep).back();
  EXPECT_EQ(completed.kind.get_if<events::LlmCallCompleted>()->content_preview, std::nullopt);
  auto body = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(body["messages"][0]["content"], "You are the 'plain' agent.");
  EXPECT_EQ(body["messages"][1]["content"], task);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.7);
  EXPECT_EQ(body["max_tokens"], 4096);

  // An empty prompt stays empty.
  auto second = run_agent_step(context_for(t, {.name = "quiet", .system_prompt = ""}, "go"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(nlohmann::json::parse(server.requests()[1].body)["messages"][0]["content"], "");
}

TEST(AgentStep, UnrecordedReplyFailsTheStep) {
  FakeModelServer server;
  server.script(call("c1", "read_file", {{"path", "x"}}));
  TestRuntime t(server.url());
  t.flaky->after_append = [&](const events::Event& event) {
    if (event.kind_tag() == "llm_call_started") t.flaky->fail_appends = true;
  };
  auto result = run_agent_step(context_for(t, {.name = "reader", .tools = {"read_file"}}, "read"));
  t.flaky->after_append = nullptr;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "[s] failed to record LlmCallCompleted: connection error: injected");
  EXPECT_EQ(server.requests().size(), 1U);
}

// A stop that comes while a tool runs ends the step before the next turn: no model call is
// announced or sent that the stop would only cancel.
TEST(AgentStep, AStopEndsTheStepBeforeItsNextModelCall) {
  FakeModelServer server;
  server.script(call("c1", "read_file", {{"path", "x"}}));
  server.script(say("never asked"));
  TestRuntime t(server.url());
  std::stop_source stop;
  t.flaky->after_append = [&](const events::Event& event) {
    if (event.kind_tag() == "tool_call_completed") stop.request_stop();
  };
  auto result = run_agent_step(context_for(t, {.name = "reader", .tools = {"read_file"}}, "read"),
                               stop.get_token());
  t.flaky->after_append = nullptr;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "[s] interrupted");
  EXPECT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(t.kinds(kStep), (Kinds{"llm_call_started", "llm_call_completed", "tool_call_requested",
                                   "tool_call_completed"}));
}

}  // namespace
}  // namespace velk::handlers
