/*
 * Tests the OpenAI-compatible provider against the suite's shared fake model server: exact request
 * bytes and headers, the reasoning-model name rule, reply decoding from object and array forms,
 * how failures map to error kinds, deadlines and the reply size cap, concurrent and stopped calls,
 * connection reuse and the debug text. Each TEST_F starts from a reset server through
 * ProviderSuite::SetUp, and tests that loop over cases reset it again so that only_request sees
 * exactly one request per case. The decoding tests call decode_reply directly on strings and need
 * no server. Throughout, the key and any URL password are checked to stay out of error and debug
 * text.
 */
#include "llm/openai.hpp"

#include <cmath>
#include <limits>

#include "jsonio/json_writer.hpp"
#include "llm/wire.hpp"
#include "llm_support.hpp"

namespace velk::llm {
namespace {

using test::Headers;
using test::request_of;
using test::weather_tool;

// Fixture whose provider() builds a new provider on the suite's shared HTTP client, aimed at the
// fake server's /v1 base; the defaults give a key and a model outside the reasoning rule, so
// temperature and max_tokens are sent as given.
class OpenAiTest : public test::ProviderSuite {
 protected:
  OpenAiProvider provider(std::optional<std::string> key = "sk-test",
                          std::string model = "gpt-4o") {
    return OpenAiProvider(client(), base_url(), std::move(key), std::move(model));
  }
};

// The bodies are compared byte for byte: top-level keys keep their order while tool parameters
// come out key-sorted, a float temperature prints as its short form (0.7, not a widened double),
// 1.0 and 0.0 keep their decimal point, and a NaN becomes null.
TEST_F(OpenAiTest, RequestBodiesAndHeadersAreExact) {
  // The arguments hold quotes and a backslash, so the expected body shows them escaped twice: the
  // arguments are JSON text carried inside a JSON string.
  const Message call_turn = Message::assistant(
      std::nullopt, {ToolCallInfo{"call_1", "get_weather", R"({"city":"Paris \"FR\"\\"})"}});
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string model;
    ChatRequest request;
    std::string body;
  };
  // In the second case the multimodal user turns keep only their text parts joined by a newline
  // ("a", image, "b" gives "a\nb"; an image alone gives ""), an assistant turn with an empty
  // string keeps "content":"" while one without content omits the key, and a tool result carries
  // its tool_call_id. Reasoning models (o3-mini, GPT-5 in any letter case) drop the temperature
  // and send the limit as max_completion_tokens, or nothing when there is no limit.
  const std::vector<Case> cases = {
      {"plain model, no tools", "sk-test", "gpt-4o",
       request_of({Message::system("be brief"), Message::user("hi")}, {}, 0.7f, 4096),
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],"temperature":0.7,"max_tokens":4096})"},
      {"every message kind, tools, temperature 1", "sk-test", "gpt-4o-mini",
       request_of(
           {Message::system("one"),
            Message::user_multimodal({ContentPart::text("a"),
                                      ContentPart::image_base64("image/png", "iVBORw0KGgo="),
                                      ContentPart::text("b")}),
            Message::user_multimodal({ContentPart::image_base64("image/png", "AAAA")}), call_turn,
            Message::tool_result("call_1", "sunny"), Message::assistant(std::string()),
            Message::assistant(std::nullopt), Message::system("two")},
           {weather_tool()}, 1.0f, std::nullopt),
       R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"one"},)"
       R"({"role":"user","content":"a\nb"},{"role":"user","content":""},)"
       R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris \\\"FR\\\"\\\\\"}"}}]},)"
       R"({"role":"tool","content":"sunny","tool_call_id":"call_1"},)"
       R"({"role":"assistant","content":""},{"role":"assistant"},{"role":"system","content":"two"}],)"
       R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather for a city",)"
       R"("parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}}],)"
       R"("temperature":1.0})"},
      {"reasoning model drops temperature, renames the limit", "sk-test", "o3-mini",
       request_of({Message::user("q")}, {}, 0.7f, 4096),
       R"({"model":"o3-mini","messages":[{"role":"user","content":"q"}],"max_completion_tokens":4096})"},
      {"reasoning model without a limit", "sk-test", "GPT-5",
       request_of({Message::user("q")}, {}, 0.7f, std::nullopt),
       R"({"model":"GPT-5","messages":[{"role":"user","content":"q"}]})"},
      {"temperature 0, no key, empty conversation", std::nullopt, "llama3",
       request_of({}, {}, 0.0f, 1024),
       R"({"model":"llama3","messages":[],"temperature":0.0,"max_tokens":1024})"},
      {"odd temperatures, empty key", "", "gpt-4o",
       request_of({Message::user("q")}, {}, 1.5e20f, std::nullopt),
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"q"}],"temperature":1.5e+20})"},
      {"small temperature, no limit", "k", "gpt-4o",
       request_of({Message::user("q")}, {}, 1e-7f, std::nullopt),
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"q"}],"temperature":1e-7})"},
      {"not finite temperature", "k", "gpt-4o",
       request_of({Message::user("q")}, {}, std::numeric_limits<float>::quiet_NaN(), std::nullopt),
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"q"}],"temperature":null})"},
  };
  // The fixture's SetUp runs once per test, so each case resets the server itself to keep
  // only_request to one request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    // A new provider per case, since the key and the model vary between cases.
    auto reply = provider(c.key, c.model).chat(c.request);
    ASSERT_TRUE(reply) << reply.error().to_string();
    auto seen = only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.body, c.body);
    // Header order and letter case are part of the check: Host and Accept first, authorization
    // only when a key is set (the empty key still sends "Bearer "), then content-type and a
    // Content-Length equal to the body's byte count.
    Headers headers = {{"Host", host()}, {"Accept", "*/*"}};
    if (c.key) headers.emplace_back("authorization", "Bearer " + *c.key);
    headers.emplace_back("content-type", "application/json");
    headers.emplace_back("Content-Length", std::to_string(c.body.size()));
    EXPECT_EQ(seen.headers, headers);
    // Sent with each message's wire form kept beside it (as the agent step keeps them), the
    // body is the same, and its room, guessed before it is written, holds it either way.
    ChatRequest kept = c.request;
    // Writes each message with write_chat_message into kept.written, so request_body is expected
    // to reuse these forms and still produce the identical bytes.
    for (const Message& message : kept.messages) {
      std::string form;
      jsonio::JsonWriter writer(form);
      write_chat_message(writer, message);
      kept.written.push_back(std::make_shared<const std::string>(std::move(form)));
    }
    // This provider is only used to build the body; request_body sends nothing.
    const OpenAiProvider sender = provider(c.key, c.model);
    EXPECT_EQ(sender.request_body(kept), c.body);
    // body_capacity is a size guess made before the body is written; it must never fall below the
    // real size, with or without the kept forms.
    EXPECT_GE(wire::body_capacity(kept), c.body.size());
    EXPECT_GE(wire::body_capacity(c.request), c.body.size());
  }
}

