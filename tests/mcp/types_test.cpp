/*
 * Checks the MCP error messages and the two decoders that turn a captured JSON reply into a tool
 * list or a call result. Each table case is parsed by tree_of into a JsonTree, decoded, and then
 * flattened into one string: the decoded items on success, or the error message on failure, so a
 * single comparison covers both outcomes. The expected texts show that both decoders accept an
 * object form and an array form, ignore unknown members, and refuse duplicate fields, wrong types
 * and wrong lengths.
 */
#include "mcp/types.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::mcp {
namespace {

// Parses the text with JsonReader::capture_value. A text that fails to parse is reported as a test
// failure naming that text, and an empty default JsonTree is returned so the caller's loop still
// runs.
jsonio::JsonTree tree_of(std::string_view text) {
  jsonio::JsonReader reader(text);
  auto tree = reader.capture_value();
  EXPECT_TRUE(tree.has_value()) << text;
  return tree ? std::move(*tree) : jsonio::JsonTree();
}

// A transport error's message is the transport text behind a "transport: " prefix. Spawn puts the
// program name in backticks ahead of its cause, so "nodee" with cause "No such file or directory"
// reads "cannot start `nodee`: No such file or directory".
TEST(McpErrorText, EveryVariantHasItsFixedMessage) {
  const std::pair<McpError, std::string> cases[] = {
      {McpError::transport(RpcTransportError::io("Broken pipe")),
       "transport: io error: Broken pipe"},
      {McpError::transport({RpcTransportError::Serialize{"bad"}}),
       "transport: serialize error: bad"},
      {McpError::transport(RpcTransportError::closed()), "transport: transport closed"},
      {McpError::transport(RpcTransportError::timeout()), "transport: request timed out"},
      {McpError::transport(
           {RpcTransportError::Rpc{-32601, "Method not found", jsonio::JsonValue(1)}}),
       "transport: rpc error -32601: Method not found"},
      {McpError{
           McpError::Spawn{.code = 2, .cause = "No such file or directory", .program = "nodee"}},
       "spawn failed: cannot start `nodee`: No such file or directory"},
      {McpError{McpError::MissingStdio{}}, "server missing stdio handles"},
      {McpError::config("empty command"), "server config invalid: empty command"},
      {McpError::malformed("x"), "malformed server response: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(ToolsListDecoding, ReadsToolsAndRefusesWhatIsNotAToolList) {
  struct Case {
    std::string_view result;
    std::string_view expected;  // the tools as compact name/description/schema lines, or the error
  };
  // Each tool is written as name|description|schema; with "-" for an absent or null description
  // and "null" for an absent or null schema. An empty list therefore gives "", and two tools are
  // simply concatenated.
  const Case cases[] = {
      {R"({"tools":[]})", ""},
      {R"({"tools":[{"name":"a"}]})", "a|-|null;"},
      {R"({"tools":[{"inputSchema":{"type":"object"},"description":"d","name":"b","x":1}]})",
       "b|d|{\"type\":\"object\"};"},
      {R"({"tools":[{"name":"a","description":null,"inputSchema":null}]})", "a|-|null;"},
      // Array form, trailing members optional.
      {R"({"tools":[["a"],["b","d",{"k":1}]]})", "a|-|null;b|d|{\"k\":1};"},
      // One page only: the cursor is ignored.
      {R"({"tools":[{"name":"a"}],"nextCursor":"p2"})", "a|-|null;"},
      {R"({})", "malformed server response: response missing `tools` field"},
      {R"([])", "malformed server response: response missing `tools` field"},
      {R"(null)", "malformed server response: response missing `tools` field"},
      {R"({"tools":null})",
       "malformed server response: invalid type: unit value, expected a sequence"},
      {R"({"tools":[{"name":5}]})",
       "malformed server response: invalid type: integer `5`, expected a string"},
      {R"({"tools":[{"description":"d"}]})", "malformed server response: missing field `name`"},
      {R"({"tools":[{"name":"a","name":"b"}]})",
       "malformed server response: duplicate field `name`"},
      {R"({"tools":[{"name":"a","description":3}]})",
       "malformed server response: invalid type: integer `3`, expected a string"},
      {R"({"tools":[[]]})",
       "malformed server response: invalid length 0, expected struct McpTool with 3 elements"},
      {R"({"tools":[["a","d",null,4]]})",
       "malformed server response: invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // On failure, got takes the error message instead, which already carries the "malformed server
    // response: " prefix seen in the expected texts.
    auto tools = decode_tools_list_result(tree_of(c.result));
    std::string got;
    if (tools) {
      for (const auto& t : *tools)
        got += t.name + "|" + t.description.value_or("-") + "|" + t.input_schema->dump() + ";";
    } else {
      got = tools.error().message();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CallResultDecoding, ReadsContentAndFlag) {
  struct Case {
    std::string_view result;
    std::string_view expected;
  };
  // Missing members take defaults: {} decodes to empty content and a false flag ("[]|false"). The
  // array form [content, isError] may leave out the flag, as [[1]] gives "[1]|false".
  const Case cases[] = {
      {R"({})", "[]|false"},
      {R"({"content":[{"type":"text","text":"hi"},3],"isError":true,"_meta":{}})",
       R"([{"text":"hi","type":"text"},3]|true)"},
      {R"([[1]])", "[1]|false"},
      {R"([[],true])", "[]|true"},
      {R"({"content":null})",
       "malformed server response: invalid type: unit value, expected a sequence"},
      {R"({"isError":null})",
       "malformed server response: invalid type: unit value, expected a boolean"},
      {R"({"content":"text"})",
       "malformed server response: invalid type: string \"text\", expected a sequence"},
      {R"({"isError":false,"isError":true})",
       "malformed server response: duplicate field `isError`"},
      {R"("x")",
       "malformed server response: invalid type: string \"x\", expected struct McpCallResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto result = decode_call_result(tree_of(c.result));
    std::string got;
    if (result) {
      // The content items are gathered into one JSON array so their dump can be compared. Object
      // keys come out sorted, which is why "text" precedes "type" in the expected text.
      nlohmann::json items = nlohmann::json::array();
      for (const auto& item : result->content) items.push_back(*item);
      got = items.dump() + "|" + (result->is_error ? "true" : "false");
    } else {
      got = result.error().message();
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace velk::mcp
