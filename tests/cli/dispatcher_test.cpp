// The dispatcher's own checks before each table body, what the bodies receive, and the project
// and store helpers they share.
#include <string>

#include <gtest/gtest.h>

#include "cli/cli_test_util.hpp"
#include "cli/dispatcher.hpp"
#include "cli/store_location.hpp"

namespace velk::cli {
namespace {

using testing::Capture;
using testing::ScratchDir;

// Bodies that record what they were handed and succeed.
struct Recorder {
  // Each body appends one line describing the arguments it was given, so a case can compare either
  // the exact call or that no body ran.
  std::vector<std::string> calls;
  CommandBodies bodies() {
    CommandBodies b;
    b.run = [this](const RunCommand& run, const Path& dir) {
      calls.push_back("run " + run.pipeline + " " + dir.string());
      return CommandOutcome{};
    };
    // The serve line ends with the poll interval, the max run count and the number of pipelines in
    // the loaded project; with defaults and one pipeline that reads "serve main <dir> 100 64 1".
    b.serve = [this](config::Project project, const std::string& pipeline, const Path& root,
                     const OptionalText&, const OptionalText&, std::uint64_t poll,
                     std::uint64_t max_runs) {
      calls.push_back("serve " + pipeline + " " + root.string() + " " + std::to_string(poll) + " " +
                      std::to_string(max_runs) + " " + std::to_string(project.pipelines.size()));
      return CommandOutcome{};
    };
    b.runs = [this](const OptionalText& pipeline, std::uint64_t limit, bool raw, const Path& dir) {
      calls.push_back("runs " + pipeline.value_or("-") + " " + std::to_string(limit) + " " +
                      (raw ? "raw " : "") + dir.string());
      return CommandOutcome{};
    };
    // The store backend is printed with debug_text, such as Sqlite { path: "..." }.
    b.observe = [this](const Path& dir, const events::StoreBackend& store,
                       const OptionalText& run) {
      calls.push_back("observe " + dir.string() + " " + events::debug_text(store) + " " +
                      run.value_or("-"));
      return CommandOutcome{};
    };
    b.resume = [this](const std::string& stream, const std::string& step, bool dry,
                      const OptionalText&, const OptionalText&, const Path& dir) {
      calls.push_back("resume " + stream + " " + step + (dry ? " dry " : " ") + dir.string());
      return CommandOutcome{};
    };
    // The probe line holds the probe name, the config's server name, and each command word. It
    // then lists each env pair as [KEY=VALUE] in the order server.env iterates, and ends with the
    // two timeouts.
    b.mcp_probe = [this](const config::McpServerConfig& server, const std::string& name,
                         const std::vector<std::string>& command, std::uint64_t init,
                         std::uint64_t call) {
      std::string text = "probe " + name + " " + server.name;
      for (const auto& word : command) text += " " + word;
      for (const auto& [key, value] : server.env) text += " [" + key + "=" + value + "]";
      calls.push_back(text + " " + std::to_string(init) + "/" + std::to_string(call));
      return CommandOutcome{};
    };
    return b;
  }
};

CliCommand command(CliCommand::Run run) {
  return {std::move(run)};
}

// Builds the directories the cases point at. proj is a valid project with one pipeline, and bad
// has unparseable YAML. In dironly, project.yml is a directory, and withstore holds only an empty
// event store. The nowhere directory is never created.
TEST(Dispatcher, ChecksBeforeTheTableBodies) {
  ScratchDir dir;
  const std::string root = dir.path().string();
  testing::write_file(dir.path() / "proj" / "project.yml", "name: p\n");
  testing::write_file(dir.path() / "proj" / "agents" / "a.yml", "name: a\n");
  testing::write_file(dir.path() / "proj" / "pipelines" / "main.yml",
                      "name: main\nsteps:\n  - id: s\n    agent: a\n    task: t\n");
  testing::write_file(dir.path() / "bad" / "project.yml", "name: [\n");
  std::filesystem::create_directories(dir.path() / "dironly" / "project.yml");
  // Filling with no events still creates the SQLite file, so observe finds a store there.
  testing::fill_store(dir.path() / "withstore" / ".velk" / "events.db", {});
  const std::string proj = root + "/proj";

  struct Case {
    CliCommand command;
    std::string outcome;  // "" for success, else the error text (a prefix ending in "*")
    std::string call;     // what the body got; "" when it was not called
  };
  // Serve defaults to a poll of 100 and a max of 64 runs, and refuses max runs 0. Pipeline names
  // match case-sensitively, and a missing or unloadable project is refused before any body runs.
  // Observe needs an existing store, while runs and resume do not check for one. An MCP probe
  // needs a command after "--", plus env entries of KEY=VALUE with a non-empty key.
  const Case cases[] = {
      {{ServeCommand{.pipeline = "main", .dir = proj}}, "", "serve main " + proj + " 100 64 1"},
      {{ServeCommand{.pipeline = "main", .max_runs = 3, .dir = proj}},
       "",
       "serve main " + proj + " 100 3 1"},
      {{ServeCommand{.pipeline = "main", .max_runs = 0, .dir = proj}},
       "--max-runs must be at least 1",
       ""},
      {{ServeCommand{.pipeline = "Main", .dir = proj}},
       "pipeline 'Main' not found. Available: main",
       ""},
      {{ServeCommand{.pipeline = "main", .dir = root + "/nowhere"}},
       "no project.yml found in " + root + "/nowhere. Run `velk init` first.",
       ""},
      {{ServeCommand{.pipeline = "main", .dir = root + "/bad"}}, "failed to load project: *", ""},
      {{ServeCommand{.pipeline = "main", .dir = root + "/dironly"}},
       "failed to load project: *",
       ""},
      {{ObserveCommand{.dir = root + "/nowhere"}},
       "no event store found at " + root +
           "/nowhere/.velk/events.db. Run a pipeline first or check --dir.",
       ""},
      {{ObserveCommand{.run = "r1", .dir = root + "/withstore"}},
       "",
       "observe " + root + "/withstore Sqlite { path: \"" + root +
           "/withstore/.velk/events.db\" } r1"},
      {{ObserveCommand{.dir = root + "/bad"}}, "failed to load project: *", ""},
      {{RunsCommand{.limit = 7, .raw = true, .dir = root + "/nowhere"}},
       "",
       "runs - 7 raw " + root + "/nowhere"},
      {{ResumeCommand{.stream = "S", .from_step = "a", .dry_run = true, .dir = proj}},
       "",
       "resume S a dry " + proj},
      {command({.pipeline = "main", .dir = proj}), "", "run main " + proj},
      {{McpGroupCommand{McpCommand{McpProbe{.name = "fs", .env = {"A=1", "=x"}}}}},
       "missing command (usage: velk mcp probe <name> -- <cmd> [args...])",
       ""},
      {{McpGroupCommand{
           McpCommand{McpProbe{.name = "fs", .env = {"A=1", "B"}, .command = {"srv"}}}}},
       "--env expects KEY=VALUE, got 'B'",
       ""},
      {{McpGroupCommand{McpCommand{McpProbe{.name = "fs", .env = {"=x"}, .command = {"srv"}}}}},
       "--env key is empty in '=x'",
       ""},
      {{McpGroupCommand{McpCommand{McpProbe{
           .name = "fs", .env = {"A=", "B=x=y", " C =1", "A=2"}, .command = {"srv", "--flag"}}}}},
       "",
       "probe fs fs srv --flag [ C =1] [A=2] [B=x=y] 15/30"},
  };
  // In the last row, each env entry splits at its first '=' with no trimming of the key. The later
  // A=2 replaces A=, and the pairs come out sorted with " C" first since a space sorts before
  // letters. 15/30 are the timeouts used when none is given.
  for (const Case& c : cases) {
    Recorder recorder;
    Capture capture;
    // A fresh Recorder and Capture for each case keep calls and output from one case out of the
    // next.
    CommandOutcome outcome = run_command(c.command, recorder.bodies(), capture.console());
    SCOPED_TRACE(c.outcome + " / " + c.call);
    // An empty outcome means success. A trailing '*' means only the text before it is compared,
    // for load errors whose details come from the YAML parser.
    if (c.outcome.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
    } else if (c.outcome.ends_with('*')) {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().starts_with(c.outcome.substr(0, c.outcome.size() - 1)))
          << outcome.error();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.outcome);
    }
    EXPECT_EQ(recorder.calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    // Neither the dispatcher's checks nor the recording bodies write anything to standard output.
    EXPECT_EQ(capture.out(), "");
  }
}

// A project without any pipeline names "(none)" as the available list rather than leaving it
// empty.
TEST(Dispatcher, ServeListsNoneWhenTheProjectHasNoPipeline) {
  ScratchDir dir;
  testing::write_file(dir.path() / "project.yml", "name: p\n");
  Recorder recorder;
  auto outcome = run_command({ServeCommand{.pipeline = "x", .dir = dir.path()}}, recorder.bodies());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "pipeline 'x' not found. Available: (none)");
}

