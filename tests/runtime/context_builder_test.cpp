#include "runtime/context_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime_test_support.hpp"

namespace velk::runtime {
namespace {

using llm::Message;
using llm::ToolCallInfo;

const std::string kStream = "pipeline-p-1:step:a";

struct BuilderFixture : ::testing::Test {
  test::StoreHarness harness;
  std::shared_ptr<test::ScriptedProvider> provider = std::make_shared<test::ScriptedProvider>();
  std::string stream = kStream;

  ContextBuilder builder(ContextConfig config = {}) {
    ContextBuilder b;
    b.stream_id = stream;
    b.system_prompt = "You are careful.";
    b.user_text = "Do the task.";
    b.store = harness.store;
    b.config = config;
    b.provider = provider;
    b.bus = harness.bus;
    return b;
  }

  void append(events::EventKind kind, const std::string& source = "engine") {
    auto e = events::Event::create(stream, std::move(kind), source);
    ASSERT_TRUE(harness.real->append(e));
  }
  // One model reply calling read_file and its result of `result_bytes` bytes.
  void tool_turn(int n, std::size_t result_bytes = 10) {
    const std::string id = "call-" + std::to_string(n);
    append(events::LlmCallCompleted{
        .response_message = Message::assistant(
            "turn " + std::to_string(n),
            {ToolCallInfo{id, "read_file", R"({"path":"f)" + std::to_string(n) + R"("})"}}),
        .has_tool_calls = true});
    append(events::ToolCallCompleted{.call_id = id, .result = std::string(result_bytes, 'r')});
  }

  std::vector<events::Event> of_source(const std::string& source) {
    std::vector<events::Event> out;
    for (auto& e : harness.stream(stream)) {
      if (e.source == source) out.push_back(e);
    }
    return out;
  }
};

TEST_F(BuilderFixture, FirstBuildHoldsPromptTaskAndMemory) {
  auto b = builder();
  auto first = b.build();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, (std::vector<Message>{Message::system("You are careful."),
                                          Message::user("Do the task.")}));
  EXPECT_EQ(context_chars(*first), b.system_prompt.size() + b.user_text.size());

  b.system_prompt.clear();
  b.user_text.clear();
  auto memory = tools::AgentMemory::create(harness.bus);
  b.memory = memory;
  EXPECT_EQ(b.build()->size(), 1u);  // an empty memory adds no message

  const auto corr = util::Uuid::new_v4();
  // 199 bytes and a two-byte letter across the 200-byte cut: the letter goes whole.
  ASSERT_TRUE(memory->write("plan", std::string(199, 'p') + "\xC3\xA9tail", "run", corr));
  ASSERT_TRUE(memory->write("empty", "", "run", corr));
  auto second = b.build();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second,
            (std::vector<Message>{
                Message::system(""),
                Message::system("[memory]\nempty: \nplan: " + std::string(199, 'p') + "\n")}));
}

TEST_F(BuilderFixture, HistoryIsRebuiltAndMaskedOnEveryBuild) {
  for (int i = 0; i < 3; ++i) tool_turn(i);
  auto b = builder({.observation_window = 1});
  auto built = b.build();
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 2u + 6u);
  EXPECT_EQ(std::get<Message::ToolResult>((*built)[3].value).content,
            "[masked: read_file(\"f0\") \xE2\x86\x92 ok, 10 chars]");
  EXPECT_EQ(std::get<Message::ToolResult>((*built)[7].value).content, std::string(10, 'r'));
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(BuilderFixture, StoreFailureEndsTheBuild) {
  harness.store->reads_before_failure = 0;
  auto built = builder().build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "event store error: connection error: database is locked");
}

// Six turns with results of 100 bytes: the context is prefix + 6 * (6 + 100).
ContextConfig caps_around(std::uint64_t size, std::int64_t soft_delta) {
  return {
      .observation_window = 10,
      .soft_cap_chars = static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + soft_delta),
      .hard_cap_chars = 1'000'000,
      .min_tail_turns = 4};
}

