/*
 * Tests ContextBuilder and StepHistory, which turn a system prompt, a task text, agent memory and
 * one run's events on a step stream into the message list sent to the model. The fixture writes
 * events through harness.real and reads them back through harness.store, whose
 * reads_before_failure and fail_appends knobs some tests flip. A StepHistory holds the stream only
 * as it was at load, plus whatever record adds, so history() must be called after the events a
 * test wants it to see. Provider requests and events with source "compaction" show when a soft-cap
 * compaction asked the summariser and what it recorded.
 */
#include "runtime/context_builder.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "runtime/runtime_test_support.hpp"

namespace velk::runtime {
namespace {

using llm::Message;
using llm::ToolCallInfo;

// Base step stream; tests that need separate histories switch `stream` to a name derived from it
// or a new one.
const std::string kStream = "pipeline-p-1:step:a";

// Each test gets a fresh harness and scripted provider; `run` is the correlation id that makes an
// event the run's own.
struct BuilderFixture : ::testing::Test {
  test::StoreHarness harness;
  std::shared_ptr<test::ScriptedProvider> provider = std::make_shared<test::ScriptedProvider>();
  std::string stream = kStream;
  util::Uuid run = util::Uuid::new_v4();

  // The fixed prompt and task make the expected prefix system then user; sharing provider and bus
  // lets tests see summariser requests and the events they leave.
  ContextBuilder builder(ContextConfig config = {}) {
    ContextBuilder b;
    b.system_prompt = "You are careful.";
    b.user_text = "Do the task.";
    b.config = config;
    b.provider = provider;
    b.bus = harness.bus;
    return b;
  }
  // The run's history as a step starting now reads it from the stream.
  StepHistory history() {
    // Loads anew on every call, so events appended since an earlier history() are only in the new
    // one.
    StepHistory h(stream, run);
    EXPECT_TRUE(h.load(*harness.store));
    return h;
  }
  ContextResult<BuiltContext> build(ContextConfig config = {}) {
    auto h = history();
    return builder(config).build(h);
  }

  // Correlation defaults to `run` and source to "engine"; the event is returned so a test can
  // record it or cite its id as a cause.
  events::Event append(events::EventKind kind, std::optional<util::Uuid> correlation = {},
                       const std::string& source = "engine") {
    auto e = events::Event::create(stream, std::move(kind), source)
                 .with_correlation(correlation.value_or(run));
    EXPECT_TRUE(harness.real->append(e));
    return e;
  }
  // One model reply calling read_file and its result of `result_bytes` bytes.
  void tool_turn(int n, std::size_t result_bytes = 10, std::optional<util::Uuid> correlation = {}) {
    const std::string id = "call-" + std::to_string(n);
    append(
        events::LlmCallCompleted{
            .response_message = Message::assistant(
                "turn " + std::to_string(n),
                {ToolCallInfo{id, "read_file", R"({"path":"f)" + std::to_string(n) + R"("})"}}),
            .has_tool_calls = true},
        correlation);
    append(events::ToolCallCompleted{.call_id = id, .result = std::string(result_bytes, 'r')},
           correlation);
  }

  // Tests pass "compaction" here to find the events a summariser call recorded on this stream.
  std::vector<events::Event> of_source(const std::string& source) {
    std::vector<events::Event> out;
    for (auto& e : harness.stream(stream)) {
      if (e.source == source) out.push_back(e);
    }
    return out;
  }
};

// With no history the list is only the prefix; with memory, one extra system message lists notes
// by key, so "empty" comes before "plan" although it was written second.
TEST_F(BuilderFixture, FirstBuildHoldsPromptTaskAndMemory) {
  auto b = builder();
  auto h = history();
  auto first = b.build(h);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->messages, (std::vector<Message>{Message::system("You are careful."),
                                                   Message::user("Do the task.")}));
  // The reported size is context_chars of the list, so callers need not measure again.
  EXPECT_EQ(first->chars, context_chars(first->messages));

  b.system_prompt.clear();
  b.user_text.clear();
  auto memory = tools::AgentMemory::create(harness.bus);
  b.memory = memory;
  // The empty system prompt still yields a message while the empty task yields none, so the count
  // is one.
  EXPECT_EQ(b.build(h)->messages.size(), 1u);  // an empty memory adds no message

