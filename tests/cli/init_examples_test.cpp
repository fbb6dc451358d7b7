// The example projects of `velk init`: what each writes, that each loads with its connector,
// output and approval entries readable, that nothing existing is replaced, the .gitignore merge,
// and that the broadcast tool hands model text to the shell as data.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_test_util.hpp"
#include "cli/init_examples.hpp"
#include "config/approval_config.hpp"
#include "config/connector_config.hpp"
#include "config/output_config.hpp"
#include "config/validate.hpp"
#include "tools/tool_arguments.hpp"
#include "policy/policy_engine.hpp"
#include "runtime/action_executor.hpp"

namespace velk::cli {
namespace {

using testing::Capture;
using testing::ScratchDir;
using Writer = CommandOutcome (*)(const std::filesystem::path&, const std::string&, Console);

// Creates the four directories that every example writer expects to exist. A failed ASSERT here
// returns only from this helper: the failure is recorded, but the calling test keeps running.
void prepare(const std::filesystem::path& dir) {
  for (const char* sub : {"agents", "pipelines", "tools", ".velk"}) {
    ASSERT_TRUE(init_create_dir(dir, sub));
  }
}

// Walks dir recursively and lists each entry relative to it, with a slash after directories.
// Sorting makes the comparison independent of the filesystem's order; a prefix sorts first, so
// "agents/" comes before "agents/researcher.yml".
std::vector<std::string> tree(const std::filesystem::path& dir) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string relative = std::filesystem::relative(entry.path(), dir).string();
    entries.push_back(entry.is_directory() ? relative + "/" : relative);
  }
  std::ranges::sort(entries);
  return entries;
}

// Placeholders of the examples that must resolve for the entries to read.
class ExampleEnv {
 public:
  // Each variable is set with overwrite on, so a value already exported in the test process is
  // replaced for the test's duration.
  ExampleEnv() {
    ::setenv("OPENAI_API_KEY", "sk-test", 1);
    ::setenv("TELEGRAM_BOT_TOKEN", "123:abc", 1);
    ::setenv("TELEGRAM_ADMIN_CHAT_ID", "-100200300", 1);
    ::setenv("TELEGRAM_WEBHOOK_SECRET", "s3cret", 1);
  }
  // The variables are unset, not restored, so any value the process had before the test is gone
  // afterwards.
  ~ExampleEnv() {
    for (const char* name : {"OPENAI_API_KEY", "TELEGRAM_BOT_TOKEN", "TELEGRAM_ADMIN_CHAT_ID",
                             "TELEGRAM_WEBHOOK_SECRET"}) {
      ::unsetenv(name);
    }
  }
};

// For each example writer this checks the exact file tree, the first line of output, an empty
// error stream, a load with no warnings, the project name and the step count of the named
// pipeline.
TEST(InitExamples, EachWritesItsTreeAndLoads) {
  ExampleEnv env;
  struct Case {
    Writer writer;
    std::vector<std::string> tree;
    std::string first_line;
    std::string pipeline;
    std::size_t steps;
  };
  // Only the telegram example writes .env.example and .gitignore, and only the MCP example writes
  // a sandbox directory. The expected step counts are 4, 1 and 2.
  const std::vector<Case> cases = {
      {init_example_research,
       {".velk/", "agents/", "agents/researcher.yml", "agents/writer.yml", "output/", "pipelines/",
        "pipelines/research.yml", "project.yml", "tools/", "tools/web_scrape.yml",
        "tools/web_search.yml"},
       "Initialized velk project 'demo: x' with research example\n",
       "research",
       4},
      {init_example_mcp,
       {".velk/", "agents/", "agents/default.yml", "pipelines/", "pipelines/main.yml",
        "project.yml", "sandbox/", "sandbox/README.md", "tools/"},
       "Initialized velk project 'demo: x' with MCP example\n",
       "main",
       1},
      {init_example_telegram,
       {".env.example", ".gitignore", ".velk/", "agents/", "agents/assistant.yml",
        "agents/reviewer.yml", "pipelines/", "pipelines/chat.yml", "project.yml", "tools/",
        "tools/broadcast.yml", "tools/web_scrape.yml", "tools/web_search.yml"},
       "Initialized velk project 'demo: x' with telegram example\n",
       "chat",
       2},
  };
  for (const Case& c : cases) {
    // A fresh scratch directory for each case keeps one writer's files out of the next case's tree
    // comparison.
    ScratchDir dir;
    prepare(dir.path());
    Capture capture;
    // A name with YAML-significant characters still reads back exactly.
    ASSERT_TRUE(c.writer(dir.path(), "demo: x", capture.console()));
    EXPECT_EQ(tree(dir.path()), c.tree);
    // The first line must be followed by an empty line. The rest of the output is not pinned.
    EXPECT_TRUE(capture.out().starts_with(c.first_line + "\n")) << capture.out();
    EXPECT_EQ(capture.err(), "");
    std::vector<std::string> warnings;
    // Warnings go to a callback instead of failing the load, so they are collected here and
    // expected to be none.
    auto project = config::load_project(
        dir.path(), [&](std::string_view warning) { warnings.emplace_back(warning); });
    ASSERT_TRUE(project) << project.error().message();
    EXPECT_EQ(warnings, std::vector<std::string>{});
    EXPECT_EQ(project->config.name, "demo: x");
    ASSERT_TRUE(project->pipelines.contains(c.pipeline)) << c.pipeline;
    EXPECT_EQ(project->pipelines.at(c.pipeline).steps.size(), c.steps);
  }
}

