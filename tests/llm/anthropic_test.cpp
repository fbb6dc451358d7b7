#include "llm/anthropic.hpp"

#include <tuple>

#include "llm_support.hpp"

namespace velk::llm {
namespace {

using test::Headers;
using test::request_of;
using test::weather_tool;

class AnthropicTest : public test::ProviderSuite {
 protected:
  AnthropicProvider provider(std::string key = "sk-ant-test",
                             std::string model = "claude-sonnet-4") {
    return AnthropicProvider(client(), base_url(), std::move(key), std::move(model));
  }
};

TEST_F(AnthropicTest, RequestBodiesAndHeadersAreExact) {
  struct Case {
    const char* name;
    std::string key;
    ChatRequest request;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"everything present, in key order", "sk-ant-test",
       request_of({Message::system("be brief"), Message::user("hi")}, {weather_tool()}, 0.7f, 1000),
       R"({"model":"claude-sonnet-4","max_tokens":1000,"system":"be brief","messages":[{"role":"user","content":"hi"}],)"
       R"("tools":[{"name":"get_weather","description":"Weather for a city","input_schema":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}],)"
       R"("temperature":0.7})"},
      {"every System message joined in order", "sk-ant-test",
       request_of({Message::system("prompt"), Message::user("q"), Message::system("[memory]\nm"),
                   Message::system("[compacted history]")},
                  {}, 1.0f, std::nullopt),
       "{\"model\":\"claude-sonnet-4\",\"max_tokens\":4096,\"system\":\"prompt\\n\\n[memory]"
       "\\nm\\n\\n[compacted history]\","
       "\"messages\":[{\"role\":\"user\",\"content\":\"q\"}],\"temperature\":1.0}"},
      {"no system, no tools, temperature 0, empty key", "",
       request_of({Message::user("q")}, {}, 0.0f, std::nullopt),
       R"({"model":"claude-sonnet-4","max_tokens":4096,"messages":[{"role":"user","content":"q"}],"temperature":0.0})"},
      {"empty conversation, no temperature", "k", request_of({}, {}, std::nullopt, 50),
       R"({"model":"claude-sonnet-4","max_tokens":50,"messages":[]})"},
      {"message mapping", "k",
       request_of({Message::user_multimodal({ContentPart::text("a"),
                                             ContentPart::image_base64("image/png", "AAAA"),
                                             ContentPart::text("b")}),
                   Message::user_multimodal({ContentPart::image_base64("image/png", "AAAA")}),
                   Message::assistant("let me look", {{"t1", "f", R"({"b":1,"a":[true,null]})"},
                                                      {"t2", "g", "not json"},
                                                      {"t3", "h", " \t{\"x\":\"y\"}\n"},
                                                      {"t4", "i", "null"},
                                                      {"t5", "j", ""},
                                                      {"t6", "k", "{} x"}}),
                   Message::tool_result("t1", "r1"), Message::tool_result("t2", "r2"),
                   Message::tool_result("t3", "r3"), Message::assistant(std::string()),
                   Message::assistant(std::nullopt)},
                  {}, std::nullopt, std::nullopt),
       R"({"model":"claude-sonnet-4","max_tokens":4096,"messages":[)"
       R"({"role":"user","content":"a\nb"},{"role":"user","content":""},)"
       R"({"role":"assistant","content":[{"type":"text","text":"let me look"},)"
       R"({"type":"tool_use","id":"t1","name":"f","input":{"a":[true,null],"b":1}},)"
       R"({"type":"tool_use","id":"t2","name":"g","input":{}},)"
       R"({"type":"tool_use","id":"t3","name":"h","input":{"x":"y"}},)"
       R"({"type":"tool_use","id":"t4","name":"i","input":null},)"
       R"({"type":"tool_use","id":"t5","name":"j","input":{}},)"
       R"({"type":"tool_use","id":"t6","name":"k","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"r2"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","content":"r3"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":""}]},{"role":"assistant","content":[]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    auto reply = provider(c.key).chat(c.request);
    ASSERT_TRUE(reply) << reply.error().to_string();
    auto seen = only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/messages");
    EXPECT_EQ(seen.body, c.body);
    const Headers headers = {{"Host", host()},
                             {"Accept", "*/*"},
                             {"x-api-key", c.key},
                             {"anthropic-version", "2023-06-01"},
                             {"content-type", "application/json"},
                             {"Content-Length", std::to_string(c.body.size())}};
    EXPECT_EQ(seen.headers, headers);
  }
}

