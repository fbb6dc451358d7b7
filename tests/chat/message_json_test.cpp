/*
 * Tests the JSON form of chat messages. Each message is written to text and must read back equal
 * through two paths: a reader that walks the text directly, and a reader over a value first
 * captured from the text. Further cases cover inputs the reader accepts but the writer never
 * produces, and inputs it refuses with an exact message in both paths. The last two tests cover
 * the 32-bit range of token counts and the key order of the value form. read_text and read_tree
 * are the two paths every table row goes through.
 */
#include "chat/message_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::chat {
namespace {

// Reads one message from the text itself, then asks the reader to finish, so a valid message
// followed by more input becomes the finish error instead of a success.
jsonio::JsonResult<Message> read_text(const std::string& text) {
  jsonio::JsonReader reader(text);
  auto message = read_message(reader);
  if (message) {
    // finish runs only after a successful read, so a read error is returned as it was reported
    // rather than being replaced.
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  }
  return message;
}

// Captures the whole input as one value first, then reads the message from that captured value
// with a second reader; no finish call is made on either reader here.
jsonio::JsonResult<Message> read_tree(const std::string& text) {
  jsonio::JsonReader outer(text);
  auto tree = outer.capture_value();
  // Input that is not one well-formed value fails at the capture step, and that error is returned
  // unchanged.
  if (!tree) return std::unexpected(tree.error());
  jsonio::JsonReader reader(*tree);
  return read_message(reader);
}

// Each row fixes the exact text the writer produces and checks that both paths read it back as an
// equal message; for example, an assistant message without content writes "content":null and an
// empty tool_calls array.
TEST(ChatJson, WrittenFormsReadBackEqual) {
  struct Case {
    Message message;
    const char* text;
  };
  // A tool call's arguments are JSON held as a plain string, so their quotes and backslashes are
  // escaped a second time when nested inside the message text.
  const Case cases[] = {
      {Message::system("be brief"), R"({"System":"be brief"})"},
      {Message::user(""), R"({"User":""})"},
      {Message::user_multimodal({}), R"({"UserMultimodal":{"parts":[]}})"},
      {Message::user_multimodal(
           {ContentPart::text("q"), ContentPart::image_base64("image/png", "AA==")}),
       R"({"UserMultimodal":{"parts":[{"Text":"q"},{"ImageBase64":{"media_type":"image/png","data":"AA=="}}]}})"},
      {Message::assistant(std::nullopt), R"({"Assistant":{"content":null,"tool_calls":[]}})"},
      {Message::assistant(""), R"({"Assistant":{"content":"","tool_calls":[]}})"},
      {Message::assistant(std::nullopt, {{"c1", "shell", R"({"cmd":"echo \"hi\" \\"})"}}),
       R"({"Assistant":{"content":null,"tool_calls":[{"id":"c1","name":"shell","arguments":"{\"cmd\":\"echo \\\"hi\\\" \\\\\"}"}]}})"},
      {Message::tool_result("c1", "out"),
       R"({"ToolResult":{"tool_call_id":"c1","content":"out"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(c.message), c.text);
    for (auto read : {read_text(c.text), read_tree(c.text)}) {
      // ASSERT ends the test at the first failed read, because the dereference on the next line
      // needs a value.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, c.message) << c.text;
    }
  }
}

// Inputs the writer never emits are still accepted. A missing content reads as null, and unknown
// members such as "extra" are skipped. A two-element ToolResult array maps to tool_call_id then
// content. A tool call object may carry a "type" member, and a tool call may be a three-element
// array of id, name and arguments.
TEST(ChatJson, ReaderLeniencies) {
  struct Case {
    const char* text;
    Message expected;
  };
  const Case cases[] = {
      {R"({"Assistant":{"tool_calls":[]}})", Message::assistant(std::nullopt)},
      {R"({"Assistant":{"content":null,"tool_calls":[],"extra":[1,{}]}})",
       Message::assistant(std::nullopt)},
      {R"({"ToolResult":["c","x"]})", Message::tool_result("c", "x")},
      {R"({"Assistant":{"tool_calls":[{"type":"function","id":"i","name":"n","arguments":""}]}})",
       Message::assistant(std::nullopt, {{"i", "n", ""}})},
      {R"({"Assistant":{"tool_calls":[["i","n","a"]]}})",
       Message::assistant(std::nullopt, {{"i", "n", "a"}})},
  };
  for (const Case& c : cases) {
    for (auto read : {read_text(c.text), read_tree(c.text)}) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, c.expected) << c.text;
    }
  }
}

