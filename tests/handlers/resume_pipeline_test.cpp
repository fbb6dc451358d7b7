/*
 * Tests of resuming a pipeline run from a fork step. compute_resume_plan reads a parent stream
 * from the store and checks it against a project, returning a ResumePlan or the error text a user
 * sees. resume_pipeline acts on that plan: it opens a new run stream, copies each frozen step's
 * stream into it, then re-runs the fork step and its dependents through the runtime. Some tests
 * seed the store by hand through `append`; others record a real parent run with run_pipeline
 * against the scripted model server, whose replies are consumed in order.
 */
#include "handlers/resume_pipeline.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "handlers/handlers_test_support.hpp"
#include "handlers/run_pipeline.hpp"

namespace velk::handlers {
namespace {

using handlers_test::call;
using handlers_test::say;
using handlers_test::TestRuntime;
using testing::FakeModelServer;
using Kinds = std::vector<std::string>;

// Appends straight to the store, not through the bus, so no subscriber hears these events; a
// failed ASSERT_TRUE here ends only this helper, not the calling test.
void append(events::EventStore& store, const std::string& stream, events::EventKind kind,
            std::optional<util::Uuid> correlation = std::nullopt) {
  auto event = events::Event::create(stream, std::move(kind), "engine");
  event.correlation_id = correlation;
  ASSERT_TRUE(store.append(event));
}

// The model URL is never contacted here, since compute_resume_plan takes only the store and a
// project.
TEST(ResumePlan, RefusalsAndTheirMessages) {
  TestRuntime t("http://127.0.0.1:9");
  auto& store = *t.real;
  // A run of "branches" in which a completed and d did not.
  append(store, "run", events::PipelineRequested{"branches", {{"k", "v"}}});
  // In "run", a succeeded and d failed, so forking at b, which sits downstream of d, is refused
  // below.
  append(store, "run", events::WorkflowNodeCompleted{"a", true});
  append(store, "run", events::WorkflowNodeCompleted{"d", false});
  // A stream with events but no PipelineRequested, to reach the not-a-pipeline-run refusal.
  append(store, "run:step:a", events::LlmCallStarted{1, 2, 3});
  append(store, "ghost-run", events::PipelineRequested{"ghost", {}});
  // In "run2" both a and d succeeded, so the upstream check passes and only the changed project's
  // new dependency can refuse it.
  append(store, "run2", events::PipelineRequested{"branches", {}});
  append(store, "run2", events::WorkflowNodeCompleted{"a", true});
  append(store, "run2", events::WorkflowNodeCompleted{"d", true});

  // The current project gained a step that depends on one the parent never had.
  auto changed = *t.runtime.config;
  // Step e depends on b and on zz; zz is not a step the parent stream ran.
  changed.pipelines.at("branches").steps.push_back({"e", "writer", "late", {"b", "zz"}});

  struct Case {
    const config::Project* project;
    std::string stream, fork, error;
  };
  const auto& project = *t.runtime.config;
  const std::vector<Case> cases = {
      {&project, "nothing", "b", "parent stream 'nothing' has no events"},
      {&project, "run:step:a", "b",
       "parent stream 'run:step:a' has no PipelineRequested event — not a pipeline run"},
      {&project, "ghost-run", "b",
       "pipeline 'ghost' from parent stream not found in current project"},
      {&project, "run", "zz",
       "fork step 'zz' not found in pipeline 'branches'. Available: [a, b, d]"},
      {&project, "run", "b",
       "step 'd' is upstream of fork point 'b' but did not complete successfully in parent stream "
       "— cannot resume"},
      {&changed, "run2", "b",
       "step 'e' now depends on 'zz', which did not run in the parent stream — start a new run "
       "instead"},
  };
  // Streaming `c.error` names the failing case when the plan unexpectedly succeeds.
  for (const auto& c : cases) {
    auto plan = compute_resume_plan(store, *c.project, c.stream, c.fork);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST(ResumePlan, ForkStepAndItsDependentsRunAgain) {
  TestRuntime t("http://127.0.0.1:9");
  const auto correlation = util::Uuid::new_v4();
  auto requested =
      events::Event::create("run", events::PipelineRequested{"branches", {{"k", "v"}}}, "engine");
  requested.correlation_id = correlation;
  ASSERT_TRUE(t.real->append(requested));
  // d fails and then succeeds: the plan below still freezes d.
  append(*t.real, "run", events::WorkflowNodeCompleted{"d", false}, correlation);
  append(*t.real, "run", events::WorkflowNodeCompleted{"d", true}, correlation);

  // Forking at a re-runs everything that depends on it; d, beside it, is frozen.
  auto plan = compute_resume_plan(*t.real, *t.runtime.config, "run", "a");
  ASSERT_TRUE(plan) << plan.error();
  // The plan carries the pipeline, parent stream, fork, frozen steps, steps to re-run, the
  // parent's inputs and the correlation id of its PipelineRequested.
  EXPECT_EQ(*plan,
            (ResumePlan{"branches", "run", "a", {"d"}, {"a", "b"}, {{"k", "v"}}, correlation}));
}

// Runs sharing a stream (a connector's fixed stream, a webhook caller's stream id) cannot be
// told apart by a fork, which copies whole step streams: it is refused, naming the runs.
TEST(ResumePlan, StreamOfSeveralRunsIsRefused) {
  TestRuntime t("http://127.0.0.1:9");
  std::vector<util::Uuid> ids;
  // Seven requests, one second apart, each with its own correlation id and a completed a; the
  // message below lists the first five in that order and counts the rest.
  for (int i = 0; i < 7; ++i) {
    ids.push_back(util::Uuid::new_v4());
    auto request = events::Event::create(
        "hooks", events::PipelineRequested{i == 0 ? "solo" : "branches", {}}, "webhook");
    request.timestamp = util::Timestamp(1773480413 + i, 0);
    request.correlation_id = ids.back();
    ASSERT_TRUE(t.real->append(request));
    append(*t.real, "hooks", events::WorkflowNodeCompleted{"a", true}, ids.back());
  }
  // A request repeating a correlation id is the same run, not another one.
  append(*t.real, "hooks", events::PipelineRequested{"branches", {}}, ids[1]);

  auto plan = compute_resume_plan(*t.real, *t.runtime.config, "hooks", "b");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(),
            fmt::format("parent stream 'hooks' holds 7 runs, which a fork cannot tell apart: solo "
                        "requested 2026-03-14T09:26:53Z (correlation {}); branches requested "
                        "2026-03-14T09:26:54Z (correlation {}); branches requested "
                        "2026-03-14T09:26:55Z (correlation {}); branches requested "
                        "2026-03-14T09:26:56Z (correlation {}); branches requested "
                        "2026-03-14T09:26:57Z (correlation {}); and 2 more — only a run with a "
                        "stream of its own can be resumed",
                        ids[0].to_string(), ids[1].to_string(), ids[2].to_string(),
                        ids[3].to_string(), ids[4].to_string()));
  // resume_pipeline refuses with the plan's exact error before writing anything, so the store
  // still holds only "hooks".
  auto resumed = resume_pipeline(t.runtime, "hooks", "b");
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), plan.error());
  EXPECT_EQ(t.real->list_streams().value().size(), 1U);  // nothing written
}

TEST(ResumePipeline, ForkReusesFrozenStepsInNewChainsAndLeavesTheParentAlone) {
  FakeModelServer server;
  // Parent run of chain: a asks for a tool once, then answers; b answers.
  server.script({call("t1", "write_file", {}), say("alpha"), say("beta")});
  TestRuntime t(server.url());
  auto parent = run_pipeline(t.runtime, RunPipelineRequest::create("chain", {{"topic", "owls"}}),
                             silent_progress());
  ASSERT_TRUE(parent) << parent.error();
  const auto parent_stream = t.run_stream();
  const auto parent_run = t.stream(parent_stream);
  const auto parent_a = t.stream(parent_stream + ":step:a");
  const auto parent_b = t.stream(parent_stream + ":step:b");

  // Subscribed after the parent run, so it hears only what the resume publishes.
  auto watcher = t.runtime.bus->subscribe_matching([](const events::Event&) { return true; });
  server.script(say("beta again"));
  auto outcome = resume_pipeline(t.runtime, parent_stream, "b");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_NE(outcome->stream_id, parent_stream);
  EXPECT_TRUE(outcome->stream_id.starts_with("pipeline-chain-"));
  EXPECT_EQ(outcome->frozen_steps, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(outcome->result.success);
  EXPECT_EQ(outcome->result.final_output, "beta again");
  EXPECT_EQ(outcome->result.step_results.at("a"), (StepResult{"a", "writer", "alpha", 0, true}));

  // The re-run step was handed the frozen output.
  EXPECT_EQ(nlohmann::json::parse(server.requests().back().body)["messages"][1]["content"]
                .get<std::string>()
                .substr(0, 36),
            "Continue from alpha and ${inputs.mis");

  const auto& stream = outcome->stream_id;
  // Each of the two steps has its own started and completed pair: first the frozen a, then the
  // re-run b.
  EXPECT_EQ(t.kinds(stream), (Kinds{"pipeline_requested", "resume_forked", "workflow_started",
                                    "workflow_node_started", "workflow_node_completed",
                                    "workflow_node_started", "workflow_node_completed",
                                    "workflow_completed", "response_ready", "pipeline_completed"}));
  const auto run = t.stream(stream);
  EXPECT_EQ(run[1].kind, events::EventKind(events::ResumeForked{
                             parent_stream, *parent_run[0].correlation_id, "b"}));
  EXPECT_EQ(run[2].kind,
            events::EventKind(events::WorkflowStarted{"pipeline: chain (resumed)", 2}));
  EXPECT_EQ(run[3].kind.get_if<events::WorkflowNodeStarted>()->description,
            parent_run[2].kind.get_if<events::WorkflowNodeStarted>()->description);
  // The new run has a single correlation id, which is also given to every copied step event.
  for (const auto& event : run) EXPECT_EQ(event.correlation_id, run[0].correlation_id);

  // The frozen step's copies: the same record under new ids, numbered from 1, chained anew.
  const auto copies = t.stream(stream + ":step:a");
  ASSERT_EQ(copies.size(), parent_a.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(copies[i].sequence, i + 1);
    EXPECT_NE(copies[i].id, parent_a[i].id);
    EXPECT_EQ(copies[i].timestamp, parent_a[i].timestamp);
    EXPECT_EQ(copies[i].kind, parent_a[i].kind);
    EXPECT_EQ(copies[i].correlation_id, run[0].correlation_id);
    EXPECT_EQ(copies[i].causation_id, std::nullopt);
  }
  // Both the copied step stream and the new run stream must pass the chain check over all of their
  // events.
  EXPECT_EQ(t.real->verify_chain(stream + ":step:a").value(), copies.size());
  EXPECT_EQ(t.real->verify_chain(stream).value(), run.size());

  // The parent is untouched, and no id is stored twice.
  EXPECT_EQ(t.stream(parent_stream), parent_run);
  EXPECT_EQ(t.stream(parent_stream + ":step:a"), parent_a);
  EXPECT_EQ(t.stream(parent_stream + ":step:b"), parent_b);
  std::set<util::Uuid> ids;
  const auto all = t.real->read_all(0, 100000).value();
  // Inserting into a set fails on a repeat, so each copy had to get a fresh id.
  for (const auto& event : all) EXPECT_TRUE(ids.insert(event.id).second);

  // Live subscribers hear only what the re-run published.
  std::vector<std::string> heard;
  while (auto event = watcher.try_recv()) heard.emplace_back((*event)->kind_tag());
  // resume_forked is in the new stream yet never reaches the bus, so the opening is written
  // without being published.
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "resume_forked"), 0);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "pipeline_completed"), 1);
}