  const auto corr = util::Uuid::new_v4();
  // 199 bytes and a two-byte letter across the 200-byte cut: the letter goes whole.
  ASSERT_TRUE(memory->write("plan", std::string(199, 'p') + "\xC3\xA9tail", "run", corr));
  ASSERT_TRUE(memory->write("empty", "", "run", corr));
  auto second = b.build(h);
  ASSERT_TRUE(second);
  // The plan value keeps its 199 bytes and drops the letter and "tail" with no ellipsis added; the
  // empty note still gets its "empty: " line.
  EXPECT_EQ(second->messages,
            (std::vector<Message>{
                Message::system(""),
                Message::system("[memory]\nempty: \nplan: " + std::string(199, 'p') + "\n")}));
}

TEST_F(BuilderFixture, HistoryIsMaskedOnEveryBuild) {
  // Turns 0 to 2 fill sequences 1 to 6, giving six messages after the two-message prefix.
  for (int i = 0; i < 3; ++i) tool_turn(i);
  auto built = build({.observation_window = 1});
  ASSERT_TRUE(built);
  ASSERT_EQ(built->messages.size(), 2u + 6u);
  // With a window of one, turns 0 and 1 are masked; index 3 is turn 0's result, and index 7, turn
  // 2's result, keeps its ten bytes.
  EXPECT_EQ(std::get<Message::ToolResult>(built->messages[3].value).content,
            "[masked: read_file(\"f0\") \xE2\x86\x92 ok, 10 chars]");
  EXPECT_EQ(std::get<Message::ToolResult>(built->messages[7].value).content, std::string(10, 'r'));
  // The default config asks no summariser, so masking alone happens here.
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(BuilderFixture, HistoryHoldsOnlyTheRunsOwnEvents) {
  // Two runs on one step stream, their turns interleaved, each with a compaction of its own.
  const auto other = util::Uuid::new_v4();
  // Sequences: turn 0 is 1-2, the other run's turn is 3-4, turn 1 is 5-6 and the other run's
  // message is 7.
  tool_turn(0, 10);
  tool_turn(100, 10, other);
  tool_turn(1, 10);
  const auto others_last = append(
      events::UserMessageReceived{.content = Message::user("theirs"), .connector = "stdin"}, other);
  // A compaction has a fresh correlation of its own; only its causation points at an event, which
  // is how a history can tell whose compaction it is.
  auto compaction = [&](const events::Event& cause, std::string summary, std::uint64_t last) {
    auto e = events::Event::create(stream,
                                   events::ContextCompacted{.replaces_seq_range = {1, last},
                                                            .summary = std::move(summary)},
                                   "compaction")
                 .with_correlation(util::Uuid::new_v4())
                 .with_causation(cause.id);
    ASSERT_TRUE(harness.real->append(e));
  };
  // Seq 8, caused by the other run's event, covers 1-7, yet this run's history ignores it.
  compaction(others_last, "their summary", 7);
  const auto mine =
      append(events::UserMessageReceived{.content = Message::user("mine"), .connector = "stdin"});
  // Seq 10, caused by this run's message at seq 9, replaces only this run's turn 0 at 1-2.
  compaction(mine, "my summary", 2);
  // An event of no run at all (another writer, no correlation id) is nobody's.
  auto stray = events::Event::create(
      stream, events::UserMessageReceived{.content = Message::user("stray"), .connector = "x"},
      "other");
  ASSERT_TRUE(harness.real->append(stray));

  auto h = history();
  EXPECT_EQ(
      std::vector<Message>(h.messages().begin(), h.messages().end()),
      (std::vector<Message>{
          Message::system("[compacted history]\nmy summary"),
          Message::assistant("turn 1", {ToolCallInfo{"call-1", "read_file", R"({"path":"f1"})"}}),
          Message::tool_result("call-1", std::string(10, 'r')), Message::user("mine")}));
  // The summary takes the sequence at the start of its range, 1, followed by turn 1 at 5 and 6 and
  // the message at 9; seqs 3, 4, 7, 8, 10 and the stray 11 are dropped.
  EXPECT_EQ(std::vector<std::uint64_t>(h.sequences().begin(), h.sequences().end()),
            (std::vector<std::uint64_t>{1, 5, 6, 9}));
}

TEST_F(BuilderFixture, RecordedEventsExtendTheHistoryWithoutReadingTheStore) {
  tool_turn(0);
  auto h = history();
  harness.store->reads_before_failure = 0;  // every read from here on fails
  auto reply = append(events::LlmCallCompleted{.response_message = Message::assistant("done"),
                                               .has_tool_calls = false});
  // Record adds the event straight to the loaded history, so the failing store is never read for
  // it.
  h.record(reply);
  h.record(append(events::LlmCallStarted{.iteration = 2}));  // carries nothing: not kept
  auto built = builder().build(h);
  ASSERT_TRUE(built) << built.error().to_string();
  // The prefix, turn 0's two messages and the recorded reply; the LlmCallStarted adds nothing.
  ASSERT_EQ(built->messages.size(), 2u + 3u);
  EXPECT_EQ(built->messages.back(), Message::assistant("done"));
  // Only a kept event moves the newest id: the later LlmCallStarted does not replace the reply's.
  EXPECT_EQ(h.newest_event_id(), reply.id);
}

// The step keeps one list across its turns and each build writes only what changed into it;
// after every event the list must be what a build from scratch gives: the prefix, the history
// masked as mask_observations masks it, measured as context_chars measures it.
TEST_F(BuilderFixture, EachBuildIntoTheSameListEqualsAFreshBuild) {
  // Assistant texts of 250 bytes are longer than the 200-byte cut masking applies, so a masked
  // turn differs visibly; each call id is `id-r` and has_tool_calls follows whether there are
  // calls.
  auto reply = [](std::string id, int results) {
    std::vector<ToolCallInfo> calls;
    for (int r = 0; r < results; ++r)
      calls.push_back({id + "-" + std::to_string(r), "read_file", R"({"path":"x"})"});
    return events::LlmCallCompleted{
        .response_message = Message::assistant(std::string(250, 'a'), calls),
        .has_tool_calls = results > 0};
  };
  auto result = [](std::string id) {
    return events::ToolCallCompleted{.call_id = std::move(id), .result = "contents"};
  };
  auto user = [](std::string text) {
    return events::UserMessageReceived{.content = Message::user(std::move(text)),
                                       .connector = "stdin"};
  };
  // A head of user messages, turns of one and two results, an answer without calls, a user
  // message and a stray result between turns, and a turn whose second result comes only
  // after a build has seen the first.
  const std::vector<events::EventKind> script = {
      user("first"),  user("second"), reply("t1", 1), result("t1-0"), reply("t2", 2),
      result("t2-0"), result("t2-1"), reply("t3", 0), user("more"),   result("stray"),
      reply("t4", 1), result("t4-0"), reply("t5", 2), result("t5-0"), result("t5-1"),
      reply("t6", 1), result("t6-0"), reply("t7", 1), result("t7-0"), user("again"),
      reply("t8", 1), result("t8-0"),
  };
  // Window 0 masks every turn and window 10 masks none of the eight replies; each window uses its
  // own stream so histories never mix.
  for (const std::uint64_t window : {0u, 1u, 3u, 10u}) {
    SCOPED_TRACE("window " + std::to_string(window));
    stream = kStream + "-" + std::to_string(window);
    auto b = builder({.observation_window = window});
    auto memory = tools::AgentMemory::create(harness.bus);
    b.memory = memory;
    StepHistory h(stream, run);
    ASSERT_TRUE(h.load(*harness.store));
    // One list kept across the whole script, as a step keeps it across turns; build_into updates
    // it in place.
    llm::ChatRequest kept;
    for (std::size_t i = 0; i < script.size(); ++i) {
      SCOPED_TRACE("after event " + std::to_string(i));
      // The event goes both into the store, for the fresh build, and into h by record.
      h.record(append(script[i]));
      // The memory note joins the prefix halfway, so the prefix grows by one message.
      if (i == script.size() / 2) {
        // At event 11 of 22 a note appears, so every later build has three prefix messages instead
        // of two.
        ASSERT_TRUE(memory->write("plan", "p", "run", run));
      }
      // build_into returns the list's size, which must match both measures below.
      auto chars = b.build_into(h, kept);
      ASSERT_TRUE(chars) << chars.error().to_string();
      // A history loaded from the store now is the reference a build from scratch starts from.
      auto from_store = history();
      auto fresh = b.build(from_store);
      ASSERT_TRUE(fresh);
      EXPECT_EQ(kept.messages, fresh->messages);
      EXPECT_EQ(*chars, context_chars(kept.messages));
      EXPECT_EQ(*chars, fresh->chars);
      // The prefix is whatever comes before the history's messages: 2 before the memory note and 3
      // after it.
      const auto prefix = static_cast<std::ptrdiff_t>(kept.messages.size() - h.messages().size());
      EXPECT_EQ(std::vector<Message>(kept.messages.begin() + prefix, kept.messages.end()),
                mask_observations(h.messages(), window));
      // Each message goes out in the wire form kept for it, which is its own.
      ASSERT_EQ(kept.written.size(), kept.messages.size());
      for (std::size_t m = 0; m < kept.messages.size(); ++m)
        EXPECT_EQ(*kept.written[m], *wire_text(kept.messages[m])) << "message " << m;
    }
    // Another window on the same history and list masks again from the start.
    auto wider = builder({.observation_window = window + 2});
    wider.memory = memory;
    ASSERT_TRUE(wider.build_into(h, kept));
    EXPECT_EQ(kept.messages, wider.build(h)->messages);
    for (std::size_t m = 0; m < kept.messages.size(); ++m)
      EXPECT_EQ(*kept.written[m], *wire_text(kept.messages[m])) << "message " << m;
  }
}

TEST_F(BuilderFixture, StoreFailureEndsTheLoad) {
  // Zero reads before failure makes the very first read, the load itself, fail.
  harness.store->reads_before_failure = 0;
  StepHistory h(stream, run);
  auto loaded = h.load(*harness.store);
  ASSERT_FALSE(loaded);
  // Wrapping the store error adds "event store error: " ahead of the harness's own message.
  EXPECT_EQ(ContextError::store(loaded.error()).to_string(),
            "event store error: connection error: database is locked");
}

// Only the soft cap is near the size: the hard cap is far above it and window 10 masks none of six
// turns; with a delta of -1 the soft cap sits one below the size.
ContextConfig caps_around(std::uint64_t size, std::int64_t soft_delta) {
  return {
      .observation_window = 10,
      .soft_cap_chars = static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + soft_delta),
      .hard_cap_chars = 1'000'000,
      .min_tail_turns = 4};
}

TEST_F(BuilderFixture, SoftCapTriggersOnlyWhenExceeded) {
  for (int i = 0; i < 6; ++i) tool_turn(i, 100);
  // Six turns of 100-byte results measured with no caps are the size the caps are set around.
  const auto size = build()->chars;

  // A soft cap equal to the size is not exceeded, so this build compacts nothing.
  EXPECT_TRUE(build(caps_around(size, 0)));
  EXPECT_TRUE(provider->requests().empty()) << "an equal size does not compact";

  // The usage {40, 7} reappears in the recorded LlmCallCompleted event.
  provider->push_text("The agent read six files.", {40, 7});
  auto h = history();
  const std::vector<Message> history_before(h.messages().begin(), h.messages().end());
  // Taken before the build, since the compaction's events must name this id as their cause.
  const auto cause = h.newest_event_id();
  // Six turns with a tail of four leave turns 0 and 1, sequences 1 to 4, to summarise.
  auto built = builder(caps_around(size, -1)).build(h);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->chars, context_chars(built->messages));

