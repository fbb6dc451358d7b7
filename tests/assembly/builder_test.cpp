// The synchronous and full runtime builds over real project directories: the store, the provider
// table, catalog assembly with its collisions, the defaults the runtime gets, and the MCP and
// connector start-up of the full build with real fake-server processes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/validate.hpp"
#include "events/event_kind.hpp"
#include "events/store/factory.hpp"
#include "mcp/child_processes.hpp"
#include "mcp/mcp_support.hpp"
#include "assembly/builder.hpp"
#include "runtime/shell_session_pool.hpp"
#include "util/mutex.hpp"
#include "assembly/builder_project.hpp"

namespace velk::assembly {
namespace {

using test::kLlm;
using test::Project;

std::string build_error(RuntimeBuilder builder, ConnectedMcp connected = {}) {
  auto built = RuntimeBuilder::build(std::move(builder), std::move(connected));
  return built ? std::string("(built)") : built.error();
}

std::string agent(const std::string& name, const std::string& tools) {
  return "name: " + name + "\nmodel: m\nsystem_prompt: s\ntools: [" + tools + "]\n";
}

TEST(RuntimeBuilder, ProviderTable) {
  struct Case {
    std::string llm;
    std::string expect;  // part of the provider's debug text, or the whole error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"provider: openai\n  model: m", "https://api.openai.com/v1", true},
      {"provider: ollama\n  model: m", "http://localhost:11434/v1", true},
      {"provider: vllm\n  model: m", "http://localhost:8000/v1", true},
      {"provider: together\n  model: m", "OpenAiProvider", true},
      {"provider: anthropic\n  model: m\n  api_key: k", "AnthropicProvider", true},
      {"provider: openai\n  model: m\n  base_url: http://127.0.0.1:9/x", "http://127.0.0.1:9/x",
       true},
      {"provider: anthropic\n  model: m\n  base_url: http://127.0.0.1:9",
       "failed to create LLM provider: invalid LLM config: Anthropic provider requires an api_key",
       false},
      {"provider: OpenAI\n  model: m",
       "failed to create LLM provider: invalid LLM config: unknown provider `OpenAI` — expected "
       "one of: openai, anthropic, ollama, vllm, together",
       false},
  };
  for (const Case& c : cases) {
    Project project({{"project.yml", "name: p\nllm:\n  " + c.llm + "\n"}});
    auto built = RuntimeBuilder::build(project.builder());
    ASSERT_EQ(built.has_value(), c.ok) << c.llm << (built ? "" : " -> " + built.error());
    if (c.ok) {
      EXPECT_NE((*built)->provider->debug().find(c.expect), std::string::npos)
          << (*built)->provider->debug();
    } else {
      EXPECT_EQ(built.error(), c.expect);
    }
  }
}

TEST(RuntimeBuilder, LlmSectionIsNeededOnlyWithoutAnInjectedProvider) {
  Project with_llm({{"project.yml", std::string("name: q\n") + kLlm}});
  auto other = RuntimeBuilder::build(with_llm.builder());
  ASSERT_TRUE(other) << other.error();

  Project project({{"project.yml", "name: p\n"}});
  RuntimeBuilder builder = project.builder();
  auto store = events::open_store(events::SqliteBackend{project.root() / "other.db"});
  ASSERT_TRUE(store);
  builder.store = *store;
  builder.provider = (*other)->provider;
  auto built = RuntimeBuilder::build(std::move(builder));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)->provider, (*other)->provider);
  EXPECT_EQ((*built)->store, *store);
  // A handed-in store: the project's own store setting is never looked at.
  EXPECT_FALSE(std::filesystem::exists(project.root() / ".velk"));

  EXPECT_EQ(build_error(project.builder()),
            "no 'llm' section in project.yml — configure a provider to run pipelines");
}

