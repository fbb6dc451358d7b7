#include "handlers/tool_gate.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "handlers/handlers_test_support.hpp"

namespace velk::handlers {
namespace {

using handlers_test::ScriptedChannel;
using handlers_test::TestRuntime;
using Decision = ScriptedChannel::Decision;
using Kinds = std::vector<std::string>;
using Outcome = runtime::ToolOutcome::Kind;

const std::string kGateRun = "pipeline-tooling-gate";
const std::string kGateStep = "pipeline-tooling-gate:step:work";

// The gate as the worker agent's step would hold it, its tools working in the scratch
// directory. The model server is never called here.
struct Gate {
  explicit Gate(std::optional<std::string> channel = std::nullopt,
                std::chrono::nanoseconds timeout = std::chrono::seconds(20))
      : t("http://127.0.0.1:9"),
        inputs{.runtime = t.runtime,
               .run_stream_id = kGateRun,
               .step_stream_id = kGateStep,
               .correlation_id = correlation,
               .routing = {.channel = std::move(channel), .timeout = timeout},
               .memory = tools::MemoryStore::create(t.runtime.bus),
               .offered = t.runtime.catalog->resolve_agent_tools(
                   t.runtime.config->agents.at("worker").tools)} {
    t.runtime.project_root = t.dir.path();
  }
  ~Gate() { t.runtime.shell_pool->close_session(kGateRun, "workflow_end"); }

  std::string run(const std::string& tool, const nlohmann::json& arguments) {
    std::vector<events::Event> carried;
    auto outcome =
        gate_tool_call(inputs, llm::ToolCallInfo{"call-1", tool, arguments.dump()}, carried);
    EXPECT_TRUE(outcome);
    if (!outcome) return "";
    const auto* completed = std::get_if<CallCompleted>(&*outcome);
    EXPECT_NE(completed, nullptr) << "the call was not stopped";
    if (completed == nullptr) return "";
    kind = completed->outcome;
    const events::Event* result = &completed->event;
    // The gate leaves the result to its caller as built (its text is stored as handed over);
    // recorded next, it lands right after the request.
    const auto requested = t.stream(kGateStep).back();
    EXPECT_EQ(requested.kind_tag(), "tool_call_requested");
    EXPECT_EQ(result->sequence, 0U);
    auto recorded = record_all(*t.runtime.bus, {*result});
    EXPECT_TRUE(recorded);
    if (recorded) {
      EXPECT_EQ(recorded->front(), requested.sequence + 1);
    }
    return result->kind.get_if<events::ToolCallCompleted>()->result;
  }
  events::ToolCallCompleted completed() {
    return *t.stream(kGateStep).back().kind.get_if<events::ToolCallCompleted>();
  }

  // The shell call `touch made.txt` through the gate, with what it carries and its stop token.
  RecordResult<GateOutcome> touch(std::vector<events::Event>& carried, std::stop_token stop = {}) {
    return gate_tool_call(inputs,
                          llm::ToolCallInfo{"c", "execute_shell_command",
                                            nlohmann::json{{"command", "touch made.txt"}}.dump()},
                          carried, stop);
  }