// With no project file or no store setting, the store is <root>/.velk/events.db. The setting is
// trimmed, and a bare "sqlite" also means that default. sqlite: paths are taken relative to the
// root unless absolute, postgresql URLs pass through unchanged, and any other scheme is refused.
TEST(StoreLocation, Settings) {
  ScratchDir dir;
  const auto root = dir.path();
  struct Case {
    std::string project;  // empty: no project.yml
    std::string expected;
  };
  const Case cases[] = {
      {"", "Sqlite { path: \"" + (root / ".velk/events.db").string() + "\" }"},
      {"name: p\n", "Sqlite { path: \"" + (root / ".velk/events.db").string() + "\" }"},
      {"name: p\nstore: \"  sqlite  \"\n",
       "Sqlite { path: \"" + (root / ".velk/events.db").string() + "\" }"},
      {"name: p\nstore: sqlite:data/ev.db\n",
       "Sqlite { path: \"" + (root / "data/ev.db").string() + "\" }"},
      {"name: p\nstore: sqlite:/abs/ev.db\n", "Sqlite { path: \"/abs/ev.db\" }"},
      {"name: p\nstore: postgresql://h/db\n", "Postgres { url: \"postgresql://h/db\" }"},
      {"name: p\nstore: mysql://x\n",
       "project.store: unsupported store URL `mysql://x` in project.yml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    // Clears the previous case's project file; remove does nothing when there is none.
    std::filesystem::remove(root / "project.yml");
    if (!c.project.empty()) testing::write_file(root / "project.yml", c.project);
    auto backend = resolve_store_path(root);
    EXPECT_EQ(backend ? events::debug_text(*backend) : backend.error(), c.expected);
  }
  // Resolving only computes where the store lives; no case creates the .velk directory.
  EXPECT_FALSE(std::filesystem::exists(root / ".velk"));
}

}  // namespace
}  // namespace velk::cli
