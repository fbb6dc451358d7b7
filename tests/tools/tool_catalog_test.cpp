// The tool catalog: the built-in definitions exactly as a model sees them, the collision rules
// of each way in, and resolving an agent's tool list.
#include "tools/tool_catalog.hpp"

#include <gtest/gtest.h>

#include "jsonio/json_convert.hpp"

namespace velk::tools {
namespace {

// Builds a minimal declarative tool under the given name. Two calls with the same name give equal
// configs, so a test can compare a stored entry's config against a fresh call, as the status check
// does.
config::ToolConfig shell_tool(std::string name) {
  config::ToolConfig tool;
  tool.name = std::move(name);
  tool.description = "project tool";
  tool.parameters = {{"type", "object"}};
  tool.implementation = {config::ShellImplementation{"true", {}}};
  return tool;
}

// The defaults let most cases pass only a name. Passing std::nullopt and nullptr, as the bare tool
// does, exercises how the catalog fills in a missing description and schema.
mcp::McpTool mcp_tool(std::string name, std::optional<std::string> description = "d",
                      nlohmann::json schema = {{"type", "object"}}) {
  return mcp::McpTool{std::move(name), std::move(description), std::move(schema)};
}

// Every entry made here reports /p/tools/extra.py as its source. That is why each refusal message
// in PythonToolsCollideWithEveryTable names that file, whichever table holds the clashing name.
PythonToolEntry python_tool(std::string name) {
  PythonToolEntry entry;
  entry.definition = {std::move(name), "py", nlohmann::json::object()};
  entry.source = "/p/tools/extra.py";
  return entry;
}

// A fresh catalog holds the five built-ins and nothing in the other three tables. write_memory
// exists while read_memory does not, so a lookup of an absent id must return nullptr rather than a
// near match.
TEST(ToolCatalog, BuiltinDefinitionsAsAModelSeesThem) {
  const ToolCatalog catalog = builtin_tool_definitions();
  EXPECT_EQ(catalog.builtin_count(), 5u);
  EXPECT_EQ(catalog.declarative_count() + catalog.mcp_count() + catalog.python_count(), 0u);
  EXPECT_EQ(catalog.builtin_tool("read_memory"), nullptr);
  struct Case {
    const char* id;
    const char* description;
    const char* parameters;
  };
  // Schemas are compared as serialized text, so keys must appear sorted and without spaces,
  // exactly as jsonio::to_json_text emits them. A change that only reorders or reformats a schema
  // still fails here.
  const Case cases[] = {
      {"execute_shell_command", "Execute a shell command on the host",
       R"({"properties":{"command":{"description":"The shell command to run","type":"string"},)"
       R"j("timeout_secs":{"description":"Timeout in seconds (default 30)","type":"integer"}},)j"
       R"("required":["command"],"type":"object"})"},
      {"write_file", "Write content to a file",
       R"({"properties":{"content":{"description":"File content to write","type":"string"},)"
       R"("path":{"description":"Relative path from project root","type":"string"}},)"
       R"("required":["path","content"],"type":"object"})"},
      {"read_file", "Read a file's contents",
       R"({"properties":{"path":{"description":"Relative path from project root","type":"string"}},)"
       R"("required":["path"],"type":"object"})"},
      {"write_memory", "Store a key-value pair in the agent's memory",
       R"({"properties":{"content":{"description":"Content to store","type":"string"},)"
       R"("key":{"description":"Memory key","type":"string"}},)"
       R"("required":["key","content"],"type":"object"})"},
      {"spawn_sub_agent", "Spawn a sub-agent to handle a subtask",
       R"({"properties":{"name":{"description":"Sub-agent name","type":"string"},)"
       R"("task":{"description":"Task description for the sub-agent","type":"string"}},)"
       R"("required":["name","task"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // builtin_tool gives a pointer, nullptr when the id is unknown. The ASSERT_NE ends this case
    // before the dereferences below can touch a null entry.
    const BuiltinToolEntry* entry = catalog.builtin_tool(c.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->definition.name, c.id);
    EXPECT_EQ(entry->definition.description, c.description);
    EXPECT_EQ(jsonio::to_json_text(*entry->definition.parameters), c.parameters);
  }
}

TEST(ToolCatalog, RegisteringABuiltinAgainReplacesIt) {
  ToolCatalog catalog = builtin_tool_definitions();
  // Registration is keyed by name. Registering read_file again overwrites the entry: the count
  // stays at five and the new description wins.
  catalog.register_builtin_tool("read_file", "other", nlohmann::json::object(), nullptr);
  EXPECT_EQ(catalog.builtin_count(), 5u);
  EXPECT_EQ(catalog.builtin_tool("read_file")->definition.description, "other");
}

TEST(ToolCatalog, DeclarativeToolsMayNotTakeABuiltinName) {
  ToolCatalog catalog = builtin_tool_definitions();
  // A declarative tool is refused when its name is already a built-in. The failed add leaves
  // nothing in the declarative table, as the nullptr check that follows confirms.
  auto refused = catalog.add_declarative_tool(shell_tool("read_file"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "declarative tool 'read_file' collides with built-in tool of the same name");
  EXPECT_EQ(catalog.declarative_tool("read_file"), nullptr);

  ASSERT_TRUE(catalog.add_declarative_tool(shell_tool("status")));
  const DeclarativeToolEntry* entry = catalog.declarative_tool("status");
  ASSERT_NE(entry, nullptr);
  // The model-facing definition is built from the config's name, description and parameters. The
  // full config is kept beside it.
  EXPECT_EQ(entry->definition,
            (chat::ToolDefinition{"status", "project tool", nlohmann::json{{"type", "object"}}}));
  EXPECT_EQ(entry->config, shell_tool("status"));
  // A second tool of the same name replaces the first.
  auto again = shell_tool("status");
  again.description = "second";
  ASSERT_TRUE(catalog.add_declarative_tool(again));
  EXPECT_EQ(catalog.declarative_tool("status")->definition.description, "second");
}

// Python tools are the strictest way in. They may not replace a built-in, a declarative tool, an
// earlier Python tool or, as the MCP test shows, an MCP id. Each refusal names the holder and,
// where one is set, the file it came from.
TEST(ToolCatalog, PythonToolsCollideWithEveryTable) {
  ToolCatalog catalog = builtin_tool_definitions();
  auto status = shell_tool("status");
  status.source = "/p/tools/status.yml";
  ASSERT_TRUE(catalog.add_declarative_tool(status));
  auto first = python_tool("summarise");
  first.source = "/p/tools/first.py";
  ASSERT_TRUE(catalog.add_python_tool(first));
  struct Case {
    const char* name;
    const char* holder;
  };
  for (const Case& c :
       {Case{"write_file", "the built-in tool of the same name"},
        Case{"status", "the declarative tool of the same name from /p/tools/status.yml"},
        Case{"summarise", "the python tool of the same name from /p/tools/first.py"}}) {
    auto refused = catalog.add_python_tool(python_tool(c.name));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(),
              std::string("python tool '") + c.name +
                  "' (from /p/tools/extra.py) collides with an existing tool: " + c.holder);
  }
  // Three refused adds leave only the first Python tool, so a refusal never overwrites the
  // existing entry.
  EXPECT_EQ(catalog.python_count(), 1u);
  EXPECT_NE(catalog.python_tool("summarise"), nullptr);
}

// An MCP tool's id is "mcp__" + server + "__" + tool. A declarative tool may take such a name
// first, and then the MCP tool that would build the same id is the one refused.
TEST(ToolCatalog, McpToolsTakeTheirServersPrefix) {
  ToolCatalog catalog = builtin_tool_definitions();
  ASSERT_TRUE(catalog.add_declarative_tool(shell_tool("mcp__files__read")));
  const nlohmann::json schema = {{"type", "object"}, {"required", {"q"}}};
  ASSERT_TRUE(catalog.add_mcp_tools("search", {mcp_tool("find", "Find things", schema),
                                               mcp_tool("bare", std::nullopt, nullptr)}));
  // A server with no tools is accepted and adds nothing, so the count stays at the two tools from
  // search.
  ASSERT_TRUE(catalog.add_mcp_tools("quiet", {}));
  EXPECT_EQ(catalog.mcp_count(), 2u);

  const McpToolEntry* find = catalog.mcp_tool("mcp__search__find");
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(find->definition, (chat::ToolDefinition{"mcp__search__find", "Find things", schema}));
  EXPECT_EQ(find->server, "search");
  EXPECT_EQ(find->tool, "find");
  // No description and no schema: an empty description and an empty object schema.
  const McpToolEntry* bare = catalog.mcp_tool("mcp__search__bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->definition.description, "");
  EXPECT_EQ(jsonio::to_json_text(*bare->definition.parameters),
            R"({"properties":{},"type":"object"})");

  // The server name is checked before any tool, so the empty server fails even with an empty tool
  // list. Duplicates within one batch collide just as they do with earlier entries.
  struct Case {
    const char* server;
    std::vector<mcp::McpTool> tools;
    const char* error;
  };
  const Case cases[] = {
      {"", {}, "mcp server name: empty segment"},
      {"my__server",
       {mcp_tool("t")},
       "mcp server name: segment 'my__server' contains '__' (reserved separator)"},
      {"srv", {mcp_tool("")}, "mcp tool '': empty segment"},
      {"srv",
       {mcp_tool("read__all")},
       "mcp tool 'read__all': segment 'read__all' contains '__' (reserved separator)"},
      {"srv",
       {mcp_tool("echo"), mcp_tool("echo")},
       "mcp tool id 'mcp__srv__echo' collides with existing entry"},
      {"search",
       {mcp_tool("find")},
       "mcp tool id 'mcp__search__find' collides with existing entry"},
      {"files", {mcp_tool("read")}, "mcp tool id 'mcp__files__read' collides with existing entry"},
  };
  for (const auto& c : cases) {
    // Each case runs on its own copy, so whatever a case adds before it is refused cannot turn a
    // later case into a collision.
    ToolCatalog copy = catalog;
    auto refused = copy.add_mcp_tools(c.server, c.tools);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
  // A single underscore is an ordinary character, and so is one at either end.
  ASSERT_TRUE(catalog.add_mcp_tools("_a_", {mcp_tool("_b_")}));
  // Here "_a_" and "_b_" give "mcp__" + "_a_" + "__" + "_b_" = "mcp___a____b_". The id holds runs
  // of three and four underscores, yet it is accepted because "__" is checked within each segment,
  // not in the joined id.
  EXPECT_NE(catalog.mcp_tool("mcp___a____b_"), nullptr);
  // Python tools collide with MCP ids too.
  EXPECT_FALSE(catalog.add_python_tool(python_tool("mcp__search__find")));
}

// Names resolve in the agent's order across the built-in, declarative and Python tables. Unknown
// names are dropped without error, lookup is case-sensitive (Read_File finds nothing), a repeated
// name yields a repeated definition, and an empty list gives an empty result.
TEST(ToolCatalog, ResolvesAnAgentsToolsInItsOrderSkippingUnknownNames) {
  ToolCatalog catalog = builtin_tool_definitions();
  ASSERT_TRUE(catalog.add_declarative_tool(shell_tool("status")));
  ASSERT_TRUE(catalog.add_python_tool(python_tool("summarise")));
  ASSERT_TRUE(catalog.add_mcp_tools("srv", {mcp_tool("echo")}));
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> resolved;
  };
  const Case cases[] = {
      {{"read_file", "no_such_tool", "write_file"}, {"read_file", "write_file"}},
      {{"summarise", "status", "execute_shell_command"},
       {"summarise", "status", "execute_shell_command"}},
      {{"read_memory", "Read_File"}, {}},
      {{"status", "status"}, {"status", "status"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& d : catalog.resolve_agent_tools(c.names)) got.push_back(d.name);
    EXPECT_EQ(got, c.resolved);
  }
}

}  // namespace
}  // namespace velk::tools