// The resume writes its opening, then each frozen step (started, its copies, completed), one
// append at a time: whichever append fails (the store taking the later ones again), the resume
// stops there with its error, keeps what it wrote before and runs nothing.
TEST(ResumePipeline, AFailedWriteStopsTheResumeWhereItFails) {
  FakeModelServer server;
  server.script({call("t1", "write_file", {}), say("alpha"), say("beta")});
  TestRuntime t(server.url());
  ASSERT_TRUE(run_pipeline(t.runtime, RunPipelineRequest::create("chain", {{"topic", "owls"}}),
                           silent_progress()));
  const auto parent_stream = t.run_stream();
  const std::size_t copies = t.stream(parent_stream + ":step:a").size();
  // If a's stream held 4 events, writes would be 3 + 1 + 4 + 1 = 9, with appends 5 through 8 being
  // the copies.
  const std::size_t writes = 3 + 1 + copies + 1;  // opening, started, copies, completed
  const auto requests = server.requests().size();

  for (std::size_t failing = 1; failing <= writes; ++failing) {
    SCOPED_TRACE(fmt::format("append {} of {} fails", failing, writes));
    const auto before = t.real->read_all(0, 100000).value().size();
    // The first `failing - 1` appends succeed and the next one fails; -1 turns the failure off
    // again before the assertions run.
    t.flaky->appends_before_one_failure = static_cast<int>(failing - 1);
    auto outcome = resume_pipeline(t.runtime, parent_stream, "b");
    t.flaky->appends_before_one_failure = -1;

    ASSERT_FALSE(outcome);
    // Only appends after the node-started (the fourth) and before the closing completed are
    // copies, and those report a different error.
    const bool copying = failing > 4 && failing < writes;
    EXPECT_EQ(outcome.error(), copying ? "failed to copy frozen event: connection error: injected"
                                       : "failed to append event: connection error: injected");
    // Every append before the failing one stays in the store, so it grows by exactly `failing - 1`
    // in each round.
    EXPECT_EQ(t.real->read_all(0, 100000).value().size(), before + failing - 1);
  }
  // No round reaches the model: every resume stops while it is still writing.
  EXPECT_EQ(server.requests().size(), requests);
}

