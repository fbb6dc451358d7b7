/*
 * Tests the helpers that measure, shorten and rebuild a conversation: context_chars and wire_text
 * against the OpenAI provider's request body, preview_text, masked_observation, group_tool_turns,
 * mask_observations, the history builders from stream events, and render_masked_transcript. The
 * local tool_turn and conversation helpers lay out lists with a two-message head followed by two
 * messages per turn, and several tests lean on that layout to work out indices.
 */
#include "runtime/context_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/openai.hpp"
#include "net/http_client.hpp"

namespace velk::runtime {
namespace {

using llm::ContentPart;
using llm::Message;
using llm::ToolCallInfo;

// Multi-byte markers that preview_text and masked_observation put into their output.
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kArrow = "\xE2\x86\x92";

// One tool turn: an assistant message calling `tool` and its result.
std::vector<Message> tool_turn(int n, const std::string& tool = "read_file",
                               const std::string& result = "contents") {
  // Ids are call-<n> and arguments name path f<n>, so each turn's masked line names its own file.
  const std::string id = "call-" + std::to_string(n);
  return {
      Message::assistant("step " + std::to_string(n),
                         {ToolCallInfo{id, tool, R"({"path":"f)" + std::to_string(n) + R"("})"}}),
      Message::tool_result(id, result)};
}

// Turn k sits at indices 2+2k and 3+2k, after the system prompt and task.
std::vector<Message> conversation(int turns) {
  std::vector<Message> out{Message::system("prompt"), Message::user("task")};
  for (int i = 0; i < turns; ++i) {
    auto t = tool_turn(i);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

// Only a tool result counts, and only when its content starts with the masked marker.
bool is_masked(const Message& m) {
  const auto* r = m.get_if<Message::ToolResult>();
  return r != nullptr && r->content.starts_with("[masked: ");
}

// The size is the messages as the request carries them, framing, ids, names and arguments
// included: each case is the literal JSON text that is sent.
TEST(ContextChars, CountsWhatTheRequestHolds) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "[]"},
      {"system and user",
       {Message::system("abc"), Message::user("de")},
       R"([{"role":"system","content":"abc"},{"role":"user","content":"de"}])"},
      {"assistant with calls and no content",
       {Message::assistant(std::nullopt, {ToolCallInfo{"id", "read_file", R"({"path":"x"})"}})},
       R"([{"role":"assistant","tool_calls":[{"id":"id","type":"function","function":)"
       R"({"name":"read_file","arguments":"{\"path\":\"x\"}"}}]}])"},
      {"assistant with content and two calls",
       {Message::assistant("look", {ToolCallInfo{"a", "read_file", R"({"path":"x"})"},
                                    ToolCallInfo{"b", "web_search", "{}"}})},
       R"([{"role":"assistant","content":"look","tool_calls":[{"id":"a","type":"function",)"
       R"("function":{"name":"read_file","arguments":"{\"path\":\"x\"}"}},{"id":"b",)"
       R"("type":"function","function":{"name":"web_search","arguments":"{}"}}]}])"},
      {"assistant with an empty text and no calls, then one without either",
       {Message::assistant(""), Message::assistant(std::nullopt)},
       R"([{"role":"assistant","content":""},{"role":"assistant"}])"},
      {"tool result with its id",
       {Message::tool_result("a-long-call-id", "1234")},
       R"([{"role":"tool","content":"1234","tool_call_id":"a-long-call-id"}])"},
      {"images are not sent",
       {Message::user_multimodal({ContentPart::text("ab"),
                                  ContentPart::image_base64("image/png", "AAAA"),
                                  ContentPart::text("c")})},
       R"([{"role":"user","content":"ab\nc"}])"},
      {"escapes and bytes, not characters",
       {Message::user("\"\xC3\xA9\x01")},
       "[{\"role\":\"user\",\"content\":\"\\\"\xC3\xA9\\u0001\"}]"},
  };
  // The test calls only request_body, comparing bodies without sending anything.
  const llm::OpenAiProvider provider(std::make_shared<net::HttpClient>(), "http://127.0.0.1:9",
                                     std::nullopt, "m");
  // A body is this head, the messages array and a closing brace, so the array is body size minus
  // head minus one.
  const std::string head = R"({"model":"m","messages":)";
  for (const auto& c : cases) {
    EXPECT_EQ(context_chars(c.messages), c.sent.size()) << c.name;
    // The provider's own body must hold exactly the text context_chars measured.
    EXPECT_EQ(provider.request_body({.messages = c.messages}), head + c.sent + "}") << c.name;
    // A request that carries each message's wire form sends those texts: the same body.
    llm::ChatRequest kept{.messages = c.messages};
    // One wire text per message, in order, is the shape the provider uses as given.
    for (const auto& m : c.messages) kept.written.push_back(wire_text(m));
    EXPECT_EQ(provider.request_body(kept), head + c.sent + "}") << c.name;
  }

  // A large tool argument counts whole, and the measure is exactly the request's messages.
  const std::string big = R"({"path":"out.txt","content":")" + std::string(100'000, 'w') + "\"}";
  const std::vector<Message> messages{
      Message::system("prompt"), Message::user("task"),
      Message::assistant(std::nullopt, {ToolCallInfo{"call_1", "write_file", big}}),
      Message::tool_result("call_1", "wrote 100000 bytes")};
  const std::string body = provider.request_body({.messages = messages});
  ASSERT_TRUE(body.starts_with(head) && body.ends_with("}")) << body.substr(0, 80);
  // Wire forms that are not one per message are not the messages': they are written afresh.
  EXPECT_EQ(provider.request_body(
                {.messages = messages, .written = {std::make_shared<const std::string>("{}")}}),
            body);
  // The measure equals the array part of the body to the byte.
  EXPECT_EQ(context_chars(messages), body.size() - head.size() - 1);
  EXPECT_GT(context_chars(messages), 100'000u);
}