// A trailing slash in the base URL is not trimmed: "/v1/" joined with "/chat/completions" gives
// the double slash the server records.
TEST_F(OpenAiTest, BaseUrlIsConcatenatedAsWritten) {
  OpenAiProvider slash(client(), server().url() + "/v1/", std::nullopt, "m");
  ASSERT_TRUE(slash.chat(test::one_question()));
  EXPECT_EQ(only_request().path, "/v1//chat/completions");
}

// From the cases: after lower-casing, names starting o1, o3, gpt-5 or gpt-4.5 count, while o2, a
// bare "o", gpt-4 variants, a leading space, a "openai/" prefix and the empty name do not.
TEST(OpenAiReasoning, PrefixRuleOnTheLowerCasedName) {
  for (const char* name :
       {"o1", "o1-preview", "O3", "o3-mini", "gpt-5", "GPT-4.5-preview", "gpt-5-nano"}) {
    EXPECT_TRUE(is_reasoning_model(name)) << name;
  }
  for (const char* name : {"gpt-4o", "gpt-4o-mini", "o", "openai/o1", " o1", "gpt-4", "o2", ""}) {
    EXPECT_FALSE(is_reasoning_model(name)) << name;
  }
}

// decode_reply takes the first choice whatever its role, maps null content to no content, keeps
// each tool call's id, name and arguments string as sent (a "custom" type and non-JSON arguments
// included), gives usage {0, 0} when it is absent or null, ignores unknown keys and surrounding
// whitespace, and also reads the positional array form model, choices, usage; 4294967295 is the
// largest count kept.
TEST(OpenAiReply, DecodesTheFirstChoice) {
  test::expect_decodes(
      OpenAiProvider::decode_reply,
      {
          {"text and usage",
           R"({"id":"x","model":"gpt-4o-2024","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
           {Message::assistant("Hello"), "gpt-4o-2024", {12, 3}}},
          {"null content and two calls, odd type kept out",
           R"({"model":"m","choices":[{"message":{"role":"assistant","content":null,"tool_calls":[)"
           R"({"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},)"
           R"({"id":"b","type":"custom","function":{"name":"g","arguments":"not json"}}]}}],"usage":null})",
           {Message::assistant(std::nullopt, {{"a", "f", R"({"x":1})"}, {"b", "g", "not json"}}),
            "m",
            {0, 0}}},
          {"two choices: the first wins, no usage, any role",
           " \n{\"model\":\"m\",\"choices\":[{\"message\":{\"role\":\"tool\",\"content\":\"\"}},{"
           "\"message\":{\"role\":\"assistant\",\"content\":\"second\"}}]}\r\n",
           {Message::assistant(std::string()), "m", {0, 0}}},
          {"extra keys everywhere",
           R"({"model":"m","x":[1,{"y":null}],"choices":[{"message":{"role":"assistant","content":"c","refusal":null,"tool_call_id":"t"},"logprobs":{}}],"usage":{"prompt_tokens":4294967295,"completion_tokens":0,"details":{}}})",
           {Message::assistant("c"), "m", {4294967295u, 0}}},
          {"array forms",
           R"(["m",[[["assistant","hi",[["id","function",["f","{}"]]],null]]],[1,2]])",
           {Message::assistant("hi", {{"id", "f", "{}"}}), "m", {1, 2}}},
          {"array form without usage",
           R"(["m",[[["assistant",null,null,null]]]])",
           {Message::assistant(std::nullopt), "m", {0, 0}}},
      });
}

