// The action executor's dispatch and texts against real parts: a bash shell from the pool, the
// scripted MCP server, declarative tools filled from the arguments, and a Python stand-in that
// records what reaches it.
#include "runtime/action_executor.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp/mcp_support.hpp"
#include "runtime/python_tool.hpp"
#include "runtime/shell_session_pool.hpp"

namespace velk::runtime {
namespace {

std::string show(const tools::ToolResult& result) {
  return result ? "ok: " + *result : "failure: " + result.error();
}

// Stands in for the interpreter: records the arguments, answers with their compact text.
class RecordingCallable final : public PythonToolCallable {
 public:
  explicit RecordingCallable(bool throws = false) : throws_(throws) {}
  tools::ToolResult call(std::string_view tool_name, const nlohmann::json& arguments,
                         bool) const override {
    if (throws_) throw std::runtime_error("worker ended");
    std::lock_guard lock(mutex_);
    seen_.push_back(arguments);
    return std::string(tool_name) + " got " + arguments.dump();
  }
  std::vector<nlohmann::json> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  bool throws_;
  mutable std::mutex mutex_;
  mutable std::vector<nlohmann::json> seen_;
};

tools::PythonToolEntry python_entry(std::string name, std::shared_ptr<const PythonToolCallable> c) {
  tools::PythonToolEntry entry;
  entry.definition.name = std::move(name);
  entry.callable = python_tool_handle(std::move(c));
  return entry;
}

config::ToolConfig shell_tool(std::string name, std::string command,
                              std::optional<std::uint64_t> timeout = std::nullopt) {
  config::ToolConfig tool;
  tool.name = std::move(name);
  tool.description = "d";
  tool.parameters = nlohmann::json::object();
  tool.implementation.value = config::ShellImplementation{std::move(command), timeout};
  return tool;
}

struct Fixture : testing::NoChildrenLeft {
  testing::TempDir root;
  std::shared_ptr<RecordingCallable> python = std::make_shared<RecordingCallable>();
  std::shared_ptr<ShellSessionPool> pool =
      std::make_shared<ShellSessionPool>(config::ShellConfig{}, nullptr);
  tools::ToolCallContext context;

  Fixture() {
    context.project_root = std::filesystem::canonical(root.path());
    context.memory = tools::AgentMemory::create(nullptr);
    context.stream_id = "pipeline-p-1";
    context.correlation_id = util::Uuid::new_v4();
  }

  // Idle shells end with the pool, before the check for children left behind.
  void TearDown() override {
    pool.reset();
    NoChildrenLeft::TearDown();
  }

  // A catalog without built-ins, so project tools may take the built-in shell tool's name.
  std::shared_ptr<tools::ToolCatalog> catalog() {
    auto catalog = std::make_shared<tools::ToolCatalog>();
    EXPECT_TRUE(catalog->add_python_tool(python_entry("py", python)));
    EXPECT_TRUE(catalog->add_python_tool(python_entry("execute_shell_command", python)));
    EXPECT_TRUE(catalog->add_python_tool(
        python_entry("py_broken", std::make_shared<RecordingCallable>(true))));
    EXPECT_TRUE(catalog->add_declarative_tool(
        shell_tool("greet", "echo hi '${args.who}' '${args.not_given}'")));
    EXPECT_TRUE(catalog->add_declarative_tool(shell_tool("slow", "sleep 10", 1)));
    EXPECT_TRUE(catalog->add_mcp_tools("srv", {mcp::McpTool{"echo", {}, {}}}));
    return catalog;
  }