  // The request: the summariser prompt and the transcript of the first two turns.
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_TRUE(request.tools.empty());
  // The summariser call has no tools, temperature 0.3 and at most 1024 tokens.
  EXPECT_EQ(request.temperature, 0.3f);
  EXPECT_EQ(request.max_tokens, 1024u);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0], Message::system(std::string(kSummariserPrompt)));
  EXPECT_EQ(request.messages[1],
            Message::user("Assistant: turn 0\nTool result: " + std::string(100, 'r') +
                          "\nAssistant: turn 1\nTool result: " + std::string(100, 'r') + "\n"));

  // Its three events, on the step stream, with a correlation of their own, caused by the run's
  // newest event, which ties them to the run.
  const auto recorded = of_source("compaction");
  ASSERT_EQ(recorded.size(), 3u);
  ASSERT_TRUE(recorded[0].correlation_id);
  EXPECT_NE(recorded[0].correlation_id, run);
  for (const auto& e : recorded) {
    EXPECT_EQ(e.correlation_id, recorded[0].correlation_id);
    EXPECT_EQ(e.causation_id, cause);
  }
  EXPECT_EQ(recorded[0].kind, events::EventKind(events::LlmCallStarted{
                                  .iteration = 0,
                                  .message_count = 2,
                                  .approx_context_chars = context_chars(request.messages)}));
  EXPECT_EQ(recorded[1].kind,
            events::EventKind(events::LlmCallCompleted{
                .response_message = Message::assistant("The agent read six files."),
                .has_tool_calls = false,
                .usage = llm::TokenUsage{40, 7},
                .content_preview = "The agent read six files."}));
  // Sequences 1-4 are the first two turns.
  const auto summarised = std::span(history_before).first(4);
  // bytes_saved is the four replaced messages' size minus the 25 bytes of the summary text, so it
  // can go negative.
  EXPECT_EQ(recorded[2].kind,
            events::EventKind(events::ContextCompacted{
                .replaces_seq_range = {1, 4},
                .summary = "The agent read six files.",
                .bytes_saved = static_cast<std::int64_t>(context_chars(summarised)) - 25}));

  // The same build's list: prefix, summary, the turns after the span, the summariser's reply.
  ASSERT_EQ(built->messages.size(), 2u + 1u + 8u + 1u);
  // The summary sits right after the prefix, before turn 2's assistant message.
  EXPECT_EQ(built->messages[2], Message::system("[compacted history]\nThe agent read six files."));
  EXPECT_EQ(
      built->messages[3],
      Message::assistant("turn 2", {ToolCallInfo{"call-2", "read_file", R"({"path":"f2"})"}}));
  EXPECT_EQ(built->messages.back(), Message::assistant("The agent read six files."));

  // The next build of the same history does not ask again, and a step that reads the stream
  // afresh (a resumed one) finds the compaction as the run's.
  auto next = builder(caps_around(size, 0)).build(h);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->messages, built->messages);
  auto reread = build(caps_around(size, 0));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->messages, built->messages);
  // Both rebuilds reuse the one recorded compaction, so the provider still has a single request.
  EXPECT_EQ(provider->requests().size(), 1u);
}