TEST(ResumePipeline, FrozenStepWithoutAFinalReplyCannotBeResumed) {
  FakeModelServer server;
  TestRuntime t(server.url());
  append(*t.real, "run", events::PipelineRequested{"chain", {}});
  append(*t.real, "run", events::WorkflowNodeCompleted{"a", true});
  // a's only completed call is an assistant message carrying a tool call and no text, so there is
  // no final reply to reuse.
  append(*t.real, "run:step:a",
         events::LlmCallCompleted{llm::Message::assistant(std::nullopt, {{"i", "n", "{}"}}), true,
                                  llm::TokenUsage{}, std::nullopt});
  auto outcome = resume_pipeline(t.runtime, "run", "b");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "could not reconstruct output for frozen step 'a' from parent stream — missing "
            "terminal LlmCallCompleted event");
  // Only "run" and "run:step:a" exist, so the refusal wrote no new stream.
  EXPECT_EQ(t.real->list_streams().value().size(), 2U);  // nothing new written

  // A final reply without its message still gives its preview.
  append(*t.real, "run:step:a",
         events::LlmCallCompleted{std::nullopt, false, llm::TokenUsage{}, std::string("preview")});
  server.script(say("done"));
  outcome = resume_pipeline(t.runtime, "run", "b");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->result.step_results.at("a").output, "preview");
}

}  // namespace
}  // namespace velk::handlers
