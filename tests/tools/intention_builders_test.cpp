// Mapping tool calls to intentions: the five built-in builders and the catalog's rules for
// declarative, MCP, Python and unknown tools. Each row shows the intention as the JSON text the
// gate records.
#include "tools/intention_builders.hpp"

#include <gtest/gtest.h>

#include "tools/tool_catalog.hpp"

namespace velk::tools {
namespace {

// Builds the smallest ToolConfig the catalog accepts, with a fixed description, an empty parameter
// object and the given implementation.
config::ToolConfig declarative(std::string name, config::ImplementationConfig implementation) {
  config::ToolConfig tool;
  tool.name = std::move(name);
  tool.description = "d";
  tool.parameters = nlohmann::json::object();
  tool.implementation = std::move(implementation);
  return tool;
}

// Starts from the built-in entries and adds two shell tools, one HTTP tool, one MCP tool of server
// "srv" and one Python tool. Each add is checked so that a refused add shows up at once.
ToolCatalog sample_catalog() {
  ToolCatalog catalog = builtin_tool_definitions();
  EXPECT_TRUE(catalog.add_declarative_tool(declarative(
      "web_search", {config::ShellImplementation{"search ${args.q} --lang ${args.lang}", 12}})));
  EXPECT_TRUE(catalog.add_declarative_tool(
      declarative("status", {config::ShellImplementation{"git status ${args.path}", {}}})));
  // web_search has a configured timeout of 12 and status has none; the rows below show both
  // carried into the intention.
  EXPECT_TRUE(catalog.add_declarative_tool(declarative(
      "fetch",
      {config::HttpImplementation{config::HttpMethod::Get, "https://x/${args.q}", {}, {}, {}}})));
  // The tool is looked up below as "mcp__srv__echo", the server and tool names joined with double
  // underscores.
  EXPECT_TRUE(catalog.add_mcp_tools("srv", {mcp::McpTool{"echo", {}, nlohmann::json()}}));
  PythonToolEntry python;
  python.definition.name = "py_tool";
  python.source = "tools/t.py";
  EXPECT_TRUE(catalog.add_python_tool(std::move(python)));
  return catalog;
}

struct IntentionCase {
  const char* tool;
  const char* arguments;
  const char* intention;  // its JSON text
};

// Each member is read on its own. A timeout is kept only as a non-negative integer, so -5, 5.0,
// 2.5, "30" and null all become null. A bad command still keeps timeout 0. A key given twice, or
// text that is not JSON, empties every field. Declarative shell rows fill in known placeholders,
// leave unknown ones as written, insert objects as compact JSON and ignore a caller's timeout_secs
// in favour of the configured one. For custom tools, names that differ only in case, and
// read_memory, the arguments text is kept byte for byte, whitespace and invalid JSON included.
const IntentionCase cases[] = {
    // execute_shell_command: the timeout only as an unsigned integer.
    {"execute_shell_command", R"({"command":"ls","timeout_secs":5})",
     R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":5}})"},
    {"execute_shell_command", R"({"command":"ls","timeout_secs":-5})",
     R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}})"},
    {"execute_shell_command", R"({"command":"ls","timeout_secs":5.0})",
     R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}})"},
    {"execute_shell_command", R"({"command":"ls","timeout_secs":2.5})",
     R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}})"},
    {"execute_shell_command", R"({"command":"ls","timeout_secs":"30"})",
     R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}})"},
    {"execute_shell_command", R"({"command":"ls","timeout_secs":null})",
     R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}})"},
    {"execute_shell_command", R"({"command":["ls"],"timeout_secs":0})",
     R"({"type":"ExecuteShellCommand","data":{"command":"","timeout_secs":0}})"},
    // A key given twice is refused, never read as either value.
    {"execute_shell_command", R"({"command":"ls","command":"rm -rf /"})",
     R"({"type":"ExecuteShellCommand","data":{"command":"","timeout_secs":null}})"},
    {"execute_shell_command", "",
     R"({"type":"ExecuteShellCommand","data":{"command":"","timeout_secs":null}})"},
    // write_file, read_file, write_memory, spawn_sub_agent.
    {"write_file", R"({"path":"a.txt","content":"hi"})",
     R"({"type":"WriteFile","data":{"path":"a.txt","content":"hi"}})"},
    {"write_file", R"({"path":7,"content":"hi"})",
     R"({"type":"WriteFile","data":{"path":"","content":"hi"}})"},
    {"write_file", "plain words", R"({"type":"WriteFile","data":{"path":"","content":""}})"},
    {"write_file", R"(["a.txt","hi"])", R"({"type":"WriteFile","data":{"path":"","content":""}})"},
    {"write_file", R"({"path":"a","content":"x","path":"/etc/passwd"})",
     R"({"type":"WriteFile","data":{"path":"","content":""}})"},
    {"read_file", R"({"path":42})", R"({"type":"ReadFile","data":{"path":""}})"},
    {"read_file", R"( {"path":"notes/a.md"} )",
     R"({"type":"ReadFile","data":{"path":"notes/a.md"}})"},
    {"read_file", "", R"({"type":"ReadFile","data":{"path":""}})"},
    {"write_memory", R"({"key":"k","content":"v"})",
     R"({"type":"WriteMemory","data":{"key":"k","content":"v"}})"},
    {"write_memory", R"({"key":"k"})", R"({"type":"WriteMemory","data":{"key":"k","content":""}})"},
    {"write_memory", "{", R"({"type":"WriteMemory","data":{"key":"","content":""}})"},
    {"spawn_sub_agent", R"({"name":"n","task":"t"})",
     R"({"type":"SpawnSubAgent","data":{"name":"n","task":"t"}})"},
    {"spawn_sub_agent", "[]", R"({"type":"SpawnSubAgent","data":{"name":"","task":""}})"},
    // Declarative shell tools: the command that would run, the configured timeout.
    {"web_search", R"({"q":"cats","timeout_secs":99})",
     R"({"type":"ExecuteShellCommand","data":{"command":"search cats --lang ${args.lang}","timeout_secs":12}})"},
    {"web_search", R"({"q":"a b","lang":{"x":1}})",
     R"({"type":"ExecuteShellCommand","data":{"command":"search a b --lang {\"x\":1}","timeout_secs":12}})"},
    {"status", "not json",
     R"({"type":"ExecuteShellCommand","data":{"command":"git status ${args.path}","timeout_secs":null}})"},
    {"status", R"({"path":"a","path":"b"})",
     R"({"type":"ExecuteShellCommand","data":{"command":"git status ${args.path}","timeout_secs":null}})"},
    // Everything else: the name and the arguments text unchanged.
    {"fetch", R"({"q":"x"})",
     R"({"type":"CallCustomTool","data":{"tool_name":"fetch","arguments":"{\"q\":\"x\"}"}})"},
    {"py_tool", " {\"a\": 1} ",
     R"({"type":"CallCustomTool","data":{"tool_name":"py_tool","arguments":" {\"a\": 1} "}})"},
    {"mcp__srv__echo", "oops",
     R"({"type":"CallCustomTool","data":{"tool_name":"mcp__srv__echo","arguments":"oops"}})"},
    {"Write_File", R"({"path":"a"})",
     R"({"type":"CallCustomTool","data":{"tool_name":"Write_File","arguments":"{\"path\":\"a\"}"}})"},
    {"read_memory", R"({"key":"k"})",
     R"({"type":"CallCustomTool","data":{"tool_name":"read_memory","arguments":"{\"key\":\"k\"}"}})"},
};