TEST(RuntimeBuilder, StoreSettings) {
  struct Case {
    std::string store;  // the `store` line
    bool with_llm;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"store: postgres://u:secret@db/x", true,
       "failed to open event store: connection error: PostgreSQL event stores are not supported"},
      {"store: mysql://db/x", true,
       "project.store: unsupported store URL `mysql://db/x` in project.yml"},
      // The store is looked at before the llm section.
      {"store: mysql://db/x", false,
       "project.store: unsupported store URL `mysql://db/x` in project.yml"},
      {"store: \"sqlite:blocker/sub/events.db\"", true, "failed to create store directory "},
  };
  for (const Case& c : cases) {
    Project project({{"project.yml", "name: p\n" + c.store + "\n" + (c.with_llm ? kLlm : "")},
                     {"blocker", "a file where a directory should be"}});
    EXPECT_EQ(build_error(project.builder()).substr(0, c.expect.size()), c.expect) << c.store;
  }

  Project nested(
      {{"project.yml", std::string("name: p\nstore: \"sqlite:data/deep/e.db\"\n") + kLlm}});
  auto built = RuntimeBuilder::build(nested.builder());
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(std::filesystem::exists(nested.root() / "data/deep/e.db"));
  EXPECT_EQ((*built)->bus->store(), (*built)->store);
}

TEST(RuntimeBuilder, DefaultsOfTheRecord) {
  Project project({{"project.yml", std::string("name: p\n") + kLlm}});
  auto built = RuntimeBuilder::build(project.builder());
  ASSERT_TRUE(built) << built.error();
  const runtime::Runtime& runtime = **built;
  EXPECT_EQ(runtime.shell_pool->shell_path(), "/bin/bash");
  EXPECT_EQ(runtime.shell_pool->max_sessions(), 32u);
  EXPECT_EQ(runtime.shell_pool->idle_timeout(), std::chrono::seconds(600));
  EXPECT_FALSE(runtime.shell_pool->interactive());
  EXPECT_NE(runtime.shell_reaper, nullptr);
  EXPECT_EQ(runtime.approval_timeout, std::chrono::seconds(300));
  EXPECT_FALSE(runtime.approval_channel);
  EXPECT_EQ(runtime.watcher.poll_interval, std::chrono::milliseconds(100));
  EXPECT_EQ(runtime.watcher.batch_size, 256u);
  EXPECT_EQ(runtime.watcher.max_full_batches, 16u);
  EXPECT_EQ(runtime.mcp_registry, nullptr);
  EXPECT_NE(dynamic_cast<runtime::DefaultActionExecutor*>(runtime.executor.get()), nullptr);
  EXPECT_EQ(runtime.catalog->builtin_count(), 5u);
  EXPECT_EQ(runtime.catalog->mcp_count(), 0u);
  EXPECT_TRUE(runtime.project_root.is_absolute());
  EXPECT_TRUE(std::filesystem::exists(project.root() / ".velk/events.db"));
  {
    util::MutexLock lock(runtime.plugin_handles->mutex);
    EXPECT_TRUE(runtime.plugin_handles->handles.empty());
  }

  Project shell({{"project.yml", std::string("name: p\n") + kLlm +
                                     "runtime:\n  shell:\n    shell_path: /bin/sh\n    "
                                     "max_sessions: 2\n    idle_timeout_seconds: 5\n"}});
  RuntimeBuilder builder = shell.builder();
  builder.approval_timeout = std::chrono::seconds(7);
  builder.approval_channel = "terminal";
  auto configured = RuntimeBuilder::build(std::move(builder));
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ((*configured)->shell_pool->shell_path(), "/bin/sh");
  EXPECT_EQ((*configured)->shell_pool->max_sessions(), 2u);
  EXPECT_EQ((*configured)->shell_pool->idle_timeout(), std::chrono::seconds(5));
  EXPECT_EQ((*configured)->approval_timeout, std::chrono::seconds(7));
  EXPECT_EQ((*configured)->approval_channel, "terminal");
}

mcp::McpStartedServer server(std::string name, std::vector<std::string> tools) {
  mcp::McpStartedServer out{.server = std::move(name), .tools = {}, .requires_approval = false};
  for (auto& tool : tools) out.tools.push_back(mcp::McpTool{std::move(tool), std::nullopt, {}});
  return out;
}

DiscoveredPythonTool python_tool(std::string name, std::string file) {
  return DiscoveredPythonTool{.name = std::move(name),
                              .description = "d",
                              .source_path = file,
                              .intention = std::nullopt,
                              .parameters = {{"type", "object"}},
                              .callable = nullptr,
                              .is_async = false,
                              .requires_approval = std::nullopt};
}