// Sixty bytes pass whole; longer text keeps at most 59 bytes, backs off to a character boundary,
// and ends with the ellipsis marker.
TEST(PreviewText, CutsPastSixtyBytesOnACharacterBoundary) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(59, 'a') + kEllipsis},
      // 58 bytes and a two-byte letter straddling byte 59: the letter goes whole.
      {std::string(58, 'a') + "\xC3\xA9" + "zz", std::string(58, 'a') + kEllipsis},
  };
  // 61 bytes become 59 plus the marker; the straddling two-byte letter makes the cut fall at 58.
  for (const auto& c : cases) EXPECT_EQ(preview_text(c.in), c.out) << c.in;
}

// Each line gives the tool, an argument preview in parentheses when one is found, ok or error, and
// the result's size in bytes.
TEST(MaskedObservation, NamesToolPreviewOutcomeAndSize) {
  const std::string error20 = "[tool error] 1234567";  // 20 bytes
  ASSERT_EQ(error20.size(), 20u);
  struct Case {
    const char* tool;
    std::string arguments;
    std::string result;
    std::string line;
  };
  // read_file previews path, the shell tool command, write_memory key and web_search query; a path
  // that is not a string, or arguments that are not an object, give no parentheses.
  const std::vector<Case> cases = {
      {"read_file", R"({"path":"a.txt"})", error20,
       "[masked: read_file(\"a.txt\") " + kArrow + " error, 20 chars]"},
      {"read_file", "not json", error20, "[masked: read_file " + kArrow + " error, 20 chars]"},
      {"read_file", R"(["a.txt"])", "ok", "[masked: read_file " + kArrow + " ok, 2 chars]"},
      {"read_file", R"({"path":7,"other":"x"})", "",
       "[masked: read_file " + kArrow + " ok, 0 chars]"},
      {"execute_shell_command", R"({"timeout_secs":5,"command":"ls -l"})", "[denied by policy]",
       "[masked: execute_shell_command(\"ls -l\") " + kArrow + " error, 18 chars]"},
      {"write_memory", R"({"content":"c","key":"k"})", "[rejected]",
       "[masked: write_memory(\"k\") " + kArrow + " error, 10 chars]"},
      {"web_search", R"({"query":"q"})", "[requires approval]",
       "[masked: web_search(\"q\") " + kArrow + " error, 19 chars]"},
      // Another tool: the first string member in key order.
      {"mcp__fs__list", R"({"zeta":"z","alpha":1,"beta":"b"})", " [tool error]",
       "[masked: mcp__fs__list(\"b\") " + kArrow + " ok, 13 chars]"},
      {"custom", R"({"n":1})", "x", "[masked: custom " + kArrow + " ok, 1 chars]"},
      {"custom", R"({"a":")" + std::string(61, 'q') + R"("})", "x",
       "[masked: custom(\"" + std::string(59, 'q') + kEllipsis + "\") " + kArrow + " ok, 1 chars]"},
  };
  for (const auto& c : cases) {
    // The " [tool error]" case is ok because of its leading space, and a 61-byte argument is
    // previewed as preview_text cuts it.
    EXPECT_EQ(masked_observation(c.tool, c.arguments, c.result), c.line) << c.tool << c.arguments;
  }
}

