/*
 * Tests McpConnection against a fake MCP server started through fake_mcp_command, whose arguments
 * select how it behaves: spawn failures and the child's environment, the exact JSON-RPC lines
 * sent, handshake outcomes, listing and calling tools, time limits, and what shutdown and
 * destruction do to the server and what it started. Tests read /proc through the child_processes
 * helpers to check that servers are reaped and their process groups killed. connect_fake wraps
 * connect with long default limits, so only cases that pass short ones can time out.
 */
#include "mcp/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "mcp/mcp_support.hpp"

namespace velk::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velk::testing::fake_mcp_command;
using velk::testing::TempDir;

class McpConnectionTest : public velk::testing::NoChildrenLeft {};

// init bounds the handshake and call bounds each later request.
std::expected<std::unique_ptr<McpConnection>, McpError> connect_fake(
    std::vector<std::string> command, std::map<std::string, std::string> env = {},
    McpConnection::Duration init = 20s, McpConnection::Duration call = 20s) {
  return McpConnection::connect(McpSpawnSpec{.name = "fake",
                                             .command = std::move(command),
                                             .cwd = std::nullopt,
                                             .env = std::move(env)},
                                init, call);
}

// Returns placeholder text instead of failing, so a comparison still shows what came back.
std::string first_text(const McpCallResult& result) {
  if (result.content.empty()) return "<no content>";
  return result.content.front()->value("text", "<no text>");
}

// The server's environment as its `env` tool reports it, less what the interpreter adds to
// its own environment when it starts in the C locale.
std::map<std::string, std::string> server_environment(McpConnection& connection) {
  // The env tool answers with a JSON object of the server's environment as its first text item.
  auto result = connection.call_tool("env", jsonio::JsonValue(json::object()));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  if (!result) return {};
  auto env = json::parse(first_text(*result)).get<std::map<std::string, std::string>>();
  env.erase("LC_CTYPE");
  return env;
}

// An empty command is refused before anything is spawned; a missing program gives a spawn error
// ending with the system's error text.
TEST_F(McpConnectionTest, RefusesAnEmptyCommandAndReportsSpawnFailures) {
  auto empty = connect_fake({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "server config invalid: empty command");

  auto missing = connect_fake({"/nonexistent/velk-mcp-server"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "spawn failed: cannot start `/nonexistent/velk-mcp-server`: No such file or directory");

  // Looked up on the PATH the child gets: here one without the program.
  auto not_on_path = connect_fake({"python3", "-c", "pass"}, {{"PATH", "/nonexistent"}});
  ASSERT_FALSE(not_on_path.has_value());
  // Only the error's kind is checked here.
  EXPECT_TRUE(not_on_path.error().is<McpError::Spawn>());
}

// The child gets exactly the configured map plus PATH: the configured one if given, else the
// parent's; none when the parent has no PATH or one that is not UTF-8. "Path" does not count as
// PATH, since names are matched case-sensitively.
TEST_F(McpConnectionTest, TheChildSeesOnlyItsEnvironmentAndThePath) {
  const std::string parent_path = std::getenv("PATH");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> parent_path;  // none: the parent has no PATH
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"configured PATH wins",
       {{"PATH", "/custom/bin"}, {"A", "1"}},
       parent_path,
       {{"PATH", "/custom/bin"}, {"A", "1"}}},
      {"empty env gets the parent's PATH", {}, parent_path, {{"PATH", parent_path}}},
      {"letter case does not make a PATH",
       {{"Path", "x"}},
       parent_path,
       {{"Path", "x"}, {"PATH", parent_path}}},
      {"no PATH in the parent", {}, std::nullopt, {}},
      {"a parent PATH that is not UTF-8", {}, std::string("/bin:\xff"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.parent_path)
      ::setenv("PATH", c.parent_path->c_str(), 1);
    else
      ::unsetenv("PATH");
    // PATH is restored before the ASSERT below, so a failing case cannot leave this process with
    // the altered PATH.
    auto connection = connect_fake(fake_mcp_command(), c.env);
    ::setenv("PATH", parent_path.c_str(), 1);
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    EXPECT_EQ(server_environment(**connection), c.expected);
  }
}

// With "log=" the fake server writes each line it receives to the file. Requests are numbered from
// 1 with initialize, the initialized notification carries no id, params keys come out sorted, and
// arguments go out as given, whether array, string or object.
TEST_F(McpConnectionTest, HandshakeAndRequestsGoOutAsExactLines) {
  TempDir dir;
  const std::string log = dir.file("wire.log");
  auto connection = connect_fake(fake_mcp_command({"log=" + log}));
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto tools = (*connection)->list_tools();
  ASSERT_TRUE(tools.has_value());
  ASSERT_TRUE((*connection)->call_tool("echo", jsonio::JsonValue(json::array({1, "x"}))));
  ASSERT_TRUE((*connection)->call_tool("echo", jsonio::JsonValue(json("plain"))));
  ASSERT_TRUE(
      (*connection)->call_tool("echo", jsonio::JsonValue(json{{"text", "t"}, {"b", nullptr}})));
  (*connection)->shutdown(5s);
  EXPECT_EQ(
      velk::testing::read_lines(log),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
          R"("clientInfo":{"name":"velk-core","version":"0.5.0"},"protocolVersion":"2024-11-05"}})",
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":[1,"x"],"name":"echo"}})",
          R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":"plain","name":"echo"}})",
          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{"b":null,"text":"t"},"name":"echo"}})",
      }));
}