TEST(RuntimeBuilder, CatalogCollisions) {
  const std::string tool_file =
      "description: d\nparameters: {type: object}\nimplementation:\n  kind: shell\n  "
      "command_template: \"true\"\n";
  struct Case {
    std::string declarative;  // a declarative tool's name, or empty
    std::vector<mcp::McpStartedServer> servers;
    std::vector<DiscoveredPythonTool> python;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"read_file",
       {},
       {},
       "tool catalog error: declarative tool 'read_file' collides with built-in tool of the same "
       "name"},
      {"mcp__s__t",
       {server("s", {"t"})},
       {},
       "mcp catalog error: mcp tool id 'mcp__s__t' collides with existing entry"},
      {"",
       {server("a_", {"b"}), server("a", {"_b"})},
       {},
       "mcp catalog error: mcp tool id 'mcp__a___b' collides with existing entry"},
      {"",
       {server("x__y", {"t"})},
       {},
       "mcp catalog error: mcp server name: segment 'x__y' contains '__' (reserved separator)"},
      {"",
       {server("s", {"a__b"})},
       {},
       "mcp catalog error: mcp tool 'a__b': segment 'a__b' contains '__' (reserved separator)"},
      {"", {server("s", {""})}, {}, "mcp catalog error: mcp tool '': empty segment"},
      {"",
       {server("s", {"t"})},
       {python_tool("mcp__s__t", "/p/a.py")},
       "python catalog error: python tool 'mcp__s__t' (from /p/a.py) collides with an existing "
       "tool: tool 't' of mcp server 's'"},
      {"",
       {},
       {python_tool("write_file", "/p/a.py")},
       "python catalog error: python tool 'write_file' (from /p/a.py) collides with an existing "
       "tool: the built-in tool of the same name"},
      {"",
       {},
       {python_tool("twice", "/p/a.py"), python_tool("twice", "/p/b.py")},
       "python catalog error: python tool 'twice' (from /p/b.py) collides with an existing tool: "
       "the python tool of the same name from /p/a.py"},
      {"", {server("s", {"t"}), server("empty", {})}, {python_tool("py", "/p/a.py")}, "(built)"},
  };
  for (const Case& c : cases) {
    Project project({{"project.yml", std::string("name: p\n") + kLlm}});
    RuntimeBuilder builder = project.builder();
    // Handed to the builder directly: loading refuses a tool of a built-in's name before this.
    if (!c.declarative.empty()) {
      auto tool = config::ToolConfig::deserialize("name: " + c.declarative + "\n" + tool_file);
      ASSERT_TRUE(tool) << tool.error().to_string();
      builder.project.tools.emplace(c.declarative, std::move(*tool));
    }
    const auto python = c.python;
    builder.python_tool_discovery = [python](const std::filesystem::path&) { return python; };
    EXPECT_EQ(build_error(std::move(builder), ConnectedMcp{c.servers, nullptr}), c.expect)
        << c.expect;
  }
}

TEST(RuntimeBuilder, CatalogEntriesOfEachSource) {
  Project project({{"project.yml", std::string("name: p\n") + kLlm}});
  RuntimeBuilder builder = project.builder();
  builder.python_tool_discovery = [](const std::filesystem::path&) {
    return std::vector{python_tool("py", "/p/a.py")};
  };
  mcp::McpStartedServer described = server("s", {"t", "u"});
  described.tools[1].description = "does u";
  described.tools[1].input_schema = nlohmann::json{{"type", "object"}, {"required", {"x"}}};
  auto built = RuntimeBuilder::build(std::move(builder), ConnectedMcp{{described}, nullptr});
  ASSERT_TRUE(built) << built.error();
  const tools::ToolCatalog& catalog = *(*built)->catalog;
  const auto* bare = catalog.mcp_tool("mcp__s__t");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->definition.description, "");
  EXPECT_EQ(*bare->definition.parameters,
            (nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}}));
  const auto* full = catalog.mcp_tool("mcp__s__u");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->definition.description, "does u");
  EXPECT_EQ(full->tool, "u");
  EXPECT_EQ(*full->definition.parameters, *described.tools[1].input_schema);
  const auto* py = catalog.python_tool("py");
  ASSERT_NE(py, nullptr);
  EXPECT_EQ(py->source, "/p/a.py");
  EXPECT_EQ(py->definition.description, "d");
}