TEST_F(BuilderFixture, SoftCapTriggersOnlyWhenExceeded) {
  for (int i = 0; i < 6; ++i) tool_turn(i, 100);
  const auto size = context_chars(*builder().build());

  EXPECT_TRUE(builder(caps_around(size, 0)).build());
  EXPECT_TRUE(provider->requests().empty()) << "an equal size does not compact";

  provider->push_text("The agent read six files.", {40, 7});
  auto b = builder(caps_around(size, -1));
  auto built = b.build();
  ASSERT_TRUE(built) << built.error().to_string();

  // The request: the summariser prompt and the transcript of the first two turns.
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.temperature, 0.3f);
  EXPECT_EQ(request.max_tokens, 1024u);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0], Message::system(std::string(kSummariserPrompt)));
  EXPECT_EQ(request.messages[1],
            Message::user("Assistant: turn 0\nTool result: " + std::string(100, 'r') +
                          "\nAssistant: turn 1\nTool result: " + std::string(100, 'r') + "\n"));

  // Its three events, on the step stream, with a correlation of their own.
  const auto recorded = of_source("compaction");
  ASSERT_EQ(recorded.size(), 3u);
  ASSERT_TRUE(recorded[0].correlation_id);
  for (const auto& e : recorded) {
    EXPECT_EQ(e.correlation_id, recorded[0].correlation_id);
    EXPECT_EQ(e.causation_id, std::nullopt);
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
  // Sequences 1-4 are the first two turns; "turn N" has 6 bytes.
  EXPECT_EQ(recorded[2].kind,
            events::EventKind(events::ContextCompacted{.replaces_seq_range = {1, 4},
                                                       .summary = "The agent read six files.",
                                                       .bytes_saved = 2 * (6 + 100) - 25}));

  // The same build's list: prefix, summary, the turns after the span, the summariser's reply.
  ASSERT_EQ(built->size(), 2u + 1u + 8u + 1u);
  EXPECT_EQ((*built)[2], Message::system("[compacted history]\nThe agent read six files."));
  EXPECT_EQ((*built)[3], Message::assistant(
                             "turn 2", {ToolCallInfo{"call-2", "read_file", R"({"path":"f2"})"}}));
  EXPECT_EQ(built->back(), Message::assistant("The agent read six files."));

  // The next build finds the compaction in the stream and does not ask again.
  auto next = builder(caps_around(size, 0)).build();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, *built);
  EXPECT_EQ(provider->requests().size(), 1u);
}

TEST_F(BuilderFixture, SpanTakesTheSingleMessagesBeforeTheLastSummarisedTurn) {
  append(events::UserMessageReceived{.content = Message::user("hello"), .connector = "stdin"});
  tool_turn(0, 50);
  append(events::UserMessageReceived{.content = Message::user("more"), .connector = "stdin"});
  for (int i = 1; i < 3; ++i) tool_turn(i, 50);
  provider->push_text("S");
  auto built = builder({.soft_cap_chars = 0, .min_tail_turns = 1}).build();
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

TEST_F(BuilderFixture, NoCompactionWithoutMoreTurnsThanTheTail) {
  for (int i = 0; i < 4; ++i) tool_turn(i, 100);
  auto built = builder({.soft_cap_chars = 10, .hard_cap_chars = 100, .min_tail_turns = 4}).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "context exceeds hard cap: 452 chars > 100 hard cap");
  EXPECT_TRUE(provider->requests().empty());
  EXPECT_TRUE(of_source("compaction").empty());

  // No provider or no bus: never compacts.
  tool_turn(4, 100);
  auto b = builder({.soft_cap_chars = 10, .min_tail_turns = 0});
  b.bus = nullptr;
  EXPECT_TRUE(b.build());
  b = builder({.soft_cap_chars = 10, .min_tail_turns = 0});
  b.provider = nullptr;
  EXPECT_TRUE(b.build());
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(BuilderFixture, FailedSummaryLeavesOnlyItsStartAndTheListUnchanged) {
  for (int i = 0; i < 6; ++i) tool_turn(i, 100);
  const auto plain = *builder().build();
  provider->push(std::unexpected(llm::LlmError::api(503, "overloaded")));
  auto built = builder({.soft_cap_chars = 1}).build();
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, plain);
  const auto recorded = of_source("compaction");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].kind.is<events::LlmCallStarted>());
}

