// `velk mcp probe` against the scripted MCP server: the listing and its two diagnostics, what the
// child's environment holds, and how each failure is reported. No child outlives a probe.
#include <chrono>
#include "support/source_dir.hpp"
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_test_util.hpp"
#include "cli/mcp_probe_command.hpp"
#include "mcp/mcp_support.hpp"
#include "util/process.hpp"

namespace velk::cli {
namespace {

using testing::Capture;

// Holds the outcome of one probe together with everything it printed to stdout and stderr.
struct Probe {
  CommandOutcome outcome;
  std::string out;
  std::string err;
};

// Builds a server entry named "fake" from the command and environment map, runs cmd_mcp_probe with
// the given init timeout (30 by default) and returns the captured result. The command goes both
// into the entry and directly into the call.
Probe probe(std::vector<std::string> command, config::TextMap env = {},
            std::uint64_t init_timeout = 30) {
  config::McpServerConfig server;
  server.name = "fake";
  server.command = command;
  server.env = std::move(env);
  Capture capture;
  auto outcome = cmd_mcp_probe(server, "fake", command, init_timeout, 30, capture.console());
  return {outcome, capture.out(), capture.err()};
}

class McpProbe : public velk::testing::NoChildrenLeft {};

// The stderr lines show the spawned command as a bracketed list, followed by the handshake. A tool
// with an empty description still gets its dash.
TEST_F(McpProbe, ListsTheAdvertisedToolsWithTheirFirstLines) {
  auto command = velk::testing::fake_mcp_command();
  auto result = probe(command);
  ASSERT_TRUE(result.outcome) << result.outcome.error();
  EXPECT_EQ(result.err, "probe: spawning fake via [\"" + std::string(velk::testing::kDebianPython) +
                            "\", \"" + velk::testing::fake_mcp_server_path() +
                            "\"]\nprobe: handshake ok\n");
  EXPECT_EQ(result.out,
            "server 'fake' advertises 4 tool(s):\n"
            "  - echo — Echoes the text\n"
            "  - env — Shows the environment\n"
            "  - pid — \n"
            "  - sleep — Sleeps\n");

  // Only the first line of a description is shown, with blanks, tabs and CR trimmed. "  first line
  // \n second line" gives "first line", and a description that starts with "\r\n" gives an empty
  // line.
  auto shaped = probe(command, {{"FAKE_MCP_TOOLS", R"([
      {"name": "multi", "description": "  first line \n second line"},
      {"name": "crlf", "description": "\r\nrest"},
      {"name": "tabbed", "description": "\tonly\r"}])"}});
  ASSERT_TRUE(shaped.outcome) << shaped.outcome.error();
  EXPECT_EQ(shaped.out,
            "server 'fake' advertises 3 tool(s):\n"
            "  - multi — first line\n"
            "  - crlf — \n"
            "  - tabbed — only\n");

  // Even with zero tools, the header line is printed.
  auto none = probe(command, {{"FAKE_MCP_TOOLS", "[]"}});
  ASSERT_TRUE(none.outcome) << none.outcome.error();
  EXPECT_EQ(none.out, "server 'fake' advertises 0 tool(s):\n");
}

TEST_F(McpProbe, TheChildSeesOnlyPathAndTheNamedVariables) {
  // Exported here, the mode would break tools/list; the child must not inherit it.
  ::setenv("FAKE_MCP_MODE", "no-tools", 1);
  // isolated gets the mode only from the parent process and succeeds. named passes the mode
  // through the map and fails at tools/list after a successful handshake.
  auto isolated = probe(velk::testing::fake_mcp_command());
  auto named = probe(velk::testing::fake_mcp_command(), {{"FAKE_MCP_MODE", "no-tools"}});
  // The map's PATH replaces the parent's, so the program is looked up there.
  auto no_path = probe({"python3", velk::testing::fake_mcp_server_path()}, {{"PATH", "/nowhere"}});
  ::unsetenv("FAKE_MCP_MODE");
  ASSERT_TRUE(isolated.outcome) << isolated.outcome.error();
  ASSERT_FALSE(named.outcome);
  EXPECT_EQ(named.outcome.error(),
            "tools/list failed: malformed server response: response missing `tools` field");
  EXPECT_NE(named.err.find("probe: handshake ok\n"), std::string::npos);
  EXPECT_EQ(named.out, "");
  ASSERT_FALSE(no_path.outcome);
  EXPECT_TRUE(no_path.outcome.error().starts_with("connect failed: spawn failed: "))
      << no_path.outcome.error();
}

TEST_F(McpProbe, ConnectFailures) {
  auto missing = probe({"/nonexistent/velk-no-such-server"});
  ASSERT_FALSE(missing.outcome);
  EXPECT_TRUE(missing.outcome.error().starts_with("connect failed: spawn failed: "))
      << missing.outcome.error();
  // When spawning fails, stderr has only the spawning line and no handshake line.
  EXPECT_EQ(missing.err, "probe: spawning fake via [\"/nonexistent/velk-no-such-server\"]\n");

  auto started = std::chrono::steady_clock::now();
  // The server never answers initialize, so the 1-second init timeout has to end the probe. The
  // 20-second bound only checks that the timeout is honoured.
  auto silent = probe(velk::testing::fake_mcp_command({"silent-init"}), {}, 1);
  ASSERT_FALSE(silent.outcome);
  EXPECT_TRUE(silent.outcome.error().starts_with("connect failed: ")) << silent.outcome.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(silent.out, "");
}

// The filesystem server of the npm fixtures (scripts/setup installs them), started with node.
TEST_F(McpProbe, ListsAnNpmServer) {
  const char* path = std::getenv("PATH");
  auto node = util::find_program("node", path ? path : "", std::nullopt);
  // A missing node skips the test. A missing fixture script fails it, with the message saying how
  // to install it.
  if (!node) GTEST_SKIP() << "node is not installed";
  const std::string script = velk::testing::source_dir().string() +
                             "/tests/fixtures/mcp-servers/node_modules/@modelcontextprotocol/"
                             "server-filesystem/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(script)) << "run scripts/setup";
  velk::testing::TempDir root;
  auto result = probe({*node, script, root.path().string()});
  ASSERT_TRUE(result.outcome) << result.outcome.error();
  // The server's own start-up chatter on its standard error is not passed on.
  EXPECT_EQ(result.err, "probe: spawning fake via [\"" + *node + "\", \"" + script + "\", \"" +
                            root.path().string() + "\"]\nprobe: handshake ok\n");
  EXPECT_TRUE(result.out.starts_with("server 'fake' advertises ")) << result.out;
  for (const char* tool : {"read_text_file", "write_file", "list_directory", "search_files"}) {
    EXPECT_NE(result.out.find(std::string("\n  - ") + tool + " — "), std::string::npos)
        << tool << "\n"
        << result.out;
  }
}

// Each item is quoted, with double quotes, backslashes and newlines escaped, and the items are
// joined by ", ". An empty list gives "[]".
TEST(McpProbeText, BracketedListEscapes) {
  EXPECT_EQ(bracketed_list({}), "[]");
  EXPECT_EQ(bracketed_list({"npx", "-y", "a \"b\"\\c", "x\ny"}),
            R"(["npx", "-y", "a \"b\"\\c", "x\ny"])");
}

}  // namespace
}  // namespace velk::cli