  std::optional<Outcome> kind;  // what the last call came to
  util::Uuid correlation = util::Uuid::new_v4();
  TestRuntime t;
  GateInputs inputs;
};

TEST(ToolGate, AllowedCallRunsAndIsRecorded) {
  Gate gate;
  EXPECT_EQ(gate.run("execute_shell_command", {{"command", "echo gate-ok"}}), "gate-ok");
  EXPECT_EQ(gate.kind, Outcome::Result);
  EXPECT_EQ(gate.t.kinds(kGateStep), (Kinds{"tool_call_requested", "tool_call_completed"}));
  EXPECT_EQ(gate.t.kinds(kGateRun),
            (Kinds{"intention_emitted", "intention_evaluated", "shell_session_started"}));
  const auto run = gate.t.stream(kGateRun);
  EXPECT_EQ(run[0].source, "orchestrator");
  EXPECT_EQ(run[0].correlation_id, gate.correlation);
  EXPECT_EQ(run[1].kind.get_if<events::IntentionEvaluated>()->verdict, "approved");
  EXPECT_FALSE(gate.completed().is_error);
  EXPECT_EQ(gate.t.stream(kGateStep)[0].kind.get_if<events::ToolCallRequested>()->call_id,
            "call-1");
}

TEST(ToolGate, RefusedCallsNeverReachTheExecutor) {
  struct Case {
    const char* name;
    std::string tool;
    nlohmann::json arguments;
    Outcome kind;
    std::string result;
    Kinds run_kinds;
  };
  const std::vector<Case> cases = {
      {"policy denial",
       "execute_shell_command",
       {{"command", "rm -r stuff"}},
       Outcome::Denied,
       "[denied by policy] ",
       {"intention_emitted", "intention_evaluated"}},
      {"approval without a channel",
       "execute_shell_command",
       {{"command", "touch made.txt"}},
       Outcome::Unrouted,
       "[requires approval but no approval handler configured]",
       {"intention_emitted", "intention_evaluated", "approval_requested", "approval_denied"}},
      {"tool not offered to the agent",
       "write_file",
       {{"path", "made.txt"}, {"content", "x"}},
       Outcome::ToolError,
       "[tool error] tool 'write_file' is not available to this agent",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    const auto result = gate.run(c.tool, c.arguments);
    EXPECT_EQ(gate.kind, c.kind);
    EXPECT_TRUE(result.starts_with(c.result)) << result;
    EXPECT_TRUE(gate.completed().is_error);
    EXPECT_EQ(gate.t.kinds(kGateRun), c.run_kinds);
    EXPECT_EQ(gate.t.kinds(kGateStep), (Kinds{"tool_call_requested", "tool_call_completed"}));
    EXPECT_FALSE(std::filesystem::exists(gate.t.dir.path() / "made.txt"));
  }
}

// The flag of a stored result is read from its text alone, so the gate flags a tool's own output
// that reads as a refusal too; the caller still learns that the tool ran.
TEST(ToolGate, AnOutputThatReadsAsARefusalIsFlaggedYetStaysAResult) {
  Gate gate;
  EXPECT_EQ(gate.run("execute_shell_command", {{"command", "echo '[denied, said the tool]'"}}),
            "[denied, said the tool]");
  EXPECT_EQ(gate.kind, Outcome::Result);
  EXPECT_TRUE(gate.completed().is_error);
}

TEST(ToolGate, NoChannelRefusalNamesNoneAndTheReason) {
  Gate gate;
  gate.run("execute_shell_command", {{"command", "touch made.txt"}});
  const auto run = gate.t.stream(kGateRun);
  const auto& request = *run[2].kind.get_if<events::ApprovalRequested>();
  const auto& denial = *run[3].kind.get_if<events::ApprovalDenied>();
  EXPECT_EQ(request.channel, "<none>");
  EXPECT_EQ(request.stream_id, kGateRun);
  EXPECT_EQ(denial.approval_id, request.approval_id);
  EXPECT_EQ(denial.decided_by, "orchestrator");
  EXPECT_EQ(denial.reason, "no_approval_channel");
}

TEST(ToolGate, HumanDecisionsGrantOrReject) {
  for (const auto decision : {Decision::Grant, Decision::Deny}) {
    Gate gate("console");
    ScriptedChannel channel(gate.t.runtime.bus, "console", decision);
    const auto result = gate.run("execute_shell_command", {{"command", "touch made.txt"}});
    const bool granted = decision == Decision::Grant;
    EXPECT_EQ(result, granted ? "(no output)" : "[rejected by human]");
    EXPECT_EQ(gate.kind, granted ? Outcome::Result : Outcome::Rejected);
    EXPECT_EQ(std::filesystem::exists(gate.t.dir.path() / "made.txt"), granted);
    EXPECT_EQ(gate.completed().is_error, !granted);

    // The request links to the intention it asks about, and the decision follows it.
    const auto run = gate.t.stream(kGateRun);
    std::vector<std::string> kinds;
    for (const auto& event : run)
      if (event.kind_tag() != "shell_session_started") kinds.emplace_back(event.kind_tag());
    EXPECT_EQ(kinds, (Kinds{"intention_emitted", "intention_evaluated", "approval_requested",
                            granted ? "approval_granted" : "approval_denied"}));
    const auto request = std::find_if(
        run.begin(), run.end(), [](const auto& e) { return e.kind_tag() == "approval_requested"; });
    EXPECT_EQ(request->causation_id, run.front().id);
    EXPECT_EQ(request->kind.get_if<events::ApprovalRequested>()->channel, "console");
  }
}

// A stop while the human has not answered decides nothing: no decision, no "rejected" result,
// no tool run; the call ends as stopped with its request the last thing on record.
TEST(ToolGate, AStopDuringTheWaitRecordsNoDecision) {
  Gate gate("console");
  ScriptedChannel silent(gate.t.runtime.bus, "console", Decision::Silent);
  std::stop_source stop;
  gate.t.flaky->after_append = [&](const events::Event& event) {
    if (event.kind_tag() == "approval_requested") stop.request_stop();
  };
  std::vector<events::Event> carried;
  auto outcome = gate.touch(carried, stop.get_token());
  gate.t.flaky->after_append = nullptr;
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(std::holds_alternative<CallStopped>(*outcome));
  EXPECT_FALSE(std::filesystem::exists(gate.t.dir.path() / "made.txt"));
  EXPECT_EQ(gate.t.kinds(kGateStep), (Kinds{"tool_call_requested"}));
  EXPECT_EQ(gate.t.kinds(kGateRun),
            (Kinds{"intention_emitted", "intention_evaluated", "approval_requested"}));
}

// The human's grant is being committed as the stop comes: the grant stands and is acted on, yet
// the command never starts (it would be cut short at once); the result on record says why, so
// no grant on record lacks what followed it.
TEST(ToolGate, AGrantRecordedAsTheStopComesEndsTheCallWithItsReason) {
  Gate gate("console");
  ScriptedChannel granting(gate.t.runtime.bus, "console", Decision::Grant);
  std::stop_source stop;
  gate.t.flaky->before_append = [&](const events::Event& event) {
    if (event.kind_tag() == "approval_granted") stop.request_stop();
  };
  std::vector<events::Event> carried;
  auto outcome = gate.touch(carried, stop.get_token());
  gate.t.flaky->before_append = nullptr;
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto* completed = std::get_if<CallCompleted>(&*outcome);
  ASSERT_NE(completed, nullptr) << "a recorded grant ended the call as undecided";
  EXPECT_EQ(completed->outcome, Outcome::ToolError);
  const auto& result = *completed->event.kind.get_if<events::ToolCallCompleted>();
  EXPECT_EQ(result.result, "[tool error] not run: the run was stopped as the call was approved");
  EXPECT_TRUE(result.is_error);
  EXPECT_FALSE(std::filesystem::exists(gate.t.dir.path() / "made.txt"));
  EXPECT_EQ(gate.t.kinds(kGateRun), (Kinds{"intention_emitted", "intention_evaluated",
                                           "approval_requested", "approval_granted"}));
}

TEST(ToolGate, ToolFileAskingForApprovalIsHeldEvenWhenAllowed) {
  Gate gate;
  const auto result = gate.run("guarded_echo", {{"word", "hi"}});
  EXPECT_EQ(result, "[requires approval but no approval handler configured]");
  const auto run = gate.t.stream(kGateRun);
  EXPECT_EQ(run[1].kind.get_if<events::IntentionEvaluated>()->verdict,
            "requires_approval: tool 'guarded_echo' requires approval");
  // A shell tool's request also shows each argument its command is given, one line each.
  EXPECT_EQ(run[2].kind.get_if<events::ApprovalRequested>()->description,
            "tool 'guarded_echo' requires approval\nVELK_ARG_WORD=hi");
}

TEST(ToolGate, AShellToolsRequestShowsEachArgumentEscapedOnALineOfItsOwn) {
  // The policy holds the command (its text holds a line feed), then the tool's own setting.
  const std::string word = "two\nVELK_ARG_X=lines\x1b[2J";
  for (const bool policy_asks : {true, false}) {
    SCOPED_TRACE(policy_asks ? "policy" : "tool file");
    Gate gate;
    gate.run("guarded_echo", {{"word", policy_asks ? word : "hi"}, {"count", 3}});
    const auto run = gate.t.stream(kGateRun);
    const std::string reason = policy_asks
                                   ? "tool 'guarded_echo': Shell command requires approval: "
                                     "echo two\\nVELK_ARG_X=lines\\x1b[2J"
                                   : "tool 'guarded_echo' requires approval";
    EXPECT_EQ(run[2].kind.get_if<events::ApprovalRequested>()->description,
              reason + "\nVELK_ARG_COUNT=3\nVELK_ARG_WORD=" +
                  (policy_asks ? "two\\nVELK_ARG_X=lines\\x1b[2J" : "hi"));
    // The request names the tool as the agent lists it, once; what is judged is the command that
    // runs, as written.
    EXPECT_EQ(run[1].kind.get_if<events::IntentionEvaluated>()->verdict,
              "requires_approval: " + (policy_asks ? "Shell command requires approval: echo " + word
                                                   : std::string("tool 'guarded_echo' requires "
                                                                 "approval")));
  }
}

TEST(ToolGate, UnansweredRequestTimesOut) {
  const auto timeout = std::chrono::milliseconds(300);
  Gate gate("console", timeout);
  ScriptedChannel channel(gate.t.runtime.bus, "console", Decision::Silent);
  EXPECT_EQ(gate.run("execute_shell_command", {{"command", "touch made.txt"}}),
            "[rejected by human]");
  const auto run = gate.t.stream(kGateRun);
  const auto& denial = *run.back().kind.get_if<events::ApprovalDenied>();
  EXPECT_EQ(denial.decided_by, "orchestrator");
  EXPECT_EQ(denial.reason, "timeout");
  EXPECT_EQ(run.back().source, "orchestrator");
  EXPECT_GE(gate.completed().duration_ms, 300U);
  EXPECT_FALSE(std::filesystem::exists(gate.t.dir.path() / "made.txt"));
}

// The run's other steps fill the waiter's small queue just as the grant arrives: the grant is
// dropped by the bus, yet the wait still finds it.
TEST(ToolGate, GrantLostToAFullQueueStillDecides) {
  Gate gate("console", std::chrono::seconds(20));
  auto& bus = *gate.t.runtime.bus;
  std::atomic<bool> flooded{false};
  gate.t.flaky->after_append = [&](const events::Event& appended) {
    const auto* request = appended.kind.get_if<events::ApprovalRequested>();
    if (request == nullptr || flooded.exchange(true)) return;
    for (int i = 0; i < 8; ++i)
      (void)bus.publish(
          events::Event::create(kGateRun, events::WorkflowNodeStarted{"other", "busy"}, "engine")
              .with_correlation(gate.correlation));
    (void)bus.publish(
        events::Event::create(kGateRun,
                              events::ApprovalGranted{request->approval_id, kGateRun, "tester", {}},
                              "approval_channel")
            .with_correlation(gate.correlation));
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(gate.run("execute_shell_command", {{"command", "touch made.txt"}}), "(no output)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  for (const auto& event : gate.t.stream(kGateRun))
    EXPECT_FALSE(event.kind_tag() == "approval_denied") << "the grant was lost";
  gate.t.flaky->after_append = nullptr;
}

// The store refuses one commit of a call that needs a human's consent. What announces the call
// (the reply carried in, the call, its intention, its verdict and the approval request) is one
// commit: refused, none of it is on record, the call fails naming the commit's first event and
// the command never runs. A lost report of a shell opening costs nothing.
TEST(ToolGate, AnEventTheStoreRefusesStopsTheCallBeforeWhatItAnnounces) {
  struct Case {
    std::optional<std::string> channel;
    bool carries;  // the reply that asked for the call comes in with it
    int refused;   // commits that go through before the refused one
    std::optional<std::string> failure;
    bool ran;
  };
  const std::string injected = ": connection error: injected";
  const std::vector<Case> cases = {
      {"console", false, 0, "failed to record ToolCallRequested" + injected, false},
      {"console", true, 0, "failed to record LlmCallCompleted" + injected, false},
      // The channel's grant, refused, decides nothing: the wait ends at its deadline.
      {"console", false, 1, std::nullopt, false},
      {"console", false, 2, std::nullopt, true},  // ShellSessionStarted
      {std::nullopt, false, 0, "failed to record ToolCallRequested" + injected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.channel.value_or("no channel") << ", " << c.carries << ", " << c.refused);
    Gate gate(c.channel,
              c.refused == 1 ? std::chrono::milliseconds(200) : std::chrono::seconds(20));
    ScriptedChannel channel(gate.t.runtime.bus, "console", Decision::Grant);
    std::vector<events::Event> carried;
    if (c.carries)
      carried.push_back(engine_event(kGateStep, events::LlmCallCompleted{}, gate.correlation));
    gate.t.flaky->appends_before_one_failure = c.refused;
    auto result = gate.touch(carried);
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), *c.failure);
      EXPECT_TRUE(gate.t.kinds(kGateStep).empty());
      EXPECT_TRUE(gate.t.kinds(kGateRun).empty());
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
    }
    EXPECT_EQ(std::filesystem::exists(gate.t.dir.path() / "made.txt"), c.ran);
  }
}

}  // namespace
}  // namespace velk::handlers