TEST_F(BuilderFixture, SummaryEdgeCases) {
  struct Case {
    const char* name;
    llm::ChatResponse reply;
    std::string summary;
    std::int64_t bytes_saved;
  };
  const std::string long_summary(300, 's');
  const std::vector<Case> cases = {
      {"tool-calling reply without text",
       {Message::assistant(std::nullopt, {ToolCallInfo{"x", "t", "{}"}}), "m", {}},
       "",
       2 * (6 + 5)},
      {"reply that is not an assistant message", {Message::user("odd"), "m", {}}, "", 2 * (6 + 5)},
      {"summary longer than what it replaces",
       {Message::assistant(long_summary), "m", {}},
       long_summary,
       2 * (6 + 5) - 300},
  };
  for (const auto& c : cases) {
    stream = std::string("case:step:") + c.name;
    ContextBuilder b = builder({.soft_cap_chars = 1, .min_tail_turns = 4});
    for (int i = 0; i < 6; ++i) tool_turn(i, 5);
    provider->push(c.reply);
    auto built = b.build();
    ASSERT_TRUE(built) << c.name;
    auto recorded = of_source("compaction");
    ASSERT_EQ(recorded.size(), 3u) << c.name;
    const auto* compacted = recorded[2].kind.get_if<events::ContextCompacted>();
    ASSERT_NE(compacted, nullptr);
    EXPECT_EQ(compacted->summary, c.summary) << c.name;
    EXPECT_EQ(compacted->bytes_saved, c.bytes_saved) << c.name;
    EXPECT_EQ(recorded[1].kind.get_if<events::LlmCallCompleted>()->content_preview,
              c.summary.substr(0, 100))
        << c.name;
  }
}

TEST_F(BuilderFixture, HardCapAppliesAfterCompaction) {
  for (int i = 0; i < 6; ++i) tool_turn(i, 100);
  const auto size = context_chars(*builder().build());
  EXPECT_TRUE(builder({.hard_cap_chars = size}).build()) << "a size equal to the cap is sent";

  // The summary replaces two turns but adds itself twice: still above a cap set just below
  // the compacted size.
  const std::string summary(50, 'z');
  provider->push_text(summary);
  const std::uint64_t after =
      size - 2 * (6 + 100) + 2 * summary.size() + std::string("[compacted history]\n").size();
  auto built = builder({.soft_cap_chars = 1, .hard_cap_chars = after - 1}).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "context exceeds hard cap: " + std::to_string(after) +
                                           " chars > " + std::to_string(after - 1) + " hard cap");
}

TEST_F(BuilderFixture, StoreFaultsDuringCompaction) {
  for (int i = 0; i < 6; ++i) tool_turn(i, 100);

  // Publishing fails: ignored; nothing was recorded, so the reread list is the plain one.
  harness.store->fail_appends = true;
  provider->push_text("lost");
  auto built = builder({.soft_cap_chars = 1}).build();
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(provider->requests().size(), 1u);
  EXPECT_TRUE(of_source("compaction").empty());
  harness.store->fail_appends = false;

  // The read after recording fails: the build fails with the store error.
  harness.store->reads_before_failure = 1;
  provider->push_text("kept");
  built = builder({.soft_cap_chars = 1}).build();
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().get_if<ContextError::Store>(), nullptr);
  EXPECT_EQ(of_source("compaction").size(), 3u);
}

TEST(SummariserPrompt, IsTheFixedText) {
  EXPECT_EQ(kSummariserPrompt.size(), 395u);
  EXPECT_TRUE(kSummariserPrompt.ends_with("the summary replaces them entirely."));
}

}  // namespace
}  // namespace velk::runtime
