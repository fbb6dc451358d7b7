/*
 * Tests run_pipeline end to end against a scripted fake model server and a test runtime whose
 * event store can be told to refuse one append. Each test scripts model replies, runs a named
 * pipeline with inputs, and then checks several things: the returned result, the progress sink's
 * text, the event kinds on the run stream and on each step's ":step:<name>" stream, and the
 * requests the model received. Together they fix the ordering rules. Each announcement is recorded
 * before its action. A refused append or a failing step ends the run with that error while still
 * closing what was recorded. A stop token ends the run as interrupted.
 */
#include "handlers/run_pipeline.hpp"

#include <gtest/gtest.h>

#include "handlers/handlers_test_support.hpp"

namespace velk::handlers {
namespace {

using handlers_test::call;
using handlers_test::say;
using handlers_test::TestRuntime;
using testing::FakeModelServer;

using Kinds = std::vector<std::string>;

// A one-step pipeline "solo" with input name=Ada; the single scripted reply becomes both the
// step's output and the run's final output.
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
  // StepResult as compared here: step name, agent, output, iteration count 1 (one reply ended the
  // step), success.
  EXPECT_EQ(result->step_results.at("only"), (StepResult{"only", "writer", "Hello, Ada", 1, true}));
  EXPECT_EQ(progress.text(),
            "  Execution plan: 1 steps, 1 levels\n\n"
            "  Level 1: only\n"
            "    [only] done (1 iterations)\n\n");

  // run_stream() is looked up after the run; each step's own events live on a stream named by
  // appending ":step:<step>".
  const auto stream = t.run_stream();
  // The pipeline's request and completion bracket the workflow events, and response_ready comes
  // only after the workflow completes.
  EXPECT_EQ(t.kinds(stream), (Kinds{"pipeline_requested", "workflow_started",
                                    "workflow_node_started", "workflow_node_completed",
                                    "workflow_completed", "response_ready", "pipeline_completed"}));
  EXPECT_EQ(t.kinds(stream + ":step:only"), (Kinds{"llm_call_started", "llm_call_completed"}));
  // Every event on the run stream is tagged with source "engine".
  for (const auto& event : t.stream(stream)) EXPECT_EQ(event.source, "engine");
  const auto run = t.stream(stream);
  // Index 2 is workflow_node_started in the order checked above; its description joins the agent
  // with the task after the input is filled in.
  EXPECT_EQ(run[2].kind.get_if<events::WorkflowNodeStarted>()->description,
            "agent=writer, task=\"Say hello to Ada\"");

  // The model saw the system prompt and the filled task, and no tools.
  const auto requests = server.requests();
  // One reply ended the step, so exactly one model request was made.
  ASSERT_EQ(requests.size(), 1U);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][0]["content"], "You write short answers.");
  EXPECT_EQ(body["messages"][1]["content"], "Say hello to Ada");
}

// Step a's output is 2500 characters. In b's task it is cut to 2000 characters where the template
// refers to it, but it appears whole in the context block after the "---" separator. An input the
// request does not supply stays as literal ${inputs.missing}.
TEST(RunPipeline, LaterStepsGetEarlierOutputsCutInTheTaskAndWholeInTheContext) {
  FakeModelServer server;
  const std::string long_output(2500, 'x');
  server.script({say(long_output), say("second")});
  TestRuntime t(server.url());
  CollectingProgressSink progress;

  auto result =
      run_pipeline(t.runtime, RunPipelineRequest::create("chain", {{"topic", "owls"}}), progress);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(progress.text(),
            "  Execution plan: 2 steps, 2 levels\n\n"
            "  Level 1: a\n    [a] done (1 iterations)\n\n"
            "  Level 2: b\n    [b] done (1 iterations)\n\n");
  EXPECT_EQ(result->final_output, "second");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["messages"][1]["content"], "Start with owls");
  // Expected task for b: the filled template with 2000 x's and the untouched placeholder, then the
  // context header and a's full output followed by two newlines.
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["messages"][1]["content"],
            "Continue from " + std::string(2000, 'x') + " and ${inputs.missing}" +
                "\n\n---\nContext from previous steps:\n## Output from step 'a':\n" + long_output +
                "\n\n");
}

// In "fan", a runs first and then b and c share one level, which the progress line marks as
// parallel; the final output is whatever step c produced.
TEST(RunPipeline, ParallelLevelAndTheLastStepAsAnswer) {
  FakeModelServer server;
  server.script({say("root"), say("side"), say("side")});
  TestRuntime t(server.url());
  CollectingProgressSink progress;
  auto result = run_pipeline(t.runtime, RunPipelineRequest::create("fan", {}), progress);
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(progress.text().find("  Level 2 (parallel): b, c\n"), std::string::npos)
      << progress.text();
  EXPECT_EQ(result->final_output, result->step_results.at("c").output);
  EXPECT_EQ(result->step_results.size(), 3U);
}