TEST(RuntimeBuilder, AgentToolLeftForTheBuildByPythonFiles) {
  const std::map<std::string, std::string> files = {
      {"project.yml", std::string("name: p\n") + kLlm},
      {"agents/helper.yml", agent("helper", "read_file, shout")},
  };
  // Without Python files the loader itself refuses the name.
  {
    Project project(files);
    auto loaded = config::load_project(project.root(), nullptr);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "validation error in agents/helper.yml: agent `helper` references unknown tool "
              "`shout`");
  }
  Project project(files);
  project.write("tools/loud.py", "x = 1\n");
  EXPECT_EQ(build_error(project.builder()),
            "validation error in agents/helper.yml: agent `helper` references unknown tool "
            "`shout`");
  RuntimeBuilder builder = project.builder();
  builder.python_tool_discovery = [](const std::filesystem::path& root) {
    return std::vector{python_tool("shout", (root / "tools/loud.py").string())};
  };
  auto built = RuntimeBuilder::build(std::move(builder));
  ASSERT_TRUE(built) << built.error();
  EXPECT_NE((*built)->catalog->python_tool("shout"), nullptr);
}

// ---- the full build

using velk::testing::child_processes;
using velk::testing::eventually;
using velk::testing::fake_mcp_command;

class FullBuild : public velk::testing::NoChildrenLeft {};

std::string mcp_entry(const std::string& name, std::initializer_list<std::string> modes,
                      const std::string& extra = "") {
  std::string text = "  - name: " + name + "\n    command: [";
  bool first = true;
  for (const auto& arg : fake_mcp_command(modes)) {
    text += (first ? "\"" : ", \"") + arg + "\"";
    first = false;
  }
  return text + "]\n" + extra;
}

std::vector<events::EventKind> system_events(const runtime::Runtime& runtime) {
  std::vector<events::EventKind> out;
  auto events = runtime.store->read_stream("system", 0);
  if (!events) return out;
  for (const auto& event : *events) out.push_back(event.kind);
  return out;
}

TEST_F(FullBuild, NothingToStartIsTheSynchronousBuild) {
  Project project({{"project.yml", std::string("name: p\n") + kLlm}});
  auto built = RuntimeBuilder::build_async(project.builder());
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(system_events(**built).empty());
  EXPECT_FALSE(std::filesystem::exists(project.root() / ".velk/connectors.db"));
  EXPECT_EQ((*built)->mcp_registry, nullptr);
}

TEST_F(FullBuild, ServersThatHangFailOrComeUp) {
  Project project(
      {{"project.yml", std::string("name: p\n") + kLlm + "mcp_servers:\n" +
                           mcp_entry("hangs", {"silent-init"}, "    init_timeout_secs: 1\n") +
                           mcp_entry("fails", {"init-error"}) +
                           mcp_entry("lists", {}, "    allow: [echo, pid, absent]\n") +
                           mcp_entry("quiet", {}) +
                           "  - name: missing\n    command: [\"/nonexistent/velk-mcp\"]\n"}});
  auto built = RuntimeBuilder::build_async(project.builder());
  ASSERT_TRUE(built) << built.error();
  const runtime::Runtime& runtime = **built;
  ASSERT_NE(runtime.mcp_registry, nullptr);
  EXPECT_EQ(runtime.mcp_registry->server_names(), (std::vector<std::string>{"lists", "quiet"}));
  EXPECT_NE(runtime.catalog->mcp_tool("mcp__lists__echo"), nullptr);
  EXPECT_EQ(runtime.catalog->mcp_count(), 2u);
  EXPECT_TRUE(std::filesystem::exists(project.root() / ".velk/connectors.db"));

  const auto kinds = system_events(runtime);
  ASSERT_EQ(kinds.size(), 5u);
  const auto disconnected = [&](std::size_t i) {
    return std::get<events::McpServerDisconnected>(kinds[i].value());
  };
  EXPECT_EQ(disconnected(0), (events::McpServerDisconnected{"hangs", "init_timeout"}));
  EXPECT_EQ(disconnected(1).server, "fails");
  EXPECT_EQ(
      disconnected(1).reason.rfind("init_failed: transport: rpc error -32001: init refused", 0), 0u)
      << disconnected(1).reason;
  EXPECT_EQ(disconnected(2).server, "missing");
  EXPECT_EQ(disconnected(2).reason.rfind("spawn_failed: ", 0), 0u) << disconnected(2).reason;
  EXPECT_EQ(std::get<events::McpServerConnected>(kinds[3].value()),
            (events::McpServerConnected{"lists", 2}));
  EXPECT_EQ(std::get<events::McpServerConnected>(kinds[4].value()),
            (events::McpServerConnected{"quiet", 0}));
  shutdown_mcp_registry(**built);
}