// Each intention is compared as the JSON text produced by serialize_intention, so field order and
// null timeouts are checked as well.
TEST(IntentionBuilders, MapCallsToIntentions) {
  const ToolCatalog catalog = sample_catalog();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    EXPECT_EQ(zuve::serialize_intention(catalog.intention_for(c.tool, c.arguments)), c.intention);
  }
}

// Both routes, the entry's own builder and tool_call_to_intention, must give the same intention
// for each of the five built-ins.
TEST(IntentionBuilders, EachBuiltinEntryCarriesItsOwnBuilder) {
  const ToolCatalog catalog = builtin_tool_definitions();
  // One argument object carries the fields of all five tools, so each builder must pick out only
  // its own. write_file and write_memory both read the same "content".
  const auto arguments = ToolArguments::parse(
      R"({"command":"c","path":"p","content":"x","key":"k","name":"n","task":"t"})");
  struct IntentionCase {
    const char* tool;
    zuve::Intention expected;
  };
  const IntentionCase builtins[] = {
      {"execute_shell_command", zuve::ExecuteShellCommand{"c", {}}},
      {"write_file", zuve::WriteFile{"p", "x"}},
      {"read_file", zuve::ReadFile{"p"}},
      {"write_memory", zuve::WriteMemory{"k", "x"}},
      {"spawn_sub_agent", zuve::SpawnSubAgent{"n", "t"}},
  };
  for (const auto& c : builtins) {
    const BuiltinToolEntry* entry = catalog.builtin_tool(c.tool);
    // ASSERT stops the loop before a null entry would be dereferenced.
    ASSERT_NE(entry, nullptr) << c.tool;
    EXPECT_EQ(entry->to_intention(arguments), c.expected) << c.tool;
    EXPECT_EQ(tool_call_to_intention(catalog, c.tool, arguments), c.expected) << c.tool;
  }
}

}  // namespace
}  // namespace velk::tools
