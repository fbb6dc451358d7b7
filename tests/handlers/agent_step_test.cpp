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
// announced or sent that the stop would only cancel, and the tool's result is recorded alone.
TEST(AgentStep, AStopEndsTheStepBeforeItsNextModelCall) {
  FakeModelServer server;
  server.script(call("c1", "read_file", {{"path", "x"}}));
  server.script(say("never asked"));
  TestRuntime t(server.url());
  std::stop_source stop;
  t.flaky->after_append = [&](const events::Event& event) {
    if (event.kind_tag() == "tool_call_requested") stop.request_stop();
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

namespace velk::handlers {
namespace {

// A turn is two commits: the last result with the next call's announcement, before the model is
// asked; the reply with the first tool call's announcement (call, intention, verdict), before
// the tool runs; a second call of the reply goes on record with the first one's result, before
// it runs. The store refuses the n-th commit: what is on record ends at a commit point, nothing
// of the refused commit is there, and nothing it announces is done.
TEST(AgentStep, EachTurnIsRecordedInTwoCommitsAndARefusedOneLeavesNoneOfIt) {
  struct Case {
    int refused;  // commits that go through before the refused one
    std::string error;
    std::size_t model_calls;
    Kinds step_kinds;
  };
  const Kinds turn = {"llm_call_started", "llm_call_completed", "tool_call_requested",
                      "tool_call_completed", "tool_call_requested"};
  const std::string injected = ": connection error: injected";
  const std::vector<Case> cases = {
      {1, "[s] failed to record LlmCallStarted" + injected, 0, {}},
      {2, "[s] failed to record LlmCallCompleted" + injected, 1, {"llm_call_started"}},
      {3,
       "[s] failed to record ToolCallCompleted" + injected,
       1,
       {"llm_call_started", "llm_call_completed", "tool_call_requested"}},
      {4, "[s] failed to record LlmCallStarted" + injected, 1, turn},
      {5, "[s] failed to record LlmCallCompleted" + injected, 2,
       [&] {
         Kinds kinds = turn;
         kinds.insert(kinds.end(), {"tool_call_completed", "llm_call_started"});
         return kinds;
       }()},
  };
  const nlohmann::json two_calls = {
      {"openai",
       {{"content", nullptr},
        {"tool_calls",
         {{{"id", "c1"}, {"name", "read_file"}, {"arguments", R"({"path":"a"})"}},
          {{"id", "c2"}, {"name", "read_file"}, {"arguments", R"({"path":"b"})"}}}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    FakeModelServer server;
    server.script(two_calls);
    server.script(say("done"));
    TestRuntime t(server.url());
    t.flaky->appends_before_one_failure = c.refused;  // the first is the step's start
    auto result =
        run_agent_step(context_for(t, {.name = "reader", .tools = {"read_file"}}, "read"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(server.requests().size(), c.model_calls);
    EXPECT_EQ(t.kinds(kStep), c.step_kinds);
    // Each announced call has its intention and verdict beside it on the run stream.
    const auto requested =
        std::count(c.step_kinds.begin(), c.step_kinds.end(), std::string("tool_call_requested"));
    const auto run = t.kinds(kRun);
    EXPECT_EQ(std::count(run.begin(), run.end(), std::string("intention_evaluated")), requested);
  }
}

}  // namespace
}  // namespace velk::handlers

namespace velk::handlers {
namespace {

// A result lands elsewhere on the step stream than the step expected when another run sharing
// the stream appends first: the conversation sent to the model holds each result once, in order,
// as a rebuild from the store would.
TEST(AgentStep, AResultThatLandsAfterAnotherRunsEventKeepsTheConversationWhole) {
  FakeModelServer server;
  server.script(call("c1", "read_file", {{"path", "a"}}));
  server.script(call("c2", "read_file", {{"path", "b"}}));
  server.script(say("done"));
  TestRuntime t(server.url());
  bool appended = false;
  t.flaky->after_append = [&](const events::Event& event) {
    if (appended || event.kind_tag() != "tool_call_requested") return;
    appended = true;
    // Another run on the same step stream, appended while the first tool runs.
    auto other = events::Event::create(kStep, events::LlmCallStarted{}, "engine")
                     .with_correlation(util::Uuid::new_v4());
    (void)t.real->append(other);
  };
  auto result = run_agent_step(context_for(t, {.name = "reader", .tools = {"read_file"}}, "read"));
  t.flaky->after_append = nullptr;
  ASSERT_TRUE(result) << result.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3U);
  const auto last = nlohmann::json::parse(requests[2].body);
  std::vector<std::string> tool_turns;
  for (const auto& message : last["messages"])
    if (message["role"] == "tool") tool_turns.push_back(message["tool_call_id"]);
  EXPECT_EQ(tool_turns, (std::vector<std::string>{"c1", "c2"}));
  // The stored text of each reply and result holds the sequence the event had when it was
  // handed to the store (0: built new), not where the step expected it to land; the row's column
  // holds where it landed.
  store_test::RawDb raw(t.dir.file("events.db"));
  const auto stored = raw.rows(
      "SELECT kind_tag, json_extract(data, '$.sequence') FROM events WHERE kind_tag IN "
      "('llm_call_completed', 'tool_call_completed') ORDER BY id");
  ASSERT_EQ(stored.size(), 5U);  // three replies, two results
  for (const auto& row : stored) EXPECT_EQ(row[1], "0") << row[0];
}

}  // namespace
}  // namespace velk::handlers