// Step a only ever asks for write_file, a tool it was not given, so five calls use up the default
// limit of 5. Step b still runs afterwards and gets a's placeholder text in its task.
TEST(RunPipeline, UnfinishedStepLetsLaterLevelsRunWithoutAnAnswer) {
  FakeModelServer server;
  // Step a keeps asking for a tool it was never offered until its limit (the defaults' 5).
  for (int i = 0; i < 5; ++i) server.script(call("c" + std::to_string(i), "write_file", {}));
  server.script(say("made do"));
  TestRuntime t(server.url());
  CollectingProgressSink progress;

  auto result =
      run_pipeline(t.runtime, RunPipelineRequest::create("chain", {{"topic", "t"}}), progress);
  ASSERT_TRUE(result) << result.error();
  // The run reports failure because step a failed, even though b succeeded.
  EXPECT_FALSE(result->success);
  EXPECT_EQ(
      result->step_results.at("a"),
      (StepResult{"a", "writer", "[max iterations (5) reached without final answer]", 5, false}));
  EXPECT_TRUE(result->step_results.at("b").success);
  EXPECT_NE(progress.text().find("    [a] FAILED (5 iterations)\n"), std::string::npos);
  EXPECT_NE(nlohmann::json::parse(server.requests().back().body)["messages"][1]["content"]
                .get<std::string>()
                .find("Continue from [max iterations (5) reached without final answer]"),
            std::string::npos);

  const auto stream = t.run_stream();
  const auto kinds = t.kinds(stream);
  // A run with a failed step records no response_ready, even though its completion still carries
  // b's output.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "response_ready"), 0);
  const auto run = t.stream(stream);
  // Only b finished with an answer; a's limit records no completion of its node.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "workflow_node_completed"), 1);
  // PipelineCompleted fields: pipeline name, success false, final output "made do", and no error.
  EXPECT_EQ(run.back().kind, events::EventKind(events::PipelineCompleted{
                                 "chain", false, std::string("made do"), std::nullopt}));
  const auto step = t.stream(stream + ":step:a");
  // The last event on a's step stream is the tool result for its fifth refused call.
  const auto& last = *step.back().kind.get_if<events::ToolCallCompleted>();
  EXPECT_EQ(last.result, "[tool error] tool 'write_file' is not available to this agent");
}

// Setting stream_id sends the run's events into a stream the caller chose. Progress text stays
// empty, and pipeline_requested and pipeline_completed are not written.
TEST(RunPipeline, RoutedRunUsesItsStreamAndLeavesRequestAndCompletionToTheRouter) {
  FakeModelServer server;
  server.script(say("routed"));
  TestRuntime t(server.url());
  CollectingProgressSink progress;
  auto request = RunPipelineRequest::create("solo", {});
  request.stream_id = "pipeline-solo-routed";
  auto result = run_pipeline(t.runtime, request, progress);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(progress.text(), "");
  EXPECT_EQ(t.kinds("pipeline-solo-routed"),
            (Kinds{"workflow_started", "workflow_node_started", "workflow_node_completed",
                   "workflow_completed", "response_ready"}));
  // Every event in the routed stream carries the request's correlation id.
  for (const auto& event : t.stream("pipeline-solo-routed"))
    EXPECT_EQ(event.correlation_id, request.correlation_id);
}

// An unknown pipeline name fails before any append; the error lists the names that do exist.
TEST(RunPipeline, LookupFailuresRecordNothing) {
  FakeModelServer server;
  TestRuntime t(server.url());
  auto result = run_pipeline(t.runtime, RunPipelineRequest::create("nope", {}), silent_progress());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "pipeline 'nope' not found. Available: branches, chain, fan, solo, tooling, topics");
  // An empty stream list on the real store shows that no stream was created.
  EXPECT_TRUE(t.real->list_streams().value().empty());
}

// A failing step ends the run with its error, but only after its sibling has finished, and
// the run still records its end.
TEST(RunPipeline, FailingStepWaitsForItsSiblingsAndRecordsTheEnd) {
  // Scripted in order: the root's reply, then a 500 error, then a reply held back for 0.5 seconds,
  // so the failure comes while a sibling is still waiting.
  FakeModelServer server;
  server.script(say("root"));
  server.script({{"status", 500}, {"body", "model down"}});
  server.script({{"delay", 0.5}, {"openai", {{"content", "slow"}}}});
  TestRuntime t(server.url());
  auto result = run_pipeline(t.runtime, RunPipelineRequest::create("fan", {}), silent_progress());
  ASSERT_FALSE(result);
  // The bracketed prefix names the failing step, and the message ends with the server's response
  // body.
  EXPECT_NE(result.error().find("] LLM call failed: API error (status 500) from POST "),
            std::string::npos)
      << result.error();
  EXPECT_TRUE(result.error().ends_with("): model down")) << result.error();

  const auto run = t.stream(t.run_stream());
  const auto kinds = t.kinds(t.run_stream());
  // The sibling's own completion is already recorded when the caller hears of the failure.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "workflow_node_completed"), 2);
  // The run still closes with WorkflowCompleted(false) and then PipelineCompleted carrying the
  // returned error and no output.
  EXPECT_EQ(run[run.size() - 2].kind, events::EventKind(events::WorkflowCompleted{false}));
  EXPECT_EQ(run.back().kind, events::EventKind(events::PipelineCompleted{"fan", false, std::nullopt,
                                                                         result.error()}));
}