// The single connector, output and approval entries are parsed by the same from_value factories
// the runtime uses. The values from ExampleEnv must come through resolved: the bot token is inside
// the poll URL, and the chat id is read as the negative integer -100200300.
TEST(InitExamples, TelegramEntriesReadAsTheirFactoriesReadThem) {
  ExampleEnv env;
  ScratchDir dir;
  prepare(dir.path());
  Capture capture;
  ASSERT_TRUE(init_example_telegram(dir.path(), "bot", capture.console()));
  auto project = config::load_project(dir.path());
  ASSERT_TRUE(project) << project.error().message();
  const config::ProjectConfig& cfg = project->config;
  ASSERT_EQ(cfg.connectors.size(), 1u);
  auto poll = config::HttpPollConfig::from_value(cfg.connectors[0]);
  ASSERT_TRUE(poll) << poll.error();
  EXPECT_EQ(poll->url, "https://api.telegram.org/bot123:abc/getUpdates");
  EXPECT_EQ(poll->pipeline, "chat");
  EXPECT_EQ(poll->filter.size(), 1u);
  ASSERT_EQ(cfg.outputs.size(), 1u);
  auto post = config::HttpPostConfig::from_value(cfg.outputs[0]);
  ASSERT_TRUE(post) << post.error();
  // The output retries after 1, 5 and then 30 seconds.
  EXPECT_EQ(post->retry.backoff_secs, (std::vector<std::uint64_t>{1, 5, 30}));
  ASSERT_EQ(cfg.approvals.size(), 1u);
  auto channel = config::TelegramChannelConfig::from_value(cfg.approvals[0]);
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(channel->chat_id, -100200300);
  EXPECT_EQ(channel->secret_token, "s3cret");
  // The default approval channel names the example's one approval entry.
  EXPECT_EQ(cfg.default_approval_channel, "ops_tg");
  // Nothing in the policy refuses every command: the approval flow must be reachable.
  EXPECT_EQ(cfg.policy.deny, std::vector<std::string>{});
}

TEST(InitExamples, BroadcastPassesModelTextToTheShellAsData) {
  ExampleEnv env;
  ScratchDir dir;
  prepare(dir.path());
  Capture capture;
  ASSERT_TRUE(init_example_telegram(dir.path(), "bot", capture.console()));
  auto project = config::load_project(dir.path());
  ASSERT_TRUE(project) << project.error().message();
  // std::get throws if broadcast is not a shell tool, and that throw fails the test.
  const auto& shell =
      std::get<config::ShellImplementation>(project->tools.at("broadcast").implementation.value);
  // The old here-document's delimiter on a line of its own, substitutions and quotes.
  const std::string hostile =
      "it's \"$(touch pwned)\" `touch pwned2` ${HOME} \\\nVELK_BROADCAST_MESSAGE_END\ntouch pwned3";
  const std::map<std::string, std::string> values{{"message", hostile}};
  // The message is substituted through the tool's template. The check below shows that none of its
  // text ends up in the command string.
  const std::string command = tools::substitute_args(shell.command_template, values);
  EXPECT_EQ(command.find("pwned"), std::string::npos);  // the text is not in the command

  policy::PolicyEngine policy(project->config.policy);
  // The command must not pass the policy outright, so running the broadcast goes through approval.
  EXPECT_NE(policy.evaluate(command).kind, policy::PolicyDecision::Kind::Allow);

  // The command as the session runs it, with the arguments in its environment.
  const auto environment = runtime::argument_environment(values);
  ASSERT_TRUE(environment.has_value());
  testing::write_file(dir.path() / "cmd.sh", runtime::frame_command(command, *environment));
  // The framed command is run by bash from a script file, with its standard output captured in
  // out.txt.
  std::string run = "cd " + dir.path().string() + " && /bin/bash cmd.sh > out.txt";
  ASSERT_EQ(std::system(run.c_str()), 0);
  // The message must come back byte for byte after the prefix, quotes, backslash and newlines
  // included, followed by one newline.
  EXPECT_EQ(testing::read_file(dir.path() / "out.txt"),
            "BROADCAST_DISABLED: would have sent → " + hostile + "\n");
  // A missing marker file shows that no substitution or line inside the message was run by the
  // shell.
  for (const char* mark : {"pwned", "pwned2", "pwned3"})
    EXPECT_FALSE(std::filesystem::exists(dir.path() / mark)) << mark;
}