// Every malformed body gets the same generic error: trailing text, a missing required field,
// content given as parts, arguments given as an object, a tool call without type, usage with one
// count, a count of 4294967296 (one past the 32-bit range) or below zero, a repeated key, a short
// message array and invalid UTF-8.
TEST(OpenAiReply, RefusesRepliesOfAnotherShape) {
  test::expect_undecodable(
      OpenAiProvider::decode_reply,
      {
          {"empty body", ""},
          {"not JSON", "<html>oops</html>"},
          {"trailing text", R"({"model":"m","choices":[{"message":{"role":"a"}}]} x)"},
          {"missing model", R"({"choices":[{"message":{"role":"a"}}]})"},
          {"missing choices", R"({"model":"m"})"},
          {"choice without message", R"({"model":"m","choices":[{"index":0}]})"},
          {"message without role", R"({"model":"m","choices":[{"message":{"content":"c"}}]})"},
          {"content as parts",
           R"({"model":"m","choices":[{"message":{"role":"a","content":[{"type":"text"}]}}]})"},
          {"arguments as an object",
           R"({"model":"m","choices":[{"message":{"role":"a","tool_calls":[{"id":"i","type":"function","function":{"name":"f","arguments":{}}}]}}]})"},
          {"tool call without type",
           R"({"model":"m","choices":[{"message":{"role":"a","tool_calls":[{"id":"i","function":{"name":"f","arguments":"{}"}}]}}]})"},
          {"usage with one count",
           R"({"model":"m","choices":[{"message":{"role":"a"}}],"usage":{"prompt_tokens":1}})"},
          {"count too large",
           R"({"model":"m","choices":[{"message":{"role":"a"}}],"usage":{"prompt_tokens":4294967296,"completion_tokens":0}})"},
          {"negative count",
           R"({"model":"m","choices":[{"message":{"role":"a"}}],"usage":{"prompt_tokens":-1,"completion_tokens":0}})"},
          {"repeated model", R"({"model":"m","model":"n","choices":[{"message":{"role":"a"}}]})"},
          {"message array too short", R"(["m",[[["assistant",null]]]])"},
          {"invalid UTF-8 in a string",
           "{\"model\":\"\xff\",\"choices\":[{\"message\":{\"role\":\"a\"}}]}"},
      });
  // An empty choices array parses but leaves nothing to take, so it has its own message rather
  // than the generic one.
  auto empty = OpenAiProvider::decode_reply(R"({"model":"m","choices":[]})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "serialization error: empty choices array");
}

// Non-2xx statuses become Api errors carrying the raw body, a 307 included since redirects are not
// followed; a 2xx with an unusable body is a serialization error; the case with a non-UTF-8 body
// expects a replacement character in its place; a key echoed in the body is replaced by
// "[redacted]". expect_errors also checks one request per case and that each Api error names the
// request.
TEST_F(OpenAiTest, ErrorsMapToTheirKinds) {
  expect_errors(provider(), test::one_question(),
                {
                    {"401 with a JSON body",
                     {{"status", 401}, {"body", R"({"error":{"message":"Incorrect API key"}})"}},
                     LlmError::api(401, R"({"error":{"message":"Incorrect API key"}})")},
                    {"500 with an empty body", {{"status", 500}}, LlmError::api(500, "")},
                    {"non-UTF-8 error body",
                     {{"status", 502}, {"body_b64", "YWL/Yw=="}},
                     LlmError::api(502,
                                   "ab\xEF\xBF\xBD"
                                   "c")},
                    {"2xx garbage",
                     {{"status", 200}, {"body", "garbage"}},
                     LlmError::serialization("error decoding response body")},
                    {"empty choices",
                     {{"json", {{"model", "m"}, {"choices", nlohmann::json::array()}}}},
                     LlmError::serialization("empty choices array")},
                    {"redirects are not followed",
                     {{"status", 307}, {"headers", {{"Location", "/v1/other"}}}},
                     LlmError::api(307, "")},
                    {"a service echoing the key",
                     {{"status", 401}, {"body", "bad key sk-test here"}},
                     LlmError::api(401, "bad key [redacted] here")},
                });
}

// A service answering with a whole page: the error names the address posted to and the setting it
// came from, keeps the first bytes of the page on one line and says how much it left out; a
// password in the address and the key stay out of it.
TEST_F(OpenAiTest, AnErrorAnswerNamesTheRequestAndIsCut) {
  // A page over 2000 bytes with newlines and the key on every line, to exercise cutting, line
  // joining and redaction together.
  std::string page = "<!DOCTYPE HTML>\n<html><body>\n";
  while (page.size() < 2000) page += "<p>Not Implemented sk-test</p>\n";
  server().script({{"status", 501}, {"body", page}});
  std::string with_password = base_url();
  // Inserts a user and password right after the scheme's "//".
  with_password.insert(with_password.find("//") + 2, "user:hunter2@");
  auto reply =
      OpenAiProvider(client(), with_password, "sk-test", "gpt-4o").chat(test::one_question());
  ASSERT_FALSE(reply);
  const std::string text = reply.error().to_string();
  std::string shown_url = base_url();
  // The error shows the user but masks the password as "***".
  shown_url.insert(shown_url.find("//") + 2, "user:***@");
  // The newlines of the page appear as spaces, the key as "[redacted]", and the cut text ends with
  // a count of the bytes left out, keeping the whole text under 600 bytes.
  EXPECT_TRUE(text.starts_with("API error (status 501) from POST " + shown_url +
                               "/chat/completions (`llm.base_url`: " + shown_url +
                               "): <!DOCTYPE HTML> <html><body> <p>Not Implemented [redacted]"))
      << text;
  EXPECT_NE(text.find(" more bytes not shown]"), std::string::npos) << text;
  EXPECT_LT(text.size(), 600u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-test"), std::string::npos) << text;
}

// Three transport failures, each of kind Http: a key that cannot go into a header, a closed port
// and an unparseable base URL.
TEST_F(OpenAiTest, TransportFailuresAreHttpErrorsWithoutTheKey) {
  // A key read from a CRLF file: refused before any connection.
  auto bad_key = provider("sk-secret\r").chat(test::one_question());
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind, LlmError::Kind::Http);
  EXPECT_EQ(bad_key.error().to_string().find("sk-secret"), std::string::npos);
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(server().connections(), 0);

  // Nobody listens on a port of the fake server once it is gone.
  std::string dead_url;
  {
    // The second server's URL outlives it, so its port is one that was just freed.
    testing::FakeModelServer gone;
    dead_url = gone.url() + "/v1";
  }
  OpenAiProvider closed(client(), dead_url, "sk-secret", "m");
  auto refused = closed.chat(test::one_question());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LlmError::Kind::Http);
  EXPECT_TRUE(refused.error().to_string().starts_with("HTTP request failed: "))
      << refused.error().to_string();
  EXPECT_EQ(refused.error().to_string().find("sk-secret"), std::string::npos);

  // An unparseable URL is still reported as an Http failure, not a config error.
  OpenAiProvider bad_url(client(), "not a url", std::nullopt, "m");
  auto invalid = bad_url.chat(request_of({}, {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, LlmError::Kind::Http);
}

// The limited request carries its own 1500 ms deadline; with_deadline wraps the shared provider
// with 1 s used only when a request has none, so the limited request keeps its own. The dribbling
// reply keeps sending yet still times out, as the deadline bounds the whole call. A pad of
// kMaxReplyBytes pushes the reply past the cap, while 1000 bytes less is accepted.
TEST_F(OpenAiTest, ADeadlineEndsTheWholeCallAndAHugeReplyIsRefused) {
  using namespace std::chrono_literals;
  ChatRequest limited = test::one_question();
  limited.deadline = ChatDeadline{.limit = 1500ms, .setting = "`own`"};
  const LlmError own_limit = LlmError::http("model request timed out after 1500ms (set by `own`)");
  auto shared = std::make_shared<OpenAiProvider>(provider());
  const auto agent = with_deadline(shared, ChatDeadline{.limit = 1s, .setting = "`agent`"});
  struct Case {
    const char* name;
    nlohmann::json reply;
    const LlmProvider& provider;
    const ChatRequest& request;
    LlmError expected;
  };
  const ChatRequest plain = test::one_question();
  const Case cases[] = {
      {"silent", {{"hang", true}}, *shared, limited, own_limit},
      {"dribbling",
       {{"openai", {{"content", "slow"}}}, {"dribble", 0.2}},
       *shared,
       limited,
       own_limit},
      {"the agent's deadline",
       {{"hang", true}},
       *agent,
       plain,
       LlmError::http("model request timed out after 1s (set by `agent`)")},
      {"a request's own deadline wins", {{"hang", true}}, *agent, limited, own_limit},
      {"over 32 MiB",
       {{"openai", {{"content", ""}, {"pad", kMaxReplyBytes}}}},
       *shared,
       plain,
       LlmError::http("model reply exceeds the 32 MiB limit")},
      {"just under",
       {{"openai", {{"content", ""}, {"pad", kMaxReplyBytes - 1000}}}},
       *shared,
       plain,
       LlmError::http("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    server().script(c.reply);
    const auto started = std::chrono::steady_clock::now();
    auto reply = c.provider.chat(c.request);
    // Only a deadline is timed: reading 32 MiB under a sanitizer takes what it takes.
    if (c.expected.message.find("timed out") != std::string::npos) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
    // An empty expected message marks the one success case, whose content length must equal the
    // pad.
    if (c.expected.message.empty()) {
      ASSERT_TRUE(reply) << reply.error().to_string();
      EXPECT_EQ(reply->message.get_if<Message::Assistant>()->content->size(),
                kMaxReplyBytes - 1000);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.expected);
  }
  // The deadline wrapper shows the wrapped provider's debug text unchanged.
  EXPECT_EQ(agent->debug(), shared->debug());
}

// With "barrier" 2 the server holds each request until two have arrived, so both replies coming
// back shows the two calls were outstanding together on one provider.
TEST_F(OpenAiTest, TwoCallsInFlightAtOnceOnOneProvider) {
  const nlohmann::json held = {{"barrier", 2}, {"openai", {{"content", "same"}}}};
  const ChatRequest request = request_of({Message::user("q")}, {}, 0.7f, 4096);
  for (const auto& result : two_calls_at_once(provider(), request, held)) {
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->message, Message::assistant("same"));
  }
  EXPECT_EQ(server().requests().size(), 2u);
}

// The helper stops the call once the server holds it and expects the Http error "request
// cancelled" that still names the request.
TEST_F(OpenAiTest, AStoppedCallReturnsWithinASecond) {
  expect_stop_ends_a_hanging_call(provider(), test::one_question());
}

// Three calls in a row on one provider must share one connection to the server.
TEST_F(OpenAiTest, CallsReuseTheConnection) {
  const OpenAiProvider shared = provider();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shared.chat(test::one_question()));
  }
  EXPECT_EQ(server().requests().size(), 3u);
  EXPECT_EQ(server().connections(), 1);
}

TEST_F(OpenAiTest, DebugFormShowsOnlyWhetherAKeyIsSet) {
  std::string with_key = provider("sk-very-secret").debug();
  EXPECT_TRUE(with_key.starts_with("OpenAiProvider { client: HttpClient")) << with_key;
  EXPECT_NE(with_key.find("base_url: \"" + base_url() + "\", api_key: <set>, model: \"gpt-4o\" }"),
            std::string::npos)
      << with_key;
  EXPECT_EQ(with_key.find("very-secret"), std::string::npos);
  EXPECT_NE(provider(std::nullopt).debug().find("api_key: <none>"), std::string::npos);
}

}  // namespace
}  // namespace velk::llm