TEST_F(FullBuild, RefusedEntriesStartNothing) {
  struct Case {
    std::string servers;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {mcp_entry("a", {}) + mcp_entry("a", {}), "duplicate mcp_servers entry 'a'"},
      {mcp_entry("a", {}) + mcp_entry("x__y", {}),
       "mcp server name 'x__y': segment 'x__y' contains '__' (reserved separator)"},
      {mcp_entry("a", {}, "    allow: [echo]\n    deny: [pid]\n"),
       "mcp server 'a': 'allow' and 'deny' are mutually exclusive"},
      {mcp_entry("a", {}) + "  - name: b\n    command: []\n", "mcp server 'b': command is empty"},
  };
  for (const Case& c : cases) {
    Project project(
        {{"project.yml", std::string("name: p\n") + kLlm + "mcp_servers:\n" + c.servers}});
    EXPECT_EQ(RuntimeBuilder::build_async(project.builder()).error(), c.expect);
    EXPECT_TRUE(child_processes().empty());
  }
}

TEST_F(FullBuild, ALaterFailureStopsTheStartedServers) {
  struct Case {
    std::string rest;
    std::string expect;
  };
  const std::vector<Case> cases = {
      // The synchronous build fails: no llm section.
      {"", "no 'llm' section in project.yml — configure a provider to run pipelines"},
      // The connector start-up fails.
      {std::string(kLlm) + "outputs:\n  - just text\n",
       "outputs: plugin entry must be a YAML mapping"},
  };
  for (const Case& c : cases) {
    Project project({{"project.yml", "name: p\n" + c.rest + "mcp_servers:\n" +
                                         mcp_entry("up", {}, "    allow: [echo]\n")}});
    auto built = RuntimeBuilder::build_async(project.builder());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.expect);
    EXPECT_TRUE(eventually([] { return child_processes().empty(); }))
        << child_processes().size() << " server process(es) left after: " << c.expect;
  }
}

TEST_F(FullBuild, AHandedInBusStillResolvesTheStoreSetting) {
  Project project({{"project.yml", std::string("name: p\nstore: mysql://db\n") + kLlm +
                                       "mcp_servers:\n" + mcp_entry("up", {})}});
  RuntimeBuilder builder = project.builder();
  auto store = events::open_store(events::SqliteBackend{project.root() / "e.db"});
  ASSERT_TRUE(store);
  builder.bus = std::make_shared<events::EventBus>(*store);
  EXPECT_EQ(RuntimeBuilder::build_async(std::move(builder)).error(),
            "project.store: unsupported store URL `mysql://db` in project.yml");
  EXPECT_TRUE(eventually([] { return child_processes().empty(); }));
}

TEST_F(FullBuild, PostgresSettings) {
  const std::string project_text = std::string("name: p\nstore: postgres://u:pw@db/x\n") + kLlm +
                                   "outputs:\n  - type: stdout\n    template: \"x\"\n";
  Project project({{"project.yml", project_text}});
  EXPECT_EQ(RuntimeBuilder::build_async(project.builder()).error(),
            "failed to open event store: connection error: PostgreSQL event stores are not "
            "supported");
  // A handed-in store still leaves the cursor store to the setting.
  RuntimeBuilder builder = project.builder();
  auto store = events::open_store(events::SqliteBackend{project.root() / "e.db"});
  ASSERT_TRUE(store);
  builder.store = *store;
  EXPECT_EQ(RuntimeBuilder::build_async(std::move(builder)).error(),
            "failed to open cursor store: cursor store connection: PostgreSQL event stores are "
            "not supported");
}

}  // namespace
}  // namespace velk::assembly