// The store refuses one append of a one-step run. An announcement it refuses (the request, the
// run's or the step's start, the model call) ends the run there with the store's error, before
// the model is asked; what did get recorded is closed. A refused reply fails the run after the
// one call.
TEST(RunPipeline, AnAnnouncementTheStoreRefusesEndsTheRunBeforeItsAction) {
  // A clean solo run appends PipelineRequested, WorkflowStarted, WorkflowNodeStarted,
  // LlmCallStarted and LlmCallCompleted in that order; refused picks which one of these fails.
  struct Case {
    int refused;  // appends that go through before the refused one
    std::string error;
    // The model is called only once LlmCallStarted is stored, so only the last case makes one
    // call.
    std::size_t model_calls;
    Kinds run_kinds;
  };
  const std::string injected = ": connection error: injected";
  // With refused=0 nothing is stored and no run stream exists. With refused=2 the node's start is
  // refused, but workflow_completed and pipeline_completed are still appended.
  const std::vector<Case> cases = {
      {0, "failed to record PipelineRequested" + injected, 0, {}},
      {1,
       "failed to record WorkflowStarted" + injected,
       0,
       {"pipeline_requested", "pipeline_completed"}},
      {2,
       "[only] failed to record WorkflowNodeStarted" + injected,
       0,
       {"pipeline_requested", "workflow_started", "workflow_completed", "pipeline_completed"}},
      {3,
       "[only] failed to record LlmCallStarted" + injected,
       0,
       {"pipeline_requested", "workflow_started", "workflow_node_started", "workflow_completed",
        "pipeline_completed"}},
      {4,
       "[only] failed to record LlmCallCompleted" + injected,
       1,
       {"pipeline_requested", "workflow_started", "workflow_node_started", "workflow_completed",
        "pipeline_completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    FakeModelServer server;
    server.script(say("Hello, Ada"));
    TestRuntime t(server.url());
    // The counter must be set before the run starts, since the first append happens inside
    // run_pipeline.
    t.flaky->appends_before_one_failure = c.refused;
    auto result = run_pipeline(t.runtime, RunPipelineRequest::create("solo", {{"name", "Ada"}}),
                               silent_progress());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(server.requests().size(), c.model_calls);
    const std::string stream = t.run_stream();
    // run_stream() is empty when nothing was stored, so the kinds are only read when a stream
    // exists.
    EXPECT_EQ(stream.empty() ? Kinds{} : t.kinds(stream), c.run_kinds);
    if (!c.run_kinds.empty()) {
      // The closing PipelineCompleted records the same error string that the caller receives.
      EXPECT_EQ(t.stream(stream).back().kind,
                events::EventKind(events::PipelineCompleted{"solo", false, std::nullopt, c.error}));
    }
  }
}

// A run of its own has finished only once its end is stored: each of its closing events that the
// store refuses turns the success into that error, and what was stored of the end stays.
TEST(RunPipeline, AFinishedRunWhoseEndTheStoreRefusesIsNoSuccess) {
  // A clean run first measures how many appends a successful solo run makes, read from the store's
  // highest global id.
  std::size_t appends = 0;
  {
    FakeModelServer server;
    server.script(say("Hello, Ada"));
    TestRuntime t(server.url());
    ASSERT_TRUE(run_pipeline(t.runtime, RunPipelineRequest::create("solo", {{"name", "Ada"}}),
                             silent_progress()));
    appends = t.real->max_global_id().value();
  }
  // These are the last three appends of a successful solo run, in order.
  const std::vector<std::string> ends = {"WorkflowCompleted", "ResponseReady", "PipelineCompleted"};
  for (std::size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(ends[i]);
    FakeModelServer server;
    server.script(say("Hello, Ada"));
    TestRuntime t(server.url());
    // For a clean run of N appends, N-3+i appends pass before the refused one. With i=0, the event
    // at 0-based position N-3, WorkflowCompleted, is the one refused.
    t.flaky->appends_before_one_failure = static_cast<int>(appends - ends.size() + i);
    auto result = run_pipeline(t.runtime, RunPipelineRequest::create("solo", {{"name", "Ada"}}),
                               silent_progress());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "the run ended, but its end could not be recorded: failed to record " + ends[i] +
                  ": connection error: injected");
    // The model call itself still happens exactly once in every case.
    EXPECT_EQ(server.requests().size(), 1u);
    // Only the refused event is missing: the closing events after it are still appended, so the
    // highest id is one short of the clean run.
    EXPECT_EQ(t.real->max_global_id().value(), appends - 1);
  }
}

}  // namespace
}  // namespace velk::handlers