// User messages before the last summarised turn are summarised with it, and show up in the
// transcript as "User:" lines.
TEST_F(BuilderFixture, SpanTakesTheSingleMessagesBeforeTheLastSummarisedTurn) {
  append(events::UserMessageReceived{.content = Message::user("hello"), .connector = "stdin"});
  tool_turn(0, 50);
  append(events::UserMessageReceived{.content = Message::user("more"), .connector = "stdin"});
  for (int i = 1; i < 3; ++i) tool_turn(i, 50);
  provider->push_text("S");
  // A soft cap of zero is exceeded by any list, and a tail of one keeps only turn 2 (sequences
  // 7-8).
  auto built = build({.soft_cap_chars = 0, .min_tail_turns = 1});
  ASSERT_TRUE(built);
  const auto compacted = of_source("compaction");
  ASSERT_EQ(compacted.size(), 3u);
  // user(1), turn 0 (2-3), user(4), turn 1 (5-6) are summarised; turn 2 stays.
  EXPECT_EQ(compacted[2].kind.get_if<events::ContextCompacted>()->replaces_seq_range,
            (std::pair<std::uint64_t, std::uint64_t>{1, 6}));
  EXPECT_EQ(provider->requests()[0].messages[1],
            Message::user("User: hello\nAssistant: turn 0\nTool result: " + std::string(50, 'r') +
                          "\nUser: more\nAssistant: turn 1\nTool result: " + std::string(50, 'r') +
                          "\n"));
}