// A turn is half-open, begin to end: the assistant at 2 takes results 3 and 4; a result after the
// system or a user message stays a single.
TEST(GroupToolTurns, AssistantsOpenTurnsThatTakeTheFollowingResults) {
  const std::vector<Message> messages = {
      Message::system("s"),                                   // 0
      Message::tool_result("orphan", "r"),                    // 1: follows no assistant
      Message::assistant("a", {ToolCallInfo{"1", "t", ""}}),  // 2
      Message::tool_result("1", "r"),                         // 3
      Message::tool_result("1", "r"),                         // 4
      Message::assistant("plain"),                            // 5: no calls, still a turn
      Message::user("u"),                                     // 6
      Message::tool_result("x", "r"),                         // 7: after a user message
  };
  // tool_turn(5, 6) is the plain assistant alone, a turn although it makes no calls.
  const std::vector<Turn> expected = {Turn::single(0),       Turn::single(1), Turn::tool_turn(2, 5),
                                      Turn::tool_turn(5, 6), Turn::single(6), Turn::single(7)};
  EXPECT_EQ(group_tool_turns(messages), expected);
}

// The oldest max(turns - window, 0) turns are masked: 12 turns with window 10 mask turns 0 and 1.
TEST(MaskObservations, WindowDecidesHowManyOfTheOldestTurnsAreMasked) {
  struct Case {
    int turns;
    std::uint64_t window;
    int masked;
  };
  const std::vector<Case> cases = {{12, 10, 2}, {10, 10, 0}, {3, 0, 3}, {0, 0, 0}, {11, 10, 1}};
  for (const auto& c : cases) {
    const auto in = conversation(c.turns);
    const auto out = mask_observations(in, c.window);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Index i >= 2 belongs to turn (i-2)/2, so indices 2 to 5 hold the two masked turns when
      // masked is 2.
      const bool old = i >= 2 && (i - 2) / 2 < static_cast<std::size_t>(c.masked);
      // In a masked turn only the result changes; its assistant message "step n" is under 200
      // bytes and stays equal.
      if (old && in[i].is<Message::ToolResult>()) {
        EXPECT_TRUE(is_masked(out[i])) << c.turns << "/" << c.window << " at " << i;
      } else {
        EXPECT_EQ(out[i], in[i]) << c.turns << "/" << c.window << " at " << i;
      }
    }
  }
}