  tools::ToolResult run(DefaultActionExecutor& executor, std::string_view name,
                        std::string_view arguments) {
    return executor.execute(name, arguments, context, {});
  }
};

using ActionExecutorTest = Fixture;

TEST_F(ActionExecutorTest, DispatchByName) {
  DefaultActionExecutor executor(catalog(), pool, nullptr);
  const std::string root_dir = context.project_root.string();
  struct Case {
    std::string_view name;
    std::string_view arguments;
    tools::ToolResult expected;
  };
  const Case cases[] = {
      // The built-in shell wins over a project tool of its name.
      {"execute_shell_command", R"({"command": "pwd"})", root_dir},
      {"execute_shell_command", "",
       std::unexpected(
           "invalid tool arguments JSON: EOF while parsing a value at line 1 column 0")},
      {"execute_shell_command", "{",
       std::unexpected(
           "invalid tool arguments JSON: EOF while parsing an object at line 1 column 1")},
      {"execute_shell_command", R"({"cmd": "pwd"})", std::unexpected("missing 'command' argument")},
      {"execute_shell_command", R"({"command": 5})", std::unexpected("missing 'command' argument")},
      {"execute_shell_command", R"(["pwd"])", std::unexpected("missing 'command' argument")},
      {"execute_shell_command", R"({"command": "true"})", "(no output)"},
      {"execute_shell_command", R"({"command": "echo err >&2"})", "(no output)"},
      {"execute_shell_command", R"({"command": "bash -c \"echo out; echo err >&2; exit 3\""})",
       std::unexpected("exit code 3\nstdout: out\nstderr: err")},
      // A string of digits, a negative or a fraction is no limit: 30 s.
      {"execute_shell_command", R"({"command": "echo quick", "timeout_secs": "0"})", "quick"},
      {"execute_shell_command", R"({"command": "echo quick", "timeout_secs": -1})", "quick"},
      {"execute_shell_command", R"({"command": "echo quick", "timeout_secs": 1.5})", "quick"},
      {"execute_shell_command", R"({"command": "sleep 10", "timeout_secs": 1})",
       std::unexpected("command timed out after 1s\nstdout: \nstderr: Terminated")},
      // Python tools: blank arguments are the empty object, any JSON value goes on.
      {"py", "", R"(py got {})"},
      {"py", " \n\t ", R"(py got {})"},
      {"py", R"({"a": [1, "x"]})", R"(py got {"a":[1,"x"]})"},
      {"py", "[1]", R"(py got [1])"},
      {"py", "{",
       std::unexpected("python tool 'py' invalid arguments json: EOF while parsing an object at "
                       "line 1 column 1")},
      {"py", R"({"a": 1, "a": 2})",
       std::unexpected(
           "python tool 'py' invalid arguments json: duplicate field `a` at line 1 column 12")},
      {"py_broken", "{}", std::unexpected("python tool 'py_broken' join: worker ended")},
      // Declarative shell: one argument filled, an absent one kept as written.
      {"greet", R"({"who": "ann"})", "hi ann ${args.not_given}"},
      {"greet", "not json", "hi ${args.who} ${args.not_given}"},
      {"greet", R"({"who": ["a", "b"]})", R"(hi ["a","b"] ${args.not_given})"},
      {"slow", "{}", std::unexpected("command timed out after 1s\nstdout: \nstderr: Terminated")},
      // MCP without a registry.
      {"mcp__srv__echo", R"({"text": "x"})",
       std::unexpected("mcp tool 'mcp__srv__echo' called but no registry configured")},
      // Everything else is a built-in's business.
      {"no_such_tool", "{}", std::unexpected("unknown built-in tool: no_such_tool")},
      {"no_such_tool", "oops",
       std::unexpected("invalid tool arguments JSON: expected value at line 1 column 1")},
      {"mcp__srv__other", "{}", std::unexpected("unknown built-in tool: mcp__srv__other")},
      {"Py", "{}", std::unexpected("unknown built-in tool: Py")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(run(executor, c.name, c.arguments)), show(c.expected))
        << c.name << " " << c.arguments;
  // Only the calls that reached the stand-in, never the one named like the shell tool.
  EXPECT_EQ(python->seen().size(), 4u);
}

// However long a model asks a command to run, it runs at most an hour: an hour on the session's
// clock ends a command given a hundred years.
TEST_F(ActionExecutorTest, AModelsTimeLimitIsCapped) {
  auto clock = std::make_shared<util::ManualClock>();
  pool = std::make_shared<ShellSessionPool>(config::ShellConfig{}, nullptr, clock);
  DefaultActionExecutor executor(catalog(), pool, nullptr);
  tools::ToolResult result;
  std::atomic<bool> done{false};
  std::jthread call([&] {
    result = run(executor, "execute_shell_command",
                 R"({"command": "touch started; sleep 20", "timeout_secs": 3153600000})");
    done = true;
  });
  ASSERT_TRUE(velk::testing::eventually(
      [&] { return std::filesystem::exists(context.project_root / "started"); }));
  // The call may take its start time after a move, so the clock moves an hour at a time until
  // the call has ended: a hundred hours, far short of what the model asked for.
  for (int i = 0; i < 100 && !done; ++i) {
    clock->advance(std::chrono::seconds(kShellTimeoutCeilingSecs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  call.join();
  EXPECT_NE(show(result).find("timed out after 3600s"), std::string::npos) << show(result);
}

TEST_F(ActionExecutorTest, OneShellPerRunAcrossCalls) {
  DefaultActionExecutor executor(catalog(), pool, nullptr);
  std::filesystem::create_directory(context.project_root / "sub");
  EXPECT_EQ(run(executor, "execute_shell_command", R"({"command": "cd sub; X=kept"})"),
            "(no output)");
  EXPECT_EQ(run(executor, "execute_shell_command", R"({"command": "pwd; echo $X"})"),
            (context.project_root / "sub").string() + "\nkept");
  // A declarative shell tool uses the same shell.
  EXPECT_TRUE(run(executor, "greet", "{}").has_value());
  // Another run has a shell of its own, started in the project root.
  auto other = context;
  other.stream_id = "pipeline-p-2";
  EXPECT_EQ(executor.execute("execute_shell_command", R"({"command": "pwd"})", other, {}),
            context.project_root.string());
  pool->close_session({context.stream_id, context.correlation_id}, "workflow_end");
  pool->close_session({other.stream_id, other.correlation_id}, "workflow_end");
}

TEST_F(ActionExecutorTest, LongOutputIsCutOnACharacterBoundary) {
  DefaultActionExecutor executor(catalog(), pool, nullptr);
  const std::string marker4000 = "...\n[truncated at 4000 chars]";
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"printf 'a%.0s' $(seq 4000)", std::string(4000, 'a')},
      {"printf 'a%.0s' $(seq 4001)", std::string(4000, 'a') + marker4000},
      // 3999 bytes and a two-byte character across the limit: cut before the character.
      {"printf 'a%.0s' $(seq 3999); printf '\\303\\251z'", std::string(3999, 'a') + marker4000},
  };
  for (const auto& c : cases) {
    const nlohmann::json arguments = {{"command", c.command}};
    EXPECT_EQ(run(executor, "execute_shell_command", arguments.dump()), c.expected) << c.command;
  }
  pool->close_session({context.stream_id, context.correlation_id}, "workflow_end");
}

TEST_F(ActionExecutorTest, McpToolsThroughTheRegistry) {
  struct Case {
    std::vector<std::string> modes;
    std::string arguments;
    tools::ToolResult expected;
  };
  const Case cases[] = {
      {{}, R"({"text": "hello"})", "hello"},
      {{}, "", ""},
      {{"call-is-error"}, R"({"text": "bad"})", std::unexpected("bad")},
      {{"call-error"},
       "{}",
       std::unexpected("mcp tool 'mcp__srv__echo' transport error: transport: rpc error -32000: "
                       "tool exploded")},
      {{},
       "{",
       std::unexpected("mcp tool 'mcp__srv__echo' invalid arguments json: EOF while parsing an "
                       "object at line 1 column 1")},
  };
  for (const auto& c : cases) {
    std::vector<config::McpServerConfig> servers(1);
    servers[0].name = "srv";
    servers[0].command = testing::fake_mcp_command();
    servers[0].command.insert(servers[0].command.end(), c.modes.begin(), c.modes.end());
    auto started = mcp::McpRegistry::start(servers, root.path(), nullptr);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->failures.empty());
    DefaultActionExecutor executor(catalog(), pool, started->registry);
    EXPECT_EQ(run(executor, "mcp__srv__echo", c.arguments), c.expected) << c.arguments;
    started->registry->shutdown_all(std::chrono::milliseconds(250));
  }
}

TEST(McpResultText, PartsJoined) {
  const auto result = [](std::vector<nlohmann::json> parts) {
    mcp::McpCallResult r;
    for (auto& p : parts) r.content.emplace_back(std::move(p));
    return r;
  };
  using J = nlohmann::json;
  const std::pair<mcp::McpCallResult, std::string> cases[] = {
      {result({}), "(no content)"},
      {result({J{{"type", "text"}, {"text", "one"}},
               J{{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}}}),
       "one\n{\"data\":\"AA==\",\"mimeType\":\"image/png\",\"type\":\"image\"}"},
      {result({J{{"type", "text"}}, J{{"type", "text"}, {"text", 5}}, J("bare"), J{1, 2}}),
       "{\"type\":\"text\"}\n{\"text\":5,\"type\":\"text\"}\n\"bare\"\n[1,2]"},
      {result({J{{"type", "text"}, {"text", ""}}, J{{"type", "text"}, {"text", "b"}}}), "\nb"},
  };
  for (const auto& [r, expected] : cases) EXPECT_EQ(mcp_result_text(r), expected);

  // Past the cut, with the marker of every tool output; a cut never splits a character, and
  // the parts after the cut are not looked at.
  const std::string marker = fmt::format("...\n[truncated at {} chars]", kMcpResultCut);
  const std::string full(kMcpResultCut, 'x');
  const std::pair<mcp::McpCallResult, std::string> cut[] = {
      {result({J{{"type", "text"}, {"text", full}}}), full},
      {result({J{{"type", "text"}, {"text", full + "y"}}}), full + marker},
      {result({J{{"type", "text"}, {"text", std::string(kMcpResultCut - 1, 'x') + "é"}}}),
       std::string(kMcpResultCut - 1, 'x') + marker},
      {result({J{{"type", "text"}, {"text", std::string(kMcpResultCut - 1, 'x')}},
               J{{"type", "text"}, {"text", std::string(3 * kMcpResultCut, 'z')}}}),
       std::string(kMcpResultCut - 1, 'x') + "\n" + marker},
  };
  for (const auto& [r, expected] : cut) EXPECT_EQ(mcp_result_text(r), expected);
}

TEST(ShellResultText, OutcomesInOrder) {
  const auto output = [](std::string out, std::string err, int code, bool timed_out) {
    return ShellResult<ShellOutput>(ShellOutput{std::move(out), std::move(err), code, timed_out});
  };
  const std::string marker2000 = "...\n[truncated at 2000 chars]";
  struct Case {
    std::uint64_t limit;
    ShellResult<ShellOutput> outcome;
    tools::ToolResult expected;
  };
  const Case cases[] = {
      {30, std::unexpected(ShellSessionError::died()),
       std::unexpected("shell session error: shell session died unexpectedly")},
      {30, output("o", "e", 124, true),
       std::unexpected("command timed out after 30s\nstdout: o\nstderr: e")},
      {30, output("o", "e", 0, true),
       std::unexpected("command timed out after 30s\nstdout: o\nstderr: e")},
      {30, output(std::string(2001, 'o'), std::string(2000, 'e'), -1, false),
       std::unexpected("exit code -1\nstdout: " + std::string(2000, 'o') + marker2000 +
                       "\nstderr: " + std::string(2000, 'e'))},
      {30, output("", "only stderr", 0, false), "(no output)"},
      {30, output(std::string(4000, 'x'), "", 0, false), std::string(4000, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_result_text(c.limit, c.outcome), c.expected);
}

}  // namespace
}  // namespace velk::runtime