// A null result or another protocol version still connects; an error reply becomes a transport rpc
// error with its code and message; a silent server fails once the handshake limit passes.
TEST_F(McpConnectionTest, HandshakeOutcomes) {
  struct Case {
    std::string mode;
    std::string expected;  // "connected" or the error
  };
  const Case cases[] = {
      {"init-null", "connected"},
      {"init-other-version", "connected"},
      {"init-error", "transport: rpc error -32001: init refused"},
      {"silent-init", "transport: request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto start = std::chrono::steady_clock::now();
    // Only the silent server is meant to run out of time.
    const auto limit = c.mode == "silent-init" ? 500ms : 20000ms;
    auto connection = connect_fake(fake_mcp_command({c.mode}), {}, limit);
    EXPECT_EQ(connection ? "connected" : connection.error().message(), c.expected);
    if (c.mode == "silent-init") {
      // The silent case must not fail before its 500 ms limit.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    }
    // A failed connect has already killed and reaped its server.
    if (!connection) {
      EXPECT_TRUE(velk::testing::child_processes().empty());
    }
  }
}

// Tools come in the server's order with a missing description shown as "-", and the tools-cursor
// mode yields the same list; a missing `tools` field and a null one give different messages. The
// schema dump comes out key-sorted.
TEST_F(McpConnectionTest, ListsToolsOrReportsAMalformedList) {
  struct Case {
    std::string mode;
    std::string expected;
  };
  const Case cases[] = {
      {"", "echo:Echoes the text;env:Shows the environment;pid:-;sleep:Sleeps;"},
      {"tools-cursor", "echo:Echoes the text;env:Shows the environment;pid:-;sleep:Sleeps;"},
      {"no-tools", "malformed server response: response missing `tools` field"},
      {"tools-null", "malformed server response: invalid type: unit value, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto connection =
        connect_fake(c.mode.empty() ? fake_mcp_command() : fake_mcp_command({c.mode}));
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    auto tools = (*connection)->list_tools();
    std::string got;
    if (tools) {
      for (const auto& tool : *tools) got += tool.name + ":" + tool.description.value_or("-") + ";";
      EXPECT_EQ(tools->front().input_schema->dump(),
                R"({"properties":{"text":{"type":"string"}},"type":"object"})");
    } else {
      got = tools.error().message();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Each result is shown as first text, "|", then the is_error flag: a reply with is_error set is
// still a successful call, while an rpc error reply becomes a failure carrying its code.
TEST_F(McpConnectionTest, CallsReturnContentFlagOrTheServersError) {
  struct Case {
    std::string mode;
    std::string tool;
    std::string expected;
  };
  const Case cases[] = {
      {"", "echo", "hi|false"},
      {"call-is-error", "echo", "hi|true"},
      {"call-error", "echo", "transport: rpc error -32000: tool exploded"},
      {"", "no-such-tool", "transport: rpc error -32602: unknown tool"},
      // Bytes that are not UTF-8 on the server's standard error do not disturb the calls.
      {"bad-utf8-stderr", "echo", "hi|false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.tool);
    auto connection =
        connect_fake(c.mode.empty() ? fake_mcp_command() : fake_mcp_command({c.mode}));
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    auto result = (*connection)->call_tool(c.tool, jsonio::JsonValue(json{{"text", "hi"}}));
    EXPECT_EQ(result ? first_text(*result) + "|" + (result->is_error ? "true" : "false")
                     : result.error().message(),
              c.expected);
  }
}

// The 300 ms call limit ends a call to a tool that sleeps 30 s.
TEST_F(McpConnectionTest, ACallPastTheTimeLimitTimesOut) {
  auto connection = connect_fake(fake_mcp_command(), {}, 20s, 300ms);
  ASSERT_TRUE(connection.has_value());
  auto result = (*connection)->call_tool("sleep", jsonio::JsonValue(json{{"seconds", 30}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "transport: request timed out");
}

// Each server starts a grandchild and writes its pid to the file named after "=" in its last
// argument, which is how the pid is found below.
TEST_F(McpConnectionTest, ShutdownClosesInputWaitsTheGraceThenKillsTheGroup) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> command;
    bool exits_by_itself;
  };
  const Case cases[] = {
      {"exits at the end of its input", fake_mcp_command({"grandchild=" + dir.file("a.pid")}),
       true},
      {"ignores the end of its input",
       fake_mcp_command({"linger", "grandchild=" + dir.file("b.pid")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect_fake(c.command);
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    const std::string pid_file = c.command.back().substr(c.command.back().find('=') + 1);
    const pid_t grandchild = std::stoi(velk::testing::read_file(pid_file));
    // A server that stops by itself is not waited for to the end of a long grace; one that
    // does not is killed once a short one has passed.
    const auto grace = c.exits_by_itself ? 20s : 1s;
    const auto start = std::chrono::steady_clock::now();
    // shutdown returns how the server ended; a server that lingers is expected to end by SIGKILL
    // once the grace has passed.
    const std::optional<util::ExitStatus> ended = (*connection)->shutdown(grace);
    const auto took = std::chrono::steady_clock::now() - start;
    // How the server ended tells an early return of the wait from a server that died of
    // something else: only the kill after the grace may end one that lingers.
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, c.exits_by_itself ? 0 : SIGKILL)
        << "code " << ended->code << ", signal " << ended->signal << ", after "
        << std::chrono::duration<double>(took).count() << " s";
    if (c.exits_by_itself) {
      EXPECT_EQ(ended->code, 0);
      EXPECT_LT(took, grace);
    } else {
      EXPECT_GE(took, grace);
    }
    // The server is reaped; what it started in its group is killed with it.
    EXPECT_FALSE(velk::testing::read_proc_stat((*connection)->pid()).has_value());
    EXPECT_TRUE(velk::testing::eventually([&] { return velk::testing::is_dead(grandchild); }));

    // A second shutdown has nothing left to stop: it returns no status, and at once.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE((*connection)->shutdown(10s).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
    // After shutdown the server's input is closed, so a call fails writing to it.
    auto after = (*connection)->call_tool("echo", jsonio::JsonValue(json::object()));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "transport: io error: Broken pipe");
  }
}

// Destroying the connection without calling shutdown must kill and reap the server at once
// (checked with no waiting) and kill the grandchild in its group soon after.
TEST_F(McpConnectionTest, DroppingAConnectionKillsAndReapsItsServer) {
  TempDir dir;
  auto connection = connect_fake(fake_mcp_command({"linger", "grandchild=" + dir.file("c.pid")}));
  ASSERT_TRUE(connection.has_value());
  const pid_t server = (*connection)->pid();
  const pid_t grandchild = std::stoi(velk::testing::read_file(dir.file("c.pid")));
  connection->reset();
  EXPECT_FALSE(velk::testing::read_proc_stat(server).has_value());
  EXPECT_TRUE(velk::testing::eventually([&] { return velk::testing::is_dead(grandchild); }));
}

}  // namespace
}  // namespace velk::mcp