// Masking keeps a turn's calls but cuts its assistant text to 200 bytes plus the ellipsis, and
// names each result's tool by matching its call id.
TEST(MaskObservations, MaskedTurnKeepsItsCallsAndShortensItsText) {
  const std::string long_text = std::string(300, 'x');
  std::vector<Message> in = {
      Message::system("s"),
      Message::user("u"),
      Message::assistant(long_text, {ToolCallInfo{"a", "read_file", R"({"path":"a.txt"})"},
                                     ToolCallInfo{"b", "write_file", R"({"path":"old"})"},
                                     ToolCallInfo{"b", "write_file", R"({"path":"new"})"}}),
      Message::tool_result("a", "[tool error] no file"),
      Message::tool_result("b", "written"),
      Message::tool_result("zzz", "stray"),
      Message::assistant("no calls"),  // counts as a tool turn for the window
  };
  // Window 1 keeps the last turn, the plain assistant at 6, so the turn at 2-5 is masked, stray
  // result included.
  const auto out = mask_observations(in, 1);
  ASSERT_EQ(out.size(), in.size());
  const auto& assistant = std::get<Message::Assistant>(out[2].value);
  EXPECT_EQ(assistant.content, std::string(200, 'x') + kEllipsis);
  EXPECT_EQ(assistant.tool_calls, std::get<Message::Assistant>(in[2].value).tool_calls);
  EXPECT_EQ(out[3], Message::tool_result(
                        "a", "[masked: read_file(\"a.txt\") " + kArrow + " error, 20 chars]"));
  // A later call with the same id wins.
  EXPECT_EQ(out[4],
            Message::tool_result("b", "[masked: write_file(\"new\") " + kArrow + " ok, 7 chars]"));
  // No call has id zzz, so the tool is named "unknown" and no argument is shown.
  EXPECT_EQ(out[5], Message::tool_result("zzz", "[masked: unknown " + kArrow + " ok, 5 chars]"));
  EXPECT_EQ(out[6], in[6]);
}

TEST(MaskObservations, HeadAndSingleMessagesAreNeverTouched) {
  const std::vector<Message> only_head = {Message::system("s"), Message::user("u"),
                                          Message::user_multimodal({ContentPart::text("t")})};
  // With only head messages and no turns, even window 0 changes nothing.
  EXPECT_EQ(mask_observations(only_head, 0), only_head);

  std::vector<Message> in = {Message::system("s"), Message::tool_result("x", "lonely"),
                             Message::system("[compacted history]\nsum")};
  auto t = tool_turn(1);
  in.insert(in.end(), t.begin(), t.end());
  // The lonely result and the compacted summary are singles; only the turn at 3-4 is masked.
  const auto out = mask_observations(in, 0);
  EXPECT_EQ(out[1], in[1]);
  EXPECT_EQ(out[2], in[2]);
  EXPECT_TRUE(is_masked(out[4]));
}

// Sequence numbers are set by hand so the tests can choose gaps and ranges.
events::Event at(std::uint64_t seq, events::EventKind kind) {
  auto e = events::Event::create("run:step:a", std::move(kind), "engine");
  e.sequence = seq;
  return e;
}