TEST_F(AnthropicTest, BaseUrlIsConcatenatedAsWritten) {
  AnthropicProvider slash(client(), server().url() + "/v1/", "k", "m");
  ASSERT_TRUE(slash.chat(test::one_question()));
  EXPECT_EQ(only_request().path, "/v1//messages");
}

TEST(AnthropicReply, DecodesTheBlocks) {
  test::expect_decodes(
      AnthropicProvider::decode_reply,
      {
          {"text blocks concatenated",
           R"({"id":"msg","type":"message","model":"claude-x","content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}],"usage":{"input_tokens":10,"output_tokens":2}})",
           {Message::assistant("Hello"), "claude-x", {10, 2}}},
          {"only tool use, input keys sorted, tag after the fields",
           R"({"model":"m","content":[{"id":"t1","name":"f","input":{"b":1,"a":{"d":null,"c":1.5}},"type":"tool_use"},{"type":"tool_use","id":"t2","name":"g","input":null}],"usage":{"input_tokens":0,"output_tokens":4294967295}})",
           {Message::assistant(std::nullopt, {{"t1", "f", R"({"a":{"c":1.5,"d":null},"b":1})"},
                                              {"t2", "g", "null"}}),
            "m",
            {0, 4294967295u}}},
          {"empty content",
           R"({"model":"m","content":[],"usage":{"input_tokens":1,"output_tokens":1}})",
           {Message::assistant(std::nullopt), "m", {1, 1}}},
          {"empty text is present, tool results ignored, extra keys skipped",
           R"({"model":"m","stop_reason":"end_turn","content":[{"type":"text","text":"","citations":[]},{"type":"tool_result","tool_use_id":"x","content":"y"}],"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":5}})",
           {Message::assistant(std::string()), "m", {1, 1}}},
          {"array forms",
           R"(["m",[["text","a"],["tool_use","i","n",[1]]],[3,4]])",
           {Message::assistant("a", {{"i", "n", "[1]"}}), "m", {3, 4}}},
      });
}

TEST(AnthropicReply, RefusesRepliesOfAnotherShape) {
  test::expect_undecodable(
      AnthropicProvider::decode_reply,
      {
          {"empty body", ""},
          {"not JSON", "oops"},
          {"trailing text",
           R"({"model":"m","content":[],"usage":{"input_tokens":1,"output_tokens":1}}})"},
          {"missing usage", R"({"model":"m","content":[]})"},
          {"missing model", R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1}})"},
          {"an unknown block type",
           R"({"model":"m","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"hm"}],"usage":{"input_tokens":1,"output_tokens":1}})"},
          {"a block without type",
           R"({"model":"m","content":[{"text":"a"}],"usage":{"input_tokens":1,"output_tokens":1}})"},
          {"a repeated type",
           R"({"model":"m","content":[{"type":"text","type":"text","text":"a"}],"usage":{"input_tokens":1,"output_tokens":1}})"},
          {"a repeated field",
           R"({"model":"m","content":[{"type":"text","text":"a","text":"b"}],"usage":{"input_tokens":1,"output_tokens":1}})"},
          {"tool use without input",
           R"({"model":"m","content":[{"type":"tool_use","id":"i","name":"n"}],"usage":{"input_tokens":1,"output_tokens":1}})"},
          {"tool result content not a string",
           R"({"model":"m","content":[{"type":"tool_result","tool_use_id":"i","content":[]}],"usage":{"input_tokens":1,"output_tokens":1}})"},
          {"usage with one count", R"({"model":"m","content":[],"usage":{"input_tokens":1}})"},
          {"count too large",
           R"({"model":"m","content":[],"usage":{"input_tokens":4294967296,"output_tokens":1}})"},
          {"a block that is a string",
           R"({"model":"m","content":["text"],"usage":{"input_tokens":1,"output_tokens":1}})"},
      });
}