// Four turns and a tail of four leave nothing to summarise, so the hard cap meets the uncompacted
// size.
TEST_F(BuilderFixture, NoCompactionWithoutMoreTurnsThanTheTail) {
  for (int i = 0; i < 4; ++i) tool_turn(i, 100);
  const auto size = build()->chars;
  // The error reports the measured size and the cap, giving "N chars > 100 hard cap".
  auto built = build({.soft_cap_chars = 10, .hard_cap_chars = 100, .min_tail_turns = 4});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(),
            "context exceeds hard cap: " + std::to_string(size) + " chars > 100 hard cap");
  EXPECT_TRUE(provider->requests().empty());
  EXPECT_TRUE(of_source("compaction").empty());

  // No provider or no bus: never compacts.
  tool_turn(4, 100);
  // A tail of zero would allow summarising every turn, so only the missing bus or provider is what
  // keeps these builds from compacting.
  auto b = builder({.soft_cap_chars = 10, .min_tail_turns = 0});
  b.bus = nullptr;
  auto h = history();
  EXPECT_TRUE(b.build(h));
  b = builder({.soft_cap_chars = 10, .min_tail_turns = 0});
  b.provider = nullptr;
  EXPECT_TRUE(b.build(h));
  EXPECT_TRUE(provider->requests().empty());
}

// A summariser error does not fail the build: the list stays the uncompacted one.
TEST_F(BuilderFixture, FailedSummaryLeavesOnlyItsStartAndTheListUnchanged) {
  for (int i = 0; i < 6; ++i) tool_turn(i, 100);
  const auto plain = build()->messages;
  provider->push(std::unexpected(llm::LlmError::api(503, "overloaded")));
  auto built = build({.soft_cap_chars = 1});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->messages, plain);
  const auto recorded = of_source("compaction");
  ASSERT_EQ(recorded.size(), 1u);
  // The start event is recorded before the call, so it alone survives the failure.
  EXPECT_TRUE(recorded[0].kind.is<events::LlmCallStarted>());
}