TEST(HistoryFromEvents, MapsConversationEventsAndSkipsTheRest) {
  const auto reply = Message::assistant("thinking", {ToolCallInfo{"c1", "read_file", "{}"}});
  // Call-start, call-request and workflow events give no entries; each entry keeps its event's
  // sequence.
  const std::vector<events::Event> stream = {
      at(1, events::LlmCallStarted{.iteration = 1, .message_count = 2}),
      at(2, events::LlmCallCompleted{.response_message = reply, .has_tool_calls = true}),
      at(3, events::ToolCallRequested{.tool_name = "read_file", .call_id = "c1"}),
      at(4, events::ToolCallCompleted{.call_id = "c1", .result = "", .result_preview = "prev"}),
      at(5, events::ToolCallCompleted{.call_id = "c2", .result = "full", .result_preview = "f"}),
      at(6, events::LlmCallCompleted{.content_preview = "just a preview"}),
      at(7, events::LlmCallCompleted{}),
      at(8, events::UserMessageReceived{.content = Message::user("hi"), .connector = "stdin"}),
      at(9, events::WorkflowCompleted{.success = true}),
  };
  // An empty result falls back to the preview, a non-empty one wins over it, and a completed call
  // with no response message becomes an assistant made of its content preview, with no content
  // when that preview is empty.
  const std::vector<HistoryEntry> expected = {
      {reply, 2},
      {Message::tool_result("c1", "prev"), 4},
      {Message::tool_result("c2", "full"), 5},
      {Message::assistant("just a preview"), 6},
      {Message::assistant(std::nullopt), 7},
      {Message::user("hi"), 8},
  };
  EXPECT_EQ(history_entries_from_events(stream), expected);
  // The plain form is the same messages without their sequences.
  const auto plain = history_from_events(stream);
  ASSERT_EQ(plain.size(), expected.size());
  EXPECT_EQ(plain[1], expected[1].first);
}

TEST(HistoryFromEvents, CompactedRangesGiveWayToTheirFirstSummary) {
  auto result = [](std::uint64_t seq) {
    return at(seq, events::ToolCallCompleted{.call_id = "c", .result = "r" + std::to_string(seq)});
  };
  // Results 3 to 5 all vanish because the ranges together cover them; the three compaction events
  // never become entries.
  const std::vector<events::Event> stream = {
      result(1),
      result(2),
      result(3),
      result(4),
      result(5),
      at(6, events::ContextCompacted{.replaces_seq_range = {4, 5}, .summary = "later"}),
      at(7, events::ContextCompacted{.replaces_seq_range = {1, 2}, .summary = "first"}),
      // Shares its start with the one above: the summary recorded first stands there.
      at(8, events::ContextCompacted{.replaces_seq_range = {1, 3}, .summary = "again"}),
      result(9),
  };
  const std::vector<HistoryEntry> expected = {
      {Message::system("[compacted history]\nfirst"), 1},
      {Message::tool_result("c", "r9"), 9},
  };
  // Range [4, 5] is covered, but the cursor stays on the second pair of start 1 and never
  // reaches it: only the first summary of the earliest start stands in the history.
  EXPECT_EQ(history_entries_from_events(stream), expected);

  // One range 1-2: its summary stands at sequence 1, while result 3 and result 5 after the
  // compaction event stay.
  const std::vector<events::Event> simple = {
      result(1), result(2), result(3),
      at(4, events::ContextCompacted{.replaces_seq_range = {1, 2}, .summary = "sum"}), result(5)};
  const std::vector<HistoryEntry> simple_expected = {
      {Message::system("[compacted history]\nsum"), 1},
      {Message::tool_result("c", "r3"), 3},
      {Message::tool_result("c", "r5"), 5},
  };
  EXPECT_EQ(history_entries_from_events(simple), simple_expected);
}

TEST(RenderMaskedTranscript, OneLinePerMessageWithItsRole) {
  const std::vector<Message> messages = {
      Message::system("[compacted history]\nearlier"),
      Message::user("do it"),
      Message::assistant("on it", {ToolCallInfo{"1", "t", "{}"}}),
      Message::assistant(std::nullopt, {ToolCallInfo{"2", "t", "{}"}}),
      Message::tool_result("1", "[masked: t " + kArrow + " ok, 3 chars]"),
      Message::user_multimodal({ContentPart::text("ignored")}),
  };
  // System text goes in as it is, others get a role label, an assistant with no text gives no
  // line, the multimodal user message gives nothing, and each line ends in a newline.
  EXPECT_EQ(
      render_masked_transcript(messages),
      "[compacted history]\nearlier\nUser: do it\nAssistant: on it\nTool result: [masked: t " +
          kArrow + " ok, 3 chars]\n");
}

}  // namespace
}  // namespace velk::runtime
