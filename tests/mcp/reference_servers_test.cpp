// The MCP client against the reference servers from the npm registry (installed by
// scripts/setup under tests/fixtures/mcp-servers), started with node directly.

#include <gtest/gtest.h>
#include "support/source_dir.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "events/store/factory.hpp"
#include "mcp/connection.hpp"
#include "mcp/mcp_support.hpp"
#include "mcp/registry.hpp"
#include "util/process.hpp"

namespace velk::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Root of the npm install of the reference servers. It also serves as each server's working
// directory and as the parent of the filesystem fixture directory.
const std::string kServers = velk::testing::source_dir().string() + "/tests/fixtures/mcp-servers";

// Resolves a package's entry script inside the @modelcontextprotocol scope. For example,
// "server-everything" becomes kServers +
// "/node_modules/@modelcontextprotocol/server-everything/dist/index.js".
std::string server_script(const std::string& package) {
  return kServers + "/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
}

class ReferenceServers : public velk::testing::NoChildrenLeft {
 protected:
  // A missing node is a skip, not a failure, and an unset PATH is searched as an empty string.
  // Only the server-everything script is checked; it stands as proof that the whole npm install
  // ran.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    auto node = util::find_program("node", path ? path : "", std::nullopt);
    if (!node) GTEST_SKIP() << "node is not installed: the reference MCP servers cannot run";
    node_ = *node;
    ASSERT_TRUE(std::filesystem::exists(server_script("server-everything")))
        << "the reference servers are missing: run scripts/setup (npm ci in " << kServers << ")";
  }

  // node_ is placed before the script and its arguments, so the servers run under node directly
  // with an empty env and the install root as cwd. On failure the test gets a nonfatal failure and
  // a nullptr, which callers stop on with ASSERT_NE.
  std::unique_ptr<McpConnection> connect(std::vector<std::string> args) {
    std::vector<std::string> command = {node_};
    command.insert(command.end(), args.begin(), args.end());
    auto connection = McpConnection::connect(
        McpSpawnSpec{.name = "ref", .command = command, .cwd = kServers, .env = {}}, 30s, 30s);
    EXPECT_TRUE(connection.has_value()) << connection.error().message();
    return connection ? std::move(*connection) : nullptr;
  }

  // Keeps the server's order, so a comparison with an expected vector also checks ordering.
  static std::vector<std::string> names(const std::vector<McpTool>& tools) {
    std::vector<std::string> out;
    for (const auto& tool : tools) out.push_back(tool.name);
    return out;
  }

  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // Absolute path found in SetUp. It is set only when the test was not skipped.
  std::string node_;
};

TEST_F(ReferenceServers, EverythingServerListsToolsAndEchoes) {
  auto connection = connect({server_script("server-everything"), "stdio"});
  ASSERT_NE(connection, nullptr);
  auto tools = connection->list_tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  ASSERT_TRUE(has(names(*tools), "echo"));
  // The ASSERT above guarantees echo is present, so dereferencing the iterator cannot run past the
  // end.
  const auto echo =
      std::find_if(tools->begin(), tools->end(), [](const McpTool& t) { return t.name == "echo"; });
  EXPECT_TRUE(echo->description.has_value());
  EXPECT_EQ(echo->input_schema->value("type", ""), "object");

  auto result = connection->call_tool("echo", jsonio::JsonValue(json{{"message", "hello"}}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->is_error);
  ASSERT_EQ(result->content.size(), 1u);
  // The server answers with exactly one text item that carries an "Echo: " prefix.
  EXPECT_EQ(*result->content[0], (json{{"type", "text"}, {"text", "Echo: hello"}}));

  // A call the server refuses comes back as its own error, not as a crash.
  auto wrong = connection->call_tool("no_such_tool", jsonio::JsonValue(json::object()));
  // Either form of refusal passes: an error from the client call, or a result flagged is_error.
  EXPECT_TRUE(!wrong.has_value() || wrong->is_error);
  // Shutting down explicitly gives the server a 2 s grace period before the fixture's TearDown
  // checks that no child is left.
  connection->shutdown(2s);
}

TEST_F(ReferenceServers, FilesystemServerReadsAFixtureFile) {
  // Passed as the server's only argument, this directory is the one the filesystem server may
  // read.
  const std::string files = kServers + "/files";
  auto connection = connect({server_script("server-filesystem"), files});
  ASSERT_NE(connection, nullptr);
  auto tools = connection->list_tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  EXPECT_TRUE(has(names(*tools), "read_text_file"));
  EXPECT_TRUE(has(names(*tools), "list_directory"));

  auto read = connection->call_tool("read_text_file",
                                    jsonio::JsonValue(json{{"path", files + "/greeting.txt"}}));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_FALSE(read->is_error);
  ASSERT_FALSE(read->content.empty());
  EXPECT_EQ(read->content[0]->value("text", ""), "Hello from the filesystem fixture.\n");

  // Outside the allowed directory the server says no, as a tool failure.
  auto outside =
      connection->call_tool("read_text_file", jsonio::JsonValue(json{{"path", "/etc/hostname"}}));
  // Unlike the unknown-tool case above, the refusal here must arrive as a successful response
  // flagged is_error, not as a failed call.
  ASSERT_TRUE(outside.has_value()) << outside.error().message();
  EXPECT_TRUE(outside->is_error);
  connection->shutdown(2s);
}

TEST_F(ReferenceServers, RegistryStartsFiltersAndCallsAReferenceServer) {
  velk::testing::TempDir dir;
  // The registry needs an event bus; a throwaway SQLite store in the temp dir backs it.
  auto store = events::open_store(events::SqliteBackend{dir.file("events.db")}).value();
  auto bus = std::make_shared<events::EventBus>(store);
  config::McpServerConfig entry;
  entry.name = "everything";
  entry.command = {node_, server_script("server-everything"), "stdio"};
  // The allow list narrows the catalog to echo, which the check below confirms.
  entry.allow = std::vector<std::string>{"echo"};
  entry.init_timeout_secs = 30;
  auto started = McpRegistry::start({entry}, kServers, bus);
  ASSERT_TRUE(started.has_value()) << started.error();
  // The failure message reads failures[0], which is evaluated only when failures is not empty.
  ASSERT_TRUE(started->failures.empty()) << started->failures[0].reason;
  ASSERT_EQ(started->servers.size(), 1u);
  EXPECT_EQ(names(started->servers[0].tools), std::vector<std::string>{"echo"});
  auto result = started->registry->call_tool("everything", "echo",
                                             jsonio::JsonValue(json{{"message", "via registry"}}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->content[0]->value("text", ""), "Echo: via registry");
  // Stopping every server here lets the fixture's no-children check pass.
  started->registry->shutdown_all(250ms);
}

}  // namespace
}  // namespace velk::mcp