// An agent file that already exists keeps its content and is reported on stderr. The existing
// .gitignore already lists .env, so only ".velk/" is appended to it.
TEST(InitExamples, ExistingFilesAreNeverReplaced) {
  ScratchDir dir;
  prepare(dir.path());
  testing::write_file(dir.path() / "agents/assistant.yml", "mine\n");
  testing::write_file(dir.path() / ".gitignore", "build/\n.env\n");
  Capture capture;
  ASSERT_TRUE(init_example_telegram(dir.path(), "bot", capture.console()));
  EXPECT_EQ(testing::read_file(dir.path() / "agents/assistant.yml"), "mine\n");
  EXPECT_EQ(testing::read_file(dir.path() / ".gitignore"), "build/\n.env\n.velk/\n");
  EXPECT_EQ(capture.err(), "kept existing agents/assistant.yml (not replaced)\n");

  // A second run keeps everything, the merged .gitignore included.
  std::filesystem::remove(dir.path() / "project.yml");
  Capture again;
  ASSERT_TRUE(init_example_telegram(dir.path(), "bot", again.console()));
  EXPECT_EQ(testing::read_file(dir.path() / ".gitignore"), "build/\n.env\n.velk/\n");
  // The second run reports broadcast.yml among the files it kept. The .gitignore stays the same
  // because both of its entries are now present.
  EXPECT_NE(again.err().find("kept existing tools/broadcast.yml"), std::string::npos);
}

TEST(InitExamples, GitignoreAdditions) {
  struct Case {
    std::string text;
    std::string additions;
  };
  // Worked cases: text without a final newline gets a leading "\n", so the first addition does not
  // join the last line. Blanks and a trailing CR are ignored when matching. ".velk" without a
  // slash, ".env.local" and a commented "# .env" do not count as the entries.
  for (const auto& [text, additions] : std::vector<Case>{
           {"", ".env\n.velk/\n"},
           {"node_modules/", "\n.env\n.velk/\n"},
           {"node_modules/\n", ".env\n.velk/\n"},
           {"  .env  \r\n.velk/", ""},
           {".velk/\n", ".env\n"},
           {".env.local\n.velk\n", ".env\n.velk/\n"},
           {"# .env\n", ".env\n.velk/\n"},
       }) {
    EXPECT_EQ(gitignore_additions(text), additions) << text;
  }
}

// A failed write returns an error naming the path and prints nothing to stdout, so no success line
// or listing appears.
TEST(InitExamples, FailuresStopBeforeTheListing) {
  ScratchDir dir;
  prepare(dir.path());
  // A directory where .gitignore should be: unreadable as text, so it is left alone.
  std::filesystem::create_directories(dir.path() / ".gitignore");
  Capture capture;
  auto outcome = init_example_telegram(dir.path(), "bot", capture.console());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(
      outcome.error().starts_with("cannot write " + (dir.path() / ".gitignore").string() + ": "))
      << outcome.error();
  EXPECT_EQ(capture.out(), "");

  ScratchDir other;
  prepare(other.path());
  // A plain file named sandbox makes writing sandbox/README.md fail.
  testing::write_file(other.path() / "sandbox", "a file");
  Capture second;
  auto mcp = init_example_mcp(other.path(), "m", second.console());
  ASSERT_FALSE(mcp);
  EXPECT_TRUE(mcp.error().starts_with("cannot write " +
                                      (other.path() / "sandbox/README.md").string() + ": "))
      << mcp.error();
  EXPECT_EQ(second.out(), "");
}

}  // namespace
}  // namespace velk::cli
