/*
 * Checks, for each Intention variant, the tag intention_tag gives and the exact JSON
 * serialize_intention writes: an object whose "type" names the variant and whose "data" holds its
 * fields in a fixed order. The cases cover default-built values, an absent timeout written as
 * null, the largest 64-bit timeout kept exactly, tool arguments kept as an escaped string, and
 * control or invalid bytes escaped or replaced.
 */
#include "zuve/intention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::zuve {
namespace {

TEST(Intention, TagsAndJsonOfEveryVariant) {
  struct Case {
    Intention intention;
    std::string tag;
    std::string json;
  };
  const std::vector<Case> cases = {
      {ExecuteShellCommand{}, "execute_shell_command",
       R"({"type":"ExecuteShellCommand","data":{"command":"","timeout_secs":null}})"},
      {ExecuteShellCommand{"ls -la", 30}, "execute_shell_command",
       R"({"type":"ExecuteShellCommand","data":{"command":"ls -la","timeout_secs":30}})"},
      {ExecuteShellCommand{"x", UINT64_MAX}, "execute_shell_command",
       R"({"type":"ExecuteShellCommand","data":{"command":"x","timeout_secs":18446744073709551615}})"},
      {WriteFile{}, "write_file", R"({"type":"WriteFile","data":{"path":"","content":""}})"},
      {ReadFile{"a/b"}, "read_file", R"({"type":"ReadFile","data":{"path":"a/b"}})"},
      {WebSearch{"q"}, "web_search", R"({"type":"WebSearch","data":{"query":"q"}})"},
      {WebScrape{"https://x"}, "web_scrape", R"({"type":"WebScrape","data":{"url":"https://x"}})"},
      {WriteMemory{"k", "v"}, "write_memory",
       R"({"type":"WriteMemory","data":{"key":"k","content":"v"}})"},
      {SpawnSubAgent{"n", "t"}, "spawn_sub_agent",
       R"({"type":"SpawnSubAgent","data":{"name":"n","task":"t"}})"},
      {CallCustomTool{}, "call_custom_tool",
       R"({"type":"CallCustomTool","data":{"tool_name":"","arguments":""}})"},
      // The arguments stay a JSON string, their quotes escaped, not an embedded object.
      {CallCustomTool{"mcp__fs__read", R"({"path":"a\b"})"}, "call_custom_tool",
       R"({"type":"CallCustomTool","data":{"tool_name":"mcp__fs__read","arguments":"{\"path\":\"a\\b\"}"}})"},
      {WriteFile{"p\n\t\x01", "\xff"}, "write_file",
       "{\"type\":\"WriteFile\",\"data\":{\"path\":\"p\\n\\t\\u0001\",\"content\":\"\xEF\xBF\xBD\"}"
       "}"},
  };
  for (const Case& c : cases) {
    // The expected JSON is printed on a failed tag check so the case can be found.
    EXPECT_EQ(intention_tag(c.intention), c.tag) << c.json;
    EXPECT_EQ(serialize_intention(c.intention), c.json);
  }
}

}  // namespace
}  // namespace velk::zuve
