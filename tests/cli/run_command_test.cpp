// The parts of `velk run` that need no model: the inputs and the refusals before the runtime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli/cli_test_util.hpp"
#include "cli/run_command.hpp"

namespace velk::cli {
namespace {

// The cases trace the parsing rules. "a=1=2" splits at the first '=' into "a" and "1=2". An empty
// key or an empty value is accepted, and spaces are kept on both sides. A repeated key keeps its
// last value. The first malformed entry is reported, and the later "also bad" is not.
TEST(RunInputs, SplitAtTheFirstEqualsSignAndTheLastValueWins) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> values;
    std::expected<Map, std::string> expected;
  };
  const Case cases[] = {
      {{}, Map{}},
      {{"a=1=2"}, Map{{"a", "1=2"}}},
      {{"=v"}, Map{{"", "v"}}},
      {{"k="}, Map{{"k", ""}}},
      {{" k = v "}, Map{{" k ", " v "}}},
      {{"k=1", "j=2", "k=3"}, Map{{"j", "2"}, {"k", "3"}}},
      {{"k=1", "novalue", "also bad"},
       std::unexpected(std::string("invalid input 'novalue': expected KEY=VALUE format"))},
  };
  for (const auto& c : cases) {
    // PrintToString renders the whole vector, so a failing row shows its inputs.
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(parse_run_inputs(c.values), c.expected);
  }
}

// Collects everything written to stream in memory. str flushes first because open_memstream
// updates text and size only on a flush or a close. The destructor closes the stream before
// freeing the buffer it owns.
struct Captured {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&text, &size);
  ~Captured() {
    std::fclose(stream);
    std::free(text);
  }
  std::string str() {
    std::fflush(stream);
    return std::string(text, size);
  }
};

using testing::write_file;

// Every case fails before the runtime starts: a missing project, an unknown pipeline, or a
// malformed input. Nothing is printed, the error is not a usage error, and no ".velk" directory
// appears.
TEST(RunCommand, RefusesBeforeAnythingStarts) {
  const auto root = std::filesystem::path(::testing::TempDir()) /
                    ("run_command_refusals-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  write_file(root / "empty" / "project.yml", "name: empty\n");
  write_file(root / "one" / "project.yml", "name: one\n");
  write_file(root / "one" / "agents" / "a.yml", "name: a\n");
  write_file(root / "one" / "pipelines" / "p.yml",
             "name: p\nsteps:\n  - id: s\n    agent: a\n    task: t\n");
  // A second pipeline, so the "Available:" list has two names joined by ", ".
  write_file(root / "one" / "pipelines" / "q.yml",
             "name: q\ndescription: \"Q things\"\nsteps:\n  - id: s\n    agent: a\n    task: t\n");

  struct Case {
    const char* dir;
    CliCommand::Run run;
    std::string printed;
    std::string error;
  };
  const std::string nowhere = (root / "nowhere").string();
  // Pipeline names are matched exactly: "P" does not find "p". A malformed input is refused
  // whichever pipeline is named.
  const Case cases[] = {
      {"nowhere",
       {.pipeline = "p"},
       "",
       "no project.yml found in " + nowhere + ". Run `velk init` first."},
      {"empty", {.pipeline = "p"}, "", "pipeline 'p' not found. Available: (none)"},
      {"one", {.pipeline = "P"}, "", "pipeline 'P' not found. Available: p, q"},
      {"one",
       {.pipeline = "p", .inputs = {"ok=1", "bad"}},
       "",
       "invalid input 'bad': expected KEY=VALUE format"},
      {"one",
       {.pipeline = "q", .inputs = {"bad"}},
       "",
       "invalid input 'bad': expected KEY=VALUE format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Captured out;
    auto outcome = cmd_run(c.run, root / c.dir, Console{out.stream, out.stream});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    // usage_error_message finds no usage message in these errors, unlike the input checks in the
    // next test.
    EXPECT_FALSE(usage_error_message(outcome.error()));
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_FALSE(std::filesystem::exists(root / c.dir / ".velk"));
  }
}

// Inputs that do not fit the pipeline are usage errors (status 2), found before anything is shown
// or recorded.
TEST(RunCommand, InputsThatDoNotFitThePipelineAreUsageErrors) {
  const auto root = std::filesystem::path(::testing::TempDir()) /
                    ("run_command_inputs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  write_file(root / "project.yml", "name: one\n");
  write_file(root / "agents" / "a.yml", "name: a\n");
  // brief declares topic as required and tone as optional. bare declares no inputs.
  write_file(root / "pipelines" / "brief.yml",
             "name: brief\ninputs:\n  - name: topic\n    required: true\n  - name: tone\n"
             "steps:\n  - id: s\n    agent: a\n    task: ${inputs.topic}\n");
  write_file(root / "pipelines" / "bare.yml",
             "name: bare\nsteps:\n  - id: s\n    agent: a\n    task: t\n");
  struct Case {
    CliCommand::Run run;
    std::string error;
  };
  // Every brief error ends with this list, with required inputs marked.
  const std::string declared = "; declared inputs: topic (required), tone";
  // topic is still missing when only tone is given. "topc" is close enough to get a suggestion,
  // and "colour" is not. An unknown input is reported even when the required one is present.
  const Case cases[] = {
      {{.pipeline = "brief"}, "missing required input `topic` for pipeline `brief`" + declared},
      {{.pipeline = "brief", .inputs = {"tone=dry"}},
       "missing required input `topic` for pipeline `brief`" + declared},
      {{.pipeline = "brief", .inputs = {"topc=x"}},
       "unknown input `topc` for pipeline `brief` (did you mean `topic`?)" + declared},
      {{.pipeline = "brief", .inputs = {"topic=x", "colour=red"}},
       "unknown input `colour` for pipeline `brief`" + declared},
      {{.pipeline = "bare", .inputs = {"topic=x"}},
       "unknown input `topic` for pipeline `bare`; declared inputs: none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Captured out;
    auto outcome = cmd_run(c.run, root, Console{out.stream, out.stream});
    ASSERT_FALSE(outcome.has_value());
    // Compares the text carried by the usage error. An ordinary error yields no message here and
    // fails the comparison.
    EXPECT_EQ(usage_error_message(outcome.error()), c.error);
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(std::filesystem::exists(root / ".velk"));
  }
}

}  // namespace
}  // namespace velk::cli