TEST_F(AnthropicTest, ErrorsMapToTheirKinds) {
  expect_errors(
      provider(), test::one_question(),
      {
          {"401 with a body",
           {{"status", 401},
            {"body", R"({"type":"error","error":{"type":"authentication_error"}})"}},
           LlmError::api(401, R"({"type":"error","error":{"type":"authentication_error"}})")},
          {"500 with an empty body", {{"status", 500}}, LlmError::api(500, "")},
          {"non-UTF-8 error body",
           {{"status", 529}, {"body_b64", "/w=="}},
           LlmError::api(529, "\xEF\xBF\xBD")},
          {"2xx garbage",
           {{"status", 200}, {"body", "{\"model\":"}},
           LlmError::serialization("error decoding response body")},
          {"an unknown block type",
           {{"json",
             {{"model", "m"},
              {"content", {{{"type", "image"}}}},
              {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}},
           LlmError::serialization("error decoding response body")},
          {"redirects are not followed",
           {{"status", 301}, {"headers", {{"Location", "http://elsewhere.invalid/"}}}},
           LlmError::api(301, "")},
      });
}

TEST_F(AnthropicTest, AKeyWithAControlCharacterIsRefusedBeforeConnecting) {
  auto reply = provider("sk-ant-secret\n").chat(test::one_question());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, LlmError::Kind::Http);
  EXPECT_EQ(reply.error().to_string().find("sk-ant-secret"), std::string::npos);
  EXPECT_EQ(server().connections(), 0);
}

TEST_F(AnthropicTest, ADeadlineEndsTheCallAndAHugeReplyIsRefused) {
  using namespace std::chrono_literals;
  ChatRequest limited = test::one_question();
  limited.deadline = ChatDeadline{.limit = 1s, .setting = "`timeout_secs` of agent `a`"};
  const ChatRequest plain = test::one_question();
  const auto shared = std::make_shared<AnthropicProvider>(provider());
  const auto agent = with_deadline(shared, ChatDeadline{.limit = 1s, .setting = "`agent`"});
  const nlohmann::json dribbling = {{"anthropic", {{"content", "slow"}}}, {"dribble", 0.2}};
  const LlmError own_limit =
      LlmError::http("model request timed out after 1s (set by `timeout_secs` of agent `a`)");
  const std::tuple<nlohmann::json, const LlmProvider&, const ChatRequest&, LlmError> cases[] = {
      {dribbling, *shared, limited, own_limit},
      {dribbling, *agent, plain,
       LlmError::http("model request timed out after 1s (set by `agent`)")},
      {dribbling, *agent, limited, own_limit},
      {{{"anthropic", {{"content", ""}, {"pad", kMaxReplyBytes}}}},
       *shared,
       plain,
       LlmError::http("model reply exceeds the 32 MiB limit")},
  };
  for (const auto& [reply, client, request, expected] : cases) {
    server().reset();
    server().script(reply);
    auto answered = client.chat(request);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), expected) << answered.error().to_string();
  }
}

TEST_F(AnthropicTest, ConcurrentCallsStopsAndConnectionReuse) {
  const AnthropicProvider shared = provider();
  const ChatRequest request = test::one_question();

  const nlohmann::json held = {{"barrier", 2}, {"anthropic", {{"content", "both"}}}};
  for (const auto& result : two_calls_at_once(shared, request, held)) {
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->message, Message::assistant("both"));
  }

  server().reset();
  expect_stop_ends_a_hanging_call(shared, request);

  server().reset();
  ASSERT_TRUE(shared.chat(request));
  ASSERT_TRUE(shared.chat(request));
  EXPECT_EQ(server().connections(), 1);
}

TEST_F(AnthropicTest, DebugFormHidesTheKey) {
  std::string text = provider("sk-ant-very-secret").debug();
  EXPECT_TRUE(text.starts_with("AnthropicProvider { client: HttpClient")) << text;
  EXPECT_NE(text.find("api_key: <set>, model: \"claude-sonnet-4\" }"), std::string::npos) << text;
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
}

}  // namespace
}  // namespace velk::llm