// The summary comes only from an assistant reply's text; a reply with no text, or not from the
// assistant, gives an empty summary.
TEST_F(BuilderFixture, SummaryEdgeCases) {
  struct Case {
    const char* name;
    llm::ChatResponse reply;
    std::string summary;
  };
  const std::string long_summary(300, 's');
  const std::vector<Case> cases = {
      {"tool-calling reply without text",
       {Message::assistant(std::nullopt, {ToolCallInfo{"x", "t", "{}"}}), "m", {}},
       ""},
      {"reply that is not an assistant message", {Message::user("odd"), "m", {}}, ""},
      {"summary longer than what it replaces",
       {Message::assistant(long_summary), "m", {}},
       long_summary},
  };
  for (const auto& c : cases) {
    // A new stream per case, so of_source sees only this case's three events.
    stream = std::string("case:step:") + c.name;
    for (int i = 0; i < 6; ++i) tool_turn(i, 5);
    auto h = history();
    // With six turns and a tail of four, the first four history messages, turns 0 and 1, are the
    // ones replaced.
    const auto replaced = static_cast<std::int64_t>(context_chars(h.messages().first(4)));
    provider->push(c.reply);
    auto built = builder({.soft_cap_chars = 1, .min_tail_turns = 4}).build(h);
    ASSERT_TRUE(built) << c.name;
    auto recorded = of_source("compaction");
    ASSERT_EQ(recorded.size(), 3u) << c.name;
    const auto* compacted = recorded[2].kind.get_if<events::ContextCompacted>();
    ASSERT_NE(compacted, nullptr);
    EXPECT_EQ(compacted->summary, c.summary) << c.name;
    // For the 300-byte summary this is negative, since it is longer than what it replaces.
    EXPECT_EQ(compacted->bytes_saved, replaced - static_cast<std::int64_t>(c.summary.size()))
        << c.name;
    // The preview is the summary's first 100 bytes, or all of it when shorter.
    EXPECT_EQ(recorded[1].kind.get_if<events::LlmCallCompleted>()->content_preview,
              c.summary.substr(0, 100))
        << c.name;
  }
}

TEST_F(BuilderFixture, HardCapAppliesAfterCompaction) {
  for (int i = 0; i < 6; ++i) tool_turn(i, 100);
  const auto size = build()->chars;
  // The hard cap refuses only a size above it.
  EXPECT_TRUE(build({.hard_cap_chars = size})) << "a size equal to the cap is sent";

  // The compacted size, found on a copy of the stream; a cap just below it refuses the same
  // compaction on the original.
  const std::string summary(50, 'z');
  const std::string original = stream;
  // The copy holds the same turns, so its compacted size equals what the original would reach.
  stream = "copy:step:a";
  for (int i = 0; i < 6; ++i) tool_turn(i, 100);
  provider->push_text(summary);
  const auto after = build({.soft_cap_chars = 1})->chars;

  stream = original;
  provider->push_text(summary);
  // The cap is checked after compaction: one byte below the compacted size fails, and the error
  // reports that compacted size.
  auto built = build({.soft_cap_chars = 1, .hard_cap_chars = after - 1});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "context exceeds hard cap: " + std::to_string(after) +
                                           " chars > " + std::to_string(after - 1) + " hard cap");
}

TEST_F(BuilderFixture, UnrecordedCompactionLeavesThePlainList) {
  for (int i = 0; i < 6; ++i) tool_turn(i, 100);
  const auto plain = build()->messages;
  // The summariser's call cannot be recorded: it is not made, and the list is the plain one.
  harness.store->fail_appends = true;
  provider->push_text("unused");
  auto built = build({.soft_cap_chars = 1});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->messages, plain);
  // No request is made, so the pushed reply stays unused.
  EXPECT_TRUE(provider->requests().empty());
  EXPECT_TRUE(of_source("compaction").empty());
}

TEST(SummariserPrompt, IsTheFixedText) {
  // The prompt is checked by its length and closing words only.
  EXPECT_EQ(kSummariserPrompt.size(), 395u);
  EXPECT_TRUE(kSummariserPrompt.ends_with("the summary replaces them entirely."));
}

}  // namespace
}  // namespace velk::runtime