// Each malformed input must fail in both paths with the same wording, covering several shapes. A
// map with two keys or none, a bare variant name, a wrongly cased variant, an array at the top, a
// missing field, arrays one short, a repeated key, and a number where a string is needed.
TEST(ChatJson, RefusalsInBothModes) {
  struct Case {
    const char* text;
    const char* message;  // without position: the two modes report positions differently
  };
  const Case cases[] = {
      {R"({"System":"a","User":"b"})",
       "invalid type: map with more than one key, expected enum Message"},
      {R"("System")", "invalid type: unit variant, expected newtype variant"},
      {R"("ToolResult")", "invalid type: unit variant, expected struct variant"},
      {R"({"system":"x"})",
       "unknown variant `system`, expected one of `System`, `User`, `UserMultimodal`, `Assistant`, "
       "`ToolResult`"},
      {R"({})", "invalid type: empty map, expected enum Message"},
      {R"([])", "invalid type: sequence, expected enum Message"},
      {R"({"Assistant":{"content":"x"}})", "missing field `tool_calls`"},
      {R"({"ToolResult":["c"]})",
       "invalid length 1, expected struct variant Message::ToolResult with 2 elements"},
      {R"({"Assistant":[null]})",
       "invalid length 1, expected struct variant Message::Assistant with 2 elements"},
      {R"({"UserMultimodal":[]})",
       "invalid length 0, expected struct variant Message::UserMultimodal with 1 element"},
      {R"({"ToolResult":"x"})",
       "invalid type: string \"x\", expected struct variant Message::ToolResult"},
      {R"({"Assistant":{"tool_calls":[{"id":"a","id":"a"}]}})", "duplicate field `id`"},
      {R"({"Assistant":{"tool_calls":[["a","b"]]}})",
       "invalid length 2, expected struct ToolCallInfo with 3 elements"},
      {R"({"UserMultimodal":{"parts":[{"ImageBase64":{"media_type":"m"}}]}})",
       "missing field `data`"},
      {R"({"UserMultimodal":{"parts":["Text"]}})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"User":1})", "invalid type: integer `1`, expected a string"},
      {R"({"Assistant":{"content":5,"tool_calls":[]}})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    for (auto read : {read_text(c.text), read_tree(c.text)}) {
      // ASSERT_FALSE guards the error() call below, which needs a failed result.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.message) << c.text;
    }
  }
  // Only the text reader sees elements beyond the last field as trailing characters.
  EXPECT_EQ(read_text(R"({"ToolResult":["a","b","c"]})").error().message, "trailing characters");
  // The tree path sees the captured three-element array as a whole and reports its length against
  // the two expected elements.
  EXPECT_EQ(read_tree(R"({"ToolResult":["a","b","c"]})").error().message,
            "invalid length 3, expected 2 elements in sequence");
}

// Token counts must fit an unsigned 32-bit integer. 4294967295 is the largest accepted value,
// while 4294967296 and -1 are out of range and 1.5 has the wrong type. The struct also reads from
// a two-element array in field order.
TEST(ChatJson, TokenUsageRange) {
  auto read = [](const std::string& text) {
    jsonio::JsonReader reader(text);
    return read_token_usage(reader);
  };
  EXPECT_EQ(read(R"({"input_tokens":4294967295,"output_tokens":0})").value(),
            (TokenUsage{4294967295u, 0}));
  EXPECT_EQ(read("[1,2]").value(), (TokenUsage{1, 2}));
  EXPECT_EQ(read(R"({"input_tokens":4294967296,"output_tokens":0})").error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read(R"({"input_tokens":-1,"output_tokens":0})").error().message,
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read(R"({"input_tokens":1.5,"output_tokens":0})").error().message,
            "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(read("[1]").error().message,
            "invalid length 1, expected struct TokenUsage with 2 elements");
  EXPECT_EQ(read(R"({"output_tokens":0})").error().message, "missing field `input_tokens`");
}

// The value form's dump lists object members sorted by key, such as arguments, id, name, or
// content before tool_call_id. The text writer instead keeps the field order seen in the first
// test.
TEST(ChatJson, ValueFormSortsMembers) {
  EXPECT_EQ(
      to_json_value(Message::assistant(std::nullopt, {{"i", "n", "{}"}})).dump(),
      R"({"Assistant":{"content":null,"tool_calls":[{"arguments":"{}","id":"i","name":"n"}]}})");
  EXPECT_EQ(to_json_value(Message::tool_result("c", "x")).dump(),
            R"({"ToolResult":{"content":"x","tool_call_id":"c"}})");
  EXPECT_EQ(to_json_value(ContentPart::image_base64("image/png", "AA==")).dump(),
            R"({"ImageBase64":{"data":"AA==","media_type":"image/png"}})");
  EXPECT_EQ(to_json_value(TokenUsage{1, 2}).dump(), R"({"input_tokens":1,"output_tokens":2})");
  // The lone byte 0xff is not valid UTF-8; the dumped text holds the replacement character's bytes
  // in its place.
  EXPECT_EQ(to_json_value(Message::user("\xff")).dump(), "{\"User\":\"\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace velk::chat