namespace velk::handlers {
namespace {

using handlers_test::ScriptedChannel;

// What a stop records for each kind of wait a step can be in: a model call, a tool call, a wait
// for a human. In every case the run ends as interrupted, with nothing on record that did not
// happen: a cancelled model call has no reply, a stopped tool has the result it ended with, and
// an approval nobody gave has no decision and no result.
TEST(RunPipeline, WhatAStopRecordsForEachKindOfWait) {
  // Each case sets where the stop lands, the first scripted model reply, how the scripted human
  // answers, and the expected step and approval kinds.
  struct Case {
    std::string waiting_in;
    nlohmann::json first_reply;
    ScriptedChannel::Decision human;
    Kinds step_kinds;
    Kinds approval_kinds;  // the run stream's approval events
  };
  const auto shell = [](const std::string& command) {
    return call("c1", "execute_shell_command", {{"command", command}});
  };
  // The model-call case hangs its reply. The tool-call case grants a command that creates made.txt
  // and then sleeps 30 seconds, so the stop lands while it runs. The approval-wait case leaves the
  // human silent.
  const std::vector<Case> cases = {
      {"model call", {{"hang", true}}, ScriptedChannel::Decision::Silent, {"llm_call_started"}, {}},
      {"tool call",
       shell("touch made.txt && sleep 30"),
       ScriptedChannel::Decision::Grant,
       {"llm_call_started", "llm_call_completed", "tool_call_requested", "tool_call_completed"},
       {"approval_requested", "approval_granted"}},
      {"approval wait",
       shell("touch made.txt"),
       ScriptedChannel::Decision::Silent,
       {"llm_call_started", "llm_call_completed", "tool_call_requested"},
       {"approval_requested"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waiting_in);
    FakeModelServer server;
    server.script(c.first_reply);
    TestRuntime t(server.url());
    // Tools work in the scratch directory, so made.txt appears where the stopper looks for it.
    t.runtime.project_root = t.dir.path();
    ScriptedChannel human(t.runtime.bus, "console", c.human);
    std::stop_source stop;
    // The stop comes once the step is inside the wait.
    std::jthread stopper([&](std::stop_token cancelled) {
      const auto inside = [&] {
        // Model-call wait: the first request has reached the server.
        if (c.waiting_in == "model call") return server.requests().size() == 1;
        // Tool-call wait: the command has started, because it already created made.txt.
        if (c.waiting_in == "tool call") return std::filesystem::exists(t.dir.path() / "made.txt");
        const auto stream = t.run_stream();
        if (stream.empty()) return false;
        const auto kinds = t.kinds(stream);
        return std::find(kinds.begin(), kinds.end(), "approval_requested") != kinds.end();
      };
      // The run's stop is requested as soon as eventually reports the condition or the thread's
      // own cancellation.
      if (handlers_test::eventually([&] { return cancelled.stop_requested() || inside(); }))
        stop.request_stop();
    });
    auto result = run_pipeline(t.runtime, RunPipelineRequest::create("tooling", {}),
                               silent_progress(), stop.get_token());
    // The stopper is stopped and joined before any assertion, so it never outlives the locals it
    // captured by reference.
    stopper.request_stop();
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "interrupted");

    const std::string stream = t.run_stream();
    EXPECT_EQ(t.kinds(stream + ":step:work"), c.step_kinds);
    Kinds approvals;
    for (const auto& kind : t.kinds(stream))
      if (kind.starts_with("approval_")) approvals.push_back(kind);
    EXPECT_EQ(approvals, c.approval_kinds);
    // Any tool result on the step stream must read as an error, since the stopped command never
    // finished normally.
    for (const auto& event : t.stream(stream + ":step:work")) {
      if (const auto* done = event.kind.get_if<events::ToolCallCompleted>()) {
        EXPECT_TRUE(done->result.starts_with("[tool error]")) << done->result;
      }
    }
    // Every case ends with PipelineCompleted carrying kInterruptedError and no output.
    EXPECT_EQ(t.stream(stream).back().kind,
              events::EventKind(events::PipelineCompleted{"tooling", false, std::nullopt,
                                                          std::string(kInterruptedError)}));
  }
}

}  // namespace
}  // namespace velk::handlers
