/*
 * Tests of the project loader, which reads `project.yml` and the `agents`, `pipelines` and `tools`
 * directories into a `Project`, or reports one `ConfigError`. Each test builds a throwaway project
 * tree with `TempProject`, loads it through the `load` helper and compares exact error and warning
 * text. Warnings reach a callback, and without one they go to standard error. `check_project`
 * gathers every problem instead of stopping at the first. `load_pipeline_file`,
 * `build_execution_plan` and `resolve_store_backend` are run on loaded results. Environment
 * variables that a test sets are unset again before it ends.
 */
#include <gtest/gtest.h>
#include "support/source_dir.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "config/dag.hpp"
#include "config/store_setting.hpp"
#include "config/validate.hpp"

namespace velk::config {
namespace {

namespace fs = std::filesystem;

// A project directory under the system's temporary directory, removed afterwards.
class TempProject {
 public:
  using Files = std::map<std::string, std::string>;
  // Delegates to the map constructor, so a braced list of path/text pairs becomes a sorted map
  // before anything is written.
  TempProject(std::initializer_list<Files::value_type> files) : TempProject(Files(files)) {}
  explicit TempProject(const Files& files) {
    // The static counter gives each instance within one process its own directory, and the process
    // id keeps parallel test processes apart; the third project made in process 1234 is
    // `velk_loader_1234_3`.
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("velk_loader_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    // Clears anything left at the same path by an earlier process that had the same id, so each
    // test starts from an empty tree.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Files are written in the map's key order, and `write` creates each parent directory first.
    for (const auto& [relative, text] : files) write(relative, text);
  }
  // Runs even when an ASSERT returns early from a test, so a failed test leaves no directory
  // behind.
  ~TempProject() { fs::remove_all(root_); }
  // Copying is deleted so that only one object removes a given directory.
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  // Creates the parent directories and then truncates or creates the file; binary mode writes the
  // bytes exactly as given. Tests also call it to overwrite a file the constructor already wrote.
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  const fs::path& root() const { return root_; }
  // Expected messages are built from this, because the loader names a file by its full path under
  // the root.
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

 private:
  fs::path root_;
};

// Wraps `load_project` with a callback that appends each warning when a vector is given and drops
// it otherwise. Since a callback is always passed, nothing reaches standard error through this
// helper.
std::expected<Project, ConfigError> load(const TempProject& p,
                                         std::vector<std::string>* warnings = nullptr) {
  return load_project(p.root(), [&](std::string_view w) {
    if (warnings) warnings->emplace_back(w);
  });
}

// A minimal valid agent named `writer` with one built-in tool, for pipelines whose steps need an
// agent that exists.
const char* const kWriter = "name: writer\ntools: [read_file]\n";

// A project file alone is enough to load, and the name comes from it.
TEST(LoaderTest, OnlyProjectFileGivesEmptyMaps) {
  TempProject p({{"project.yml", "name: demo\n"}});
  auto project = load(p);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  EXPECT_EQ(project->config.name, "demo");
  // All three maps must be empty, not only one of them.
  EXPECT_TRUE(project->agents.empty() && project->pipelines.empty() && project->tools.empty());

  // Plain files in place of the directories count as empty ones too.
  TempProject files(
      {{"project.yml", "name: demo\n"}, {"agents", "x"}, {"pipelines", "y"}, {"tools", "z"}});
  EXPECT_TRUE(load(files).has_value());
}

// Each skipped entry holds broken YAML, so the load only succeeds if the loader passes them over.
// Those are an upper-case extension, a bare `.yml` with no stem, another extension, and a trailing
// `~`. A second dot before `.yml` is still read.
TEST(LoaderTest, DirectoryRules) {
  TempProject p({{"project.yml", "name: demo\n"},
                 {"agents/a.YML", "not: [yaml"},
                 {"agents/.yml", "not: [yaml"},
                 {"agents/notes.txt", "not: [yaml"},
                 {"agents/a.yml~", "not: [yaml"},
                 {"agents/a.b.yml", "name: dotted\n"},
                 {"agents/writer.yaml", "name: editor\n"}});
  auto project = load(p);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  std::vector<std::string> names;
  for (const auto& [name, agent] : project->agents) names.push_back(name);
  // The expected order is the agents map's own order, and `editor` comes from the record inside
  // `writer.yaml`.
  EXPECT_EQ(names, (std::vector<std::string>{"dotted", "editor"}));  // keyed by the record's name
}

// Each block makes a different entry that cannot be read, and each must give the same "failed to
// read config file" message naming that entry.
TEST(LoaderTest, UnreadableEntriesAreIoErrors) {
  {
    TempProject p({{"project.yml", "name: demo\n"}});
    fs::create_directories(p.root() / "tools" / "x.yml");  // a directory is read as a file
    auto project = load(p);
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error().message(), "failed to read config file: " + p.path("tools/x.yml"));
  }
  {
    // Content that does not pass the loader's text check is reported as a read failure of the
    // file, not as a YAML error.
    TempProject p({{"project.yml", "name: demo\n"}, {"agents/bad.yml", "name: \xff\xfe\n"}});
    auto project = load(p);
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error().message(), "failed to read config file: " + p.path("agents/bad.yml"));
  }
  {
    TempProject p({{"project.yml", "name: demo\n"}});
    fs::create_directories(p.root() / "pipelines");
    // The ASSERT only checks that the FIFO was created. The loader must then report it as
    // unreadable instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((p.root() / "pipelines" / "f.yml").c_str(), 0600), 0);  // must not block
    auto project = load(p);
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error().message(),
              "failed to read config file: " + p.path("pipelines/f.yml"));
  }
  {
    // Passing an empty `Files` map builds a project with no `project.yml`, which is itself a read
    // error.
    TempProject p(TempProject::Files{});
    auto project = load(p);
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error().message(), "failed to read config file: " + p.path("project.yml"));
  }
  {
    // Only the failure is checked here, not its message.
    TempProject p({{"project.yml", "name: \xc0\xaf\n"}});  // an overlong form is not UTF-8
    ASSERT_FALSE(load(p).has_value());
  }
}

// Placeholders in `project.yml` are expanded from the environment. A `${ ... }` written with inner
// spaces is not taken as a placeholder, so it stays as written and raises no warning.
TEST(LoaderTest, ProjectFileExpansion) {
  // The final argument 1 overwrites any value already set. The unset makes sure `VELK_LT_UNSET` is
  // absent whatever the calling environment holds.
  setenv("VELK_LT_X", "from-env", 1);
  unsetenv("VELK_LT_UNSET");
  {
    TempProject p({{"project.yml", "name: ${env.VELK_LT_X}\nversion: ${ inputs.task }\n"}});
    std::vector<std::string> warnings;
    auto project = load(p, &warnings);
    ASSERT_TRUE(project.has_value()) << project.error().message();
    EXPECT_EQ(project->config.name, "from-env");
    EXPECT_EQ(project->config.version, "${ inputs.task }");
    EXPECT_TRUE(warnings.empty());
  }
  // An unresolvable placeholder no longer leaves the secrets of the file unexpanded: what resolves
  // is expanded, the rest stays as written, and one warning names the first unresolved one.
  for (const char* unresolved : {"${project.name}", "${no_such}", "${env.VELK_LT_UNSET}"}) {
    TempProject p({{"project.yml", std::string("name: ${env.VELK_LT_X}\nversion: \"") + unresolved +
                                       "\"\nstore: ${other}\n# ${commented}\n"}});
    std::vector<std::string> warnings;
    auto project = load(p, &warnings);
    ASSERT_TRUE(project.has_value()) << project.error().message();
    EXPECT_EQ(project->config.name, "from-env");
    // The quotes keep the unresolved placeholder as a plain YAML string, so it comes back exactly
    // as written.
    EXPECT_EQ(project->config.version, unresolved);
    EXPECT_EQ(project->config.store, "${other}");
    // Strips the leading `${` and the trailing `}`; for `${no_such}` (10 characters) this takes
    // substr(2, 7), giving `no_such`.
    std::string name = std::string(unresolved).substr(2, std::string(unresolved).size() - 3);
    // `store: ${other}` is unresolved as well, yet only one warning is expected, the one for the
    // version line.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "unresolved template variable `${" + name + "}` in " +
                               p.path("project.yml") +
                               "; unresolved placeholders are left as written");
  }
  // Unset so that no later test sees the value.
  unsetenv("VELK_LT_X");
}

// A placeholder of the llm section left without a value is kept for the commands that call a
// model to refuse; it is no warning. One elsewhere still is.
TEST(LoaderTest, UnresolvedLlmPlaceholdersAreKeptForTheModelCommands) {
  // Unset so that the `api_key` placeholder cannot resolve.
  unsetenv("VELK_LT_UNSET");
  TempProject p({{"project.yml",
                  "name: demo\nllm:\n  provider: openai\n  model: m\n"
                  "  api_key: ${env.VELK_LT_UNSET}\nversion: ${env.VELK_LT_OTHER_UNSET}\n"}});
  std::vector<std::string> warnings;
  auto project = load(p, &warnings);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  // The llm placeholder is kept as this message, naming the variable, the placeholder and the
  // file, instead of being raised as a warning.
  EXPECT_EQ(project->unresolved_llm_setting,
            "environment variable `VELK_LT_UNSET` is not set (`${env.VELK_LT_UNSET}` in the llm "
            "section of " +
                p.path("project.yml") + ")");
  // Only the placeholder outside the llm section warns.
  EXPECT_EQ(warnings, std::vector<std::string>{"unresolved template variable "
                                               "`${env.VELK_LT_OTHER_UNSET}` in " +
                                               p.path("project.yml") +
                                               "; unresolved placeholders are left as written"});
  // With a literal key in a flow-style llm section nothing is kept, so the optional is empty.
  TempProject set({{"project.yml", "name: demo\nllm: {provider: openai, model: m, api_key: k}\n"}});
  auto loaded = load(set);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->unresolved_llm_setting);
}

// With no callback the warning is printed to standard error, with a `warning: ` prefix and a
// trailing newline.
TEST(LoaderTest, WarningGoesToStandardErrorByDefault) {
  TempProject p({{"project.yml", "name: demo\nversion: ${nope}\n"}});
  ::testing::internal::CaptureStderr();
  auto project = load_project(p.root());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(err, "warning: unresolved template variable `${nope}` in " + p.path("project.yml") +
                     "; unresolved placeholders are left as written\n");
}

// Project variables and the project's own `project.name` and `project.version` expand in agent
// files. A variable named `project.name` does not replace the real name, since the description
// becomes "demo 2.1", not "other". Run-time placeholders of step tasks (`inputs`, `steps`) and of
// tool commands (`args`) are left as written.
TEST(LoaderTest, VariablesOfAgentPipelineAndToolFiles) {
  TempProject p(
      {{"project.yml",
        "name: demo\nversion: '2.1'\nvariables: {default_model: gpt-4o, project.name: other}\n"},
       {"agents/w.yml",
        "name: w\nmodel: ${default_model}\ndescription: ${project.name} ${project.version}\n"},
       {"pipelines/p.yml",
        "name: p\nsteps:\n  - {id: s, agent: w, task: '${inputs.topic} ${steps.x.output}'}\n"},
       {"tools/t.yml",
        "name: t\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: "
        "'echo "
        "${args.q}'}\n"}});
  auto project = load(p);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  EXPECT_EQ(project->agents.at("w").model, "gpt-4o");
  // The quotes around `'2.1'` in the project file keep the version a string.
  EXPECT_EQ(project->agents.at("w").description, "demo 2.1");
  EXPECT_EQ(project->pipelines.at("p").steps.at(0).task, "${inputs.topic} ${steps.x.output}");
  EXPECT_EQ(
      std::get<ShellImplementation>(project->tools.at("t").implementation.value).command_template,
      "echo ${args.q}");

  // In an agent file an unresolved name is an error, not a warning, and the message has no "left
  // as written" tail. With no version in the project file, `${project.version}` has no value.
  TempProject unversioned(
      {{"project.yml", "name: demo\n"}, {"agents/w.yml", "name: w\nmodel: ${project.version}\n"}});
  auto failed = load(unversioned);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "unresolved template variable `${project.version}` in " +
                                          unversioned.path("agents/w.yml"));
}

// Each case file fails to parse as its record. The cases are an empty agent file, an agent file
// with two documents, a pipeline without steps and a tool with only a name. Only the message
// prefix is compared.
TEST(LoaderTest, InvalidYamlAndDuplicates) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string file;  // relative path the error names
  };
  const Case cases[] = {
      {{{"agents/a.yml", ""}}, "agents/a.yml"},
      {{{"agents/a.yml", "name: a\n---\nname: b\n"}}, "agents/a.yml"},
      {{{"pipelines/p.yml", "name: p\n"}}, "pipelines/p.yml"},
      {{{"tools/t.yml", "name: t\n"}}, "tools/t.yml"},
  };
  for (const Case& c : cases) {
    // Copied because `cases` is const and the loop adds the project file.
    auto files = c.files;
    files["project.yml"] = "name: demo\n";
    TempProject p(files);
    auto project = load(p);
    ASSERT_FALSE(project.has_value()) << c.file;
    EXPECT_TRUE(project.error().message().starts_with("invalid YAML in " + p.path(c.file) + ": "))
        << project.error().message();
  }
  // A top-level sequence is reported with the record type that was expected.
  TempProject bad_project({{"project.yml", "- a\n"}});
  EXPECT_EQ(load(bad_project).error().message(),
            "invalid YAML in " + bad_project.path("project.yml") +
                ": invalid type: sequence, expected struct ProjectConfig");

  // Two agent files, one `.yml` and one `.yaml`, define the same name. A tool of that name does
  // not clash with them.
  TempProject dup({{"project.yml", "name: demo\n"},
                   {"agents/a.yml", "name: x\n"},
                   {"agents/b.yaml", "name: x\n"},
                   {"tools/x.yml",  // a tool may share an agent's name
                    "name: x\ndescription: d\nparameters: {}\nimplementation: {kind: shell, "
                    "command_template: c}\n"}});
  auto project = load(dup);
  ASSERT_FALSE(project.has_value());
  const std::string a = dup.path("agents/a.yml"), b = dup.path("agents/b.yaml");
  const std::string message = project.error().message();
  // Both orders are accepted, so the test does not rely on which agent file is read first.
  EXPECT_TRUE(message == "duplicate agent name `x`: defined in both " + a + " and " + b ||
              message == "duplicate agent name `x`: defined in both " + b + " and " + a)
      << message;
  // The same tree without the second agent file, to show that the tool sharing the agent's name
  // loads on its own.
  TempProject agent_and_tool({{"project.yml", "name: demo\n"},
                              {"agents/a.yml", "name: x\n"},
                              {"tools/x.yml",
                               "name: x\ndescription: d\nparameters: {}\nimplementation: {kind: "
                               "shell, command_template: c}\n"}});
  EXPECT_TRUE(load(agent_and_tool).has_value());
}

// The reader's message follows the path: where, and what was expected there.
TEST(LoaderTest, InvalidYamlSaysWhereAndWhat) {
  // A value that must never appear in an error message.
  setenv("VELK_LT_SECRET", "sk-very-secret", 1);
  struct Case {
    std::string file;
    std::string text;
    std::string cause;
  };
  // A pipeline cut off inside its first step. Each case appends the rest, written wrongly.
  const std::string steps = "name: p\nsteps:\n  - id: a\n    agent: writer\n";
  // The cases are: `task` indented three spaces, which breaks the step sequence at `steps[1]`;
  // `depends_on` given as a string; and `max_iterations` that is not a number. The message leads
  // with the record path, then the parser's cause, line and column.
  const Case cases[] = {
      {"pipelines/p.yml", steps + "   task: t\n",
       "steps[1]: did not find expected '-' indicator at line 5 column 4, while parsing a block "
       "collection at line 3 column 3 (expected the next `- ` item at the indentation of the items "
       "above it)"},
      {"pipelines/p.yml", steps + "    task: t\n    depends_on: outline\n",
       "steps[0].depends_on: invalid type: string \"outline\", expected a sequence at line 6 "
       "column 17"},
      {"agents/writer.yml", "name: writer\nmax_iterations: lots\n",
       "max_iterations: invalid type: string \"lots\", expected a whole number (0 or more) at line "
       "2 column 17"},
      // The file as written is what is quoted: a placeholder, never the secret put in its place.
      {"agents/writer.yml", "name: writer\nmax_iterations: ${env.VELK_LT_SECRET}\n",
       "max_iterations: invalid type: string \"${env.VELK_LT_SECRET}\", expected a whole number (0 "
       "or more) at line 2 "
       "column 17"},
  };
  for (const Case& c : cases) {
    // Each case starts from a valid agent and pipeline and overwrites only `c.file`, so each load
    // meets exactly one fault.
    TempProject p({{"project.yml", "name: demo\n"}, {"agents/writer.yml", kWriter}});
    p.write("pipelines/p.yml", "name: p\nsteps:\n  - id: a\n    agent: writer\n    task: t\n");
    p.write(c.file, c.text);
    auto project = load(p);
    ASSERT_FALSE(project.has_value()) << c.text;
    EXPECT_EQ(project.error().message(), "invalid YAML in " + p.path(c.file) + ": " + c.cause);
  }
  // A value that only fails once put in: its message hides what came from the environment.
  setenv("VELK_LT_SECRET", "[sk-very-secret", 1);
  TempProject p({{"project.yml", "name: demo\n"},
                 {"agents/writer.yml", "name: writer\ndescription: ${env.VELK_LT_SECRET}\n"}});
  auto project = load(p);
  ASSERT_FALSE(project.has_value());
  EXPECT_TRUE(project.error().message().starts_with("invalid YAML in " +
                                                    p.path("agents/writer.yml") + ": "))
      << project.error().message();
  // `npos` means the secret text appears nowhere in the message.
  EXPECT_EQ(project.error().message().find("sk-very-secret"), std::string::npos)
      << project.error().message();
  unsetenv("VELK_LT_SECRET");
}

// A key no record knows is passed over with a warning naming the file, the key and the nearest
// known key; the project still loads.
TEST(LoaderTest, UnknownKeysWarnWithTheNearestKnownKey) {
  // Misspelled keys are spread over every section of the project file, an agent, a pipeline's
  // inputs, steps and output, and a tool. An entry of unknown connector type, with its `anything`
  // key, must raise no warning.
  TempProject p(
      {{"project.yml",
        "name: demo\nllm:\n  provider: openai\n  model: m\n  modle: x\ndefaults:\n"
        "  timeout_sec: 3\nmcp_servers:\n  - name: s\n    command: [x]\n    alow: [a]\n"
        "connectors:\n  - type: cron\n    every_secs: 5\n    content: hi\n    pipline: p\n"
        "  - type: no_such_type\n    anything: 1\n"
        "outputs:\n  - type: stdout\n    template: t\n    on_: [x]\n"
        "approvals:\n  - type: terminal\n    nmae: t\nzzzzzz: 1\n"},
       {"agents/writer.yml", "name: writer\nmax_iteration: 3\n"},
       {"pipelines/p.yml",
        "name: p\ninputs:\n  - name: t\n    requird: true\nsteps:\n  - id: a\n    agent: writer\n"
        "    task: t\n  - id: b\n    agent: writer\n    task: t\n    depnds_on: [a]\n"
        "output:\n  step: b\n  stepp: b\n"},
       {"tools/t.yml",
        "name: t\ndescription: d\nparameters: {}\nrequires_aproval: true\n"
        "implementation: {kind: shell, command_template: c}\n"}});
  std::vector<std::string> warnings;
  auto project = load(p, &warnings);
  ASSERT_TRUE(project.has_value()) << project.error().message();
  // The misspelled `depnds_on` is skipped, so step `b` has no dependencies.
  EXPECT_TRUE(project->pipelines.at("p").steps[1].depends_on.empty());  // passed over, as before
  const std::string project_file = p.path("project.yml");
  const std::string pipeline_file = p.path("pipelines/p.yml");
  // This is the order the warnings are raised in. The project record's keys, including the unknown
  // top-level one, come before the connectors, outputs and approvals entries, and then come the
  // agent, pipeline and tool files. A key with no near match ends in "it is ignored".
  const std::vector<std::string> expected = {
      "unknown key `modle` in " + project_file + " at llm (line 5 column 3); did you mean `model`?",
      "unknown key `timeout_sec` in " + project_file +
          " at defaults (line 7 column 3); did you mean `timeout_secs`?",
      "unknown key `alow` in " + project_file +
          " at mcp_servers[0] (line 11 column 5); did you mean `allow`?",
      "unknown key `zzzzzz` in " + project_file + " (line 26 column 1); it is ignored",
      "unknown key `pipline` in " + project_file +
          " at connectors[0] (line 16 column 5); did you mean `pipeline`?",
      "unknown key `on_` in " + project_file +
          " at outputs[0] (line 22 column 5); did you mean `on`?",
      "unknown key `nmae` in " + project_file +
          " at approvals[0] (line 25 column 5); did you mean `name`?",
      "unknown key `max_iteration` in " + p.path("agents/writer.yml") +
          " (line 2 column 1); did you mean `max_iterations`?",
      "unknown key `requird` in " + pipeline_file +
          " at inputs[0] (line 4 column 5); did you mean `required`?",
      "unknown key `depnds_on` in " + pipeline_file +
          " at steps[1] (line 12 column 5); did you mean `depends_on`?",
      "unknown key `stepp` in " + pipeline_file +
          " at output (line 15 column 3); did you mean `step`?",
      "unknown key `requires_aproval` in " + p.path("tools/t.yml") +
          " (line 4 column 1); did you mean `requires_approval`?",
  };
  EXPECT_EQ(warnings, expected);
}

// Placeholders of step tasks that no run fills are named when the project loads.
TEST(LoaderTest, PlaceholdersThatAreNeverFilledWarn) {
  struct Case {
    // Step `draft` depends on `outline` only, and `outline` depends on `research`.
    std::string task;     // of step `draft`, which depends on `outline` only
    std::string warning;  // empty: none
  };
  // A step may use its declared inputs and the output of any step it reaches through `depends_on`,
  // even one reached indirectly like `research`. Each other case names why its placeholder is
  // never filled, and a form without `.output` or with inner spaces is not a fillable form at all.
  const Case cases[] = {
      {"${inputs.topic} from ${steps.outline.output}", ""},
      {"${steps.research.output}", ""},  // through `outline`
      {"${inputs.topc}", "the pipeline declares no input `topc`"},
      {"${steps.review.output}", "step `draft` does not depend on step `review`"},
      {"${steps.outlin.output}", "the pipeline has no step `outlin`"},
      {"${steps.outline}", "a task is filled only with ${inputs.NAME} and ${steps.ID.output}"},
      {"${ inputs.topic }", "a task is filled only with ${inputs.NAME} and ${steps.ID.output}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    TempProject p({{"project.yml", "name: demo\n"}, {"agents/writer.yml", kWriter}});
    p.write("pipelines/p.yml",
            "name: p\ninputs: [{name: topic}]\nsteps:\n"
            "  - {id: research, agent: writer, task: r}\n"
            "  - {id: outline, agent: writer, task: o, depends_on: [research]}\n"
            "  - {id: review, agent: writer, task: v}\n"
            "  - id: draft\n    agent: writer\n    depends_on: [outline]\n    task: \"" +
                c.task + "\"\n");
    std::vector<std::string> warnings;
    auto project = load(p, &warnings);
    ASSERT_TRUE(project.has_value()) << project.error().message();
    if (c.warning.empty()) {
      // `warnings[0]` is evaluated only when the expectation fails, that is, when the vector is
      // not empty.
      EXPECT_TRUE(warnings.empty()) << warnings[0];
      continue;
    }
    // The placeholder is the task up to its first `}`; for "${inputs.topc}" that is the whole
    // task.
    const std::string placeholder = c.task.substr(0, c.task.find('}') + 1);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "placeholder `" + placeholder + "` in step `draft` of " +
                            p.path("pipelines/p.yml") + " is never filled: " + c.warning});
  }
}

// Reference checks across files: agent tools, step agents, dependencies, the output step,
// duplicate ids and cycles. Validation messages name the file as a path relative to the project
// root.
TEST(LoaderTest, ReferenceChecks) {
  // One MCP server, `fs`, makes `mcp__fs__<tool>` names valid.
  const std::string project = "name: demo\nmcp_servers:\n  - {name: fs, command: [srv]}\n";
  const std::string tool =
      "name: lookup\ndescription: d\nparameters: {}\nimplementation: {kind: http, url: 'http://x', "
      "method: GET}\n";
  auto agent = [](const std::string& tools) { return "name: w\ntools: " + tools + "\n"; };
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string message;  // empty: loads
  };
  // Among the cases, `mcp__fs__a__b` loads, so the tool part may contain `__`. Where a case has
  // two faults, the unknown agent comes before unknown dependencies, and unknown steps come before
  // the cycle test. The file in a message is built from the record's name: `writer.yaml` holding
  // `editor` is named `agents/editor.yml`, and `file.yml` holding pipeline `p` is named
  // `pipelines/p.yml`. A cycle is listed from the first step of it in declared order, and a step
  // outside the cycle, like `x`, is left out of it.
  const Case cases[] = {
      {"built-in, custom and mcp tools",
       {{"agents/w.yml", agent("[execute_shell_command, spawn_sub_agent, lookup, "
                               "mcp__fs__read_file, mcp__fs__a__b]")}},
       ""},
      {"mcp tool of no configured server",
       {{"agents/w.yml", agent("[mcp__git__log]")}},
       "validation error in agents/w.yml: agent `w` references unknown tool `mcp__git__log`; an "
       "MCP tool is named "
       "mcp__<server>__<tool>, with a server of `mcp_servers`: fs"},
      {"mcp without tool part",
       {{"agents/w.yml", agent("[mcp__fs__]")}},
       "validation error in agents/w.yml: agent `w` references unknown tool `mcp__fs__`; an MCP "
       "tool is named "
       "mcp__<server>__<tool>, with a server of `mcp_servers`: fs"},
      {"mcp without separator",
       {{"agents/w.yml", agent("[mcp__fs]")}},
       "validation error in agents/w.yml: agent `w` references unknown tool `mcp__fs`; an MCP tool "
       "is named "
       "mcp__<server>__<tool>, with a server of `mcp_servers`: fs"},
      {"file from the record's name",
       {{"agents/writer.yaml", "name: editor\ntools: [nope]\n"}},
       "validation error in agents/editor.yml: agent `editor` references unknown tool `nope`"},
      {"unknown agent with no agents",
       {{"pipelines/p.yml", "name: p\nsteps: [{id: s, agent: w, task: t}]\n"}},
       "validation error in pipelines/p.yml: step `s` references unknown agent `w`"},
      {"agent tested before dependencies",
       {{"pipelines/p.yml",
         "name: p\nsteps: [{id: s, agent: ghost, task: t, depends_on: [nowhere]}]\n"}},
       "validation error in pipelines/p.yml: step `s` references unknown agent `ghost`"},
      {"unknown dependency before the cycle test",
       {{"agents/w.yml", kWriter},
        {"pipelines/p.yml",
         "name: p\nsteps:\n  - {id: a, agent: writer, task: t, depends_on: [b]}\n"
         "  - {id: b, agent: writer, task: t, depends_on: [a, c]}\n"}},
       "validation error in pipelines/p.yml: step `b` depends on unknown step `c`"},
      {"unknown output step",
       {{"agents/w.yml", kWriter},
        {"pipelines/file.yml",
         "name: p\nsteps: [{id: a, agent: writer, task: t}]\noutput: {step: z}\n"}},
       "validation error in pipelines/p.yml: output references unknown step `z`"},
      {"duplicate step id",
       {{"agents/w.yml", kWriter},
        {"pipelines/p.yml",
         "name: p\nsteps:\n  - {id: a, agent: writer, task: t}\n  - {id: a, agent: writer, task: "
         "u}\n"}},
       "validation error in pipelines/p.yml: pipeline `p` declares step id `a` more than once"},
      {"cycle in declared order a, b, c",
       {{"agents/w.yml", kWriter},
        {"pipelines/p.yml",
         "name: p\nsteps:\n  - {id: a, agent: writer, task: t, depends_on: [b]}\n"
         "  - {id: b, agent: writer, task: t, depends_on: [c]}\n  - {id: c, agent: writer, task: "
         "t, depends_on: [a]}\n"}},
       "cycle detected in pipeline `p` steps: a -> b -> c (in pipelines/p.yml: in `depends_on`, "
       "`a` depends on `b`, `b` depends on `c`, `c` depends on `a`)"},
      {"cycle in declared order b, c, a",
       {{"agents/w.yml", kWriter},
        {"pipelines/p.yml",
         "name: p\nsteps:\n  - {id: b, agent: writer, task: t, depends_on: [c]}\n"
         "  - {id: c, agent: writer, task: t, depends_on: [a]}\n  - {id: a, agent: writer, task: "
         "t, depends_on: [b]}\n"}},
       "cycle detected in pipeline `p` steps: b -> c -> a (in pipelines/p.yml: in `depends_on`, "
       "`b` depends on `c`, `c` depends on `a`, `a` depends on `b`)"},
      {"cycle closed by a later entry",
       {{"agents/w.yml", kWriter},
        {"pipelines/p.yml",
         "name: p\nsteps:\n  - {id: x, agent: writer, task: t, depends_on: [a]}\n"
         "  - {id: a, agent: writer, task: t, depends_on: [b]}\n  - {id: b, agent: writer, task: "
         "t, depends_on: [a]}\n"}},
       "cycle detected in pipeline `p` steps: a -> b (in pipelines/p.yml: in `depends_on`, `a` "
       "depends on `b`, `b` depends on `a`)"},
      {"self dependency",
       {{"agents/w.yml", kWriter},
        {"pipelines/p.yml",
         "name: p\nsteps: [{id: a, agent: writer, task: t, depends_on: [a]}]\n"}},
       "cycle detected in pipeline `p` steps: a (in pipelines/p.yml: step `a` lists itself in its "
       "`depends_on`)"},
      {"diamond loads",
       {{"agents/w.yml", kWriter},
        {"pipelines/p.yml",
         "name: p\nsteps:\n  - {id: d, agent: writer, task: t, depends_on: [b, c]}\n"
         "  - {id: b, agent: writer, task: t, depends_on: [a]}\n  - {id: c, agent: writer, task: "
         "t, depends_on: [a]}\n"
         "  - {id: a, agent: writer, task: t}\noutput: {step: d}\n"}},
       ""},
  };
  // Every case gets the same project file and the `lookup` http tool, so the built-in, custom and
  // MCP names in the first case all exist.
  for (const Case& c : cases) {
    auto files = c.files;
    files["project.yml"] = project;
    files["tools/lookup.yml"] = tool;
    TempProject p(files);
    auto loaded = load(p);
    if (c.message.empty()) {
      EXPECT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error().message();
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.what;
      EXPECT_EQ(loaded.error().message(), c.message) << c.what;
    }
  }
}

// The `hint` of a validation error lists what could have been meant: built-in tools in a fixed
// order, then custom tools by name, then MCP server names.
TEST(LoaderTest, ValidationHints) {
  TempProject p(
      {{"project.yml",
        "name: demo\nmcp_servers: [{name: fs, command: [a]}, {name: git, command: [b]}]\n"},
       {"agents/w.yml", "name: w\ntools: [nope]\n"},
       {"tools/b.yml",
        "name: b\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: "
        "c}\n"},
       {"tools/a.yml",
        "name: a\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: "
        "c}\n"}});
  auto loaded = load(p);
  ASSERT_FALSE(loaded.has_value());
  // `std::get` throws if the error is of another kind, which fails the test.
  const auto& v = std::get<ConfigError::Validation>(loaded.error().value);
  EXPECT_EQ(v.hint,
            "known tools: execute_shell_command, write_file, read_file, write_memory, "
            "spawn_sub_agent, a, b, fs, git");

  // A missing output step lists the steps in declared order.
  TempProject steps({{"project.yml", "name: demo\n"},
                     {"agents/w.yml", "name: w\n"},
                     {"pipelines/p.yml",
                      "name: p\nsteps: [{id: s1, agent: w, task: t}, {id: s2, agent: w, task: t}]\n"
                      "output: {step: s3}\n"}});
  loaded = load(steps);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(std::get<ConfigError::Validation>(loaded.error().value).hint,
            "available steps: s1, s2");
}

// Connector, output and approval entries are read as their records when the project loads; a
// value left as an unresolved placeholder waits for the entry's start.
TEST(LoaderTest, EntriesAreReadWhenTheProjectLoads) {
  struct Case {
    std::string entries;
    std::string error;  // empty: loads
  };
  // An entry's error gives its index, type and position. A likely misspelling of an absent field
  // is named with its own position. An entry whose value is an unresolved placeholder, whose type
  // is unknown, or which needs no fields, still loads.
  const Case cases[] = {
      {"connectors:\n  - type: http_inbound\n    prot: 8080\n    pipeline: p\n",
       "validation error in project.yml: `connectors[0]` (type `http_inbound`, line 3 column 5): "
       "missing field `port` (`prot` at line 4 column 5 looks like a misspelling of it)"},
      {"outputs:\n  - type: stdout\n    template: t\n    newline: maybe\n",
       "validation error in project.yml: `outputs[0]` (type `stdout`, line 3 column 5): invalid "
       "type: string \"maybe\", expected a boolean"},
      {"connectors:\n  - type: http_inbound\n    port: ${env.VELK_LOADER_UNSET_PORT}\n", ""},
      {"connectors:\n  - type: carrier_pigeon\n", ""},  // its start names the unknown type
      {"approvals:\n  - type: terminal\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    TempProject p({{"project.yml", "name: demo\n" + c.entries}});
    auto project = load(p);
    if (c.error.empty()) {
      EXPECT_TRUE(project) << project.error().message();
    } else {
      ASSERT_FALSE(project);
      EXPECT_EQ(project.error().message(), c.error);
    }
  }
}

// A fault of the llm section's own text is no load error: it is kept as the refusal of the
// commands that call a model, and named by the check.
TEST(LoaderTest, AnLlmSectionThatCannotServeIsKeptForTheModelCommands) {
  // A misspelled `model`, and a `base_url` value the llm section rejects.
  const std::string cases[] = {"llm:\n  provider: openai\n  modle: m\n",
                               "llm:\n  provider: openai\n  model: m\n  base_url: localhost\n"};
  for (const std::string& llm : cases) {
    SCOPED_TRACE(llm);
    TempProject p({{"project.yml", "name: demo\nstore: sqlite:x.db\n" + llm}});
    auto project = load(p);
    ASSERT_TRUE(project) << project.error().message();
    // The rest of the project still loads, so other settings such as the store are kept.
    EXPECT_EQ(project->config.store, "sqlite:x.db");
    ASSERT_TRUE(project->unresolved_llm_setting);
    // The check, given empty second and third arguments, reports no errors for such a project, and
    // its `llm_fault` carries the same text the loader kept.
    ProjectCheck check = check_project(p.root(), {}, {});
    EXPECT_TRUE(check.errors.empty());
    EXPECT_EQ(check.llm_fault, project->unresolved_llm_setting);
  }
  TempProject typo({{"project.yml", "name: demo\nllm:\n  provider: openai\n  modle: m\n"}});
  // The kept text has the same form as an invalid-YAML error, with the field path, the misspelling
  // hint and the section's position.
  EXPECT_EQ(*load(typo)->unresolved_llm_setting,
            "invalid YAML in " + typo.path("project.yml") +
                ": llm: missing field `model` (`modle` at line 4 column 3 looks like a "
                "misspelling of it) at line 3 column 3");
  // An unset variable there is no fault of the file.
  TempProject unset(
      {{"project.yml",
        "name: demo\nllm:\n  provider: openai\n  model: ${env.VELK_LOADER_UNSET}\n"}});
  // An unset variable in the llm section gives no `llm_fault`, unlike the file faults above.
  EXPECT_FALSE(check_project(unset.root(), {}, {}).llm_fault);
}

// The check goes on past a file that does not load and past a failed reference; a reference to
// a name whose file did not load is not tested.
TEST(LoaderTest, TheCheckNamesEveryProblem) {
  // There are four independent faults. `broken.yml` has a badly indented key, `rf.yml` reuses a
  // built-in tool name, `w` names a misspelled tool, and step `b` depends on itself. Step `a` uses
  // agent `broken`, whose file did not load, so that reference raises nothing.
  TempProject p({{"project.yml", "name: demo\n"},
                 {"agents/broken.yml", "name: broken\n  tools: []\n"},
                 {"agents/w.yml", "name: w\ntools: [read_fil]\n"},
                 {"tools/rf.yml",
                  "name: write_file\ndescription: d\nparameters: {type: object}\n"
                  "implementation: {kind: shell, command_template: ls}\n"},
                 {"pipelines/p.yml",
                  "name: p\nsteps:\n  - {id: a, agent: broken, task: \"${inputs.x}\"}\n"
                  "  - {id: b, agent: w, task: t, depends_on: [b]}\n"}});
  std::vector<std::string> unfilled;
  // The third argument receives placeholder warnings, which are kept apart from `errors`.
  ProjectCheck check =
      check_project(p.root(), {}, [&](std::string_view line) { unfilled.emplace_back(line); });
  std::vector<std::string> messages;
  for (const ConfigError& error : check.errors) messages.push_back(error.message());
  // The messages come in this order: file loading, then tool names, then agent references, then
  // pipeline cycles.
  ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
  EXPECT_TRUE(messages[0].starts_with("invalid YAML in " + p.path("agents/broken.yml")));
  EXPECT_EQ(messages[1],
            "validation error in tools/rf.yml: declarative tool `write_file` has the name of a "
            "built-in tool; give it a name of its own");
  EXPECT_EQ(messages[2],
            "validation error in agents/w.yml: agent `w` references unknown tool `read_fil`; did "
            "you mean `read_file`?");
  EXPECT_EQ(messages[3],
            "cycle detected in pipeline `p` steps: b (in pipelines/p.yml: step `b` lists itself "
            "in its `depends_on`)");
  // With errors present, no project is returned.
  EXPECT_FALSE(check.project);
  ASSERT_EQ(unfilled.size(), 1u);
  EXPECT_NE(unfilled[0].find("`${inputs.x}` in step `a`"), std::string::npos) << unfilled[0];
  // load_project stops at the first of them.
  EXPECT_EQ(load(p).error().message(), messages[0]);
}

// `load_pipeline_file` takes a file and a variable map and checks no references, so an unknown
// agent and a self-dependency both load.
TEST(LoaderTest, PipelineFileAloneChecksNoReference) {
  TempProject p(
      {{"pipelines/p.yml",
        "name: ${project.name}x\nsteps: [{id: a, agent: nobody, task: t, depends_on: [a]}]\n"}});
  auto pipeline = load_pipeline_file(p.root() / "pipelines/p.yml", {{"project.name", "demo"}});
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().message();
  EXPECT_EQ(pipeline->name, "demox");
  // The self-dependency is caught only once a plan is built.
  EXPECT_FALSE(build_execution_plan(*pipeline).has_value());  // the planner finds the self-cycle

  auto missing = load_pipeline_file(p.root() / "pipelines/none.yml", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to read config file: " + p.path("pipelines/none.yml"));
  // With no variables given, `${project.name}` is an error here, not a warning.
  auto unresolved = load_pipeline_file(p.root() / "pipelines/p.yml", {});
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().message(),
            "unresolved template variable `${project.name}` in " + p.path("pipelines/p.yml"));
}

// The shared sample project loads whole: every reference holds, the plan and the store follow.
TEST(LoaderTest, SampleProjectLoads) {
  const fs::path root = velk::testing::source_dir() / "tests/fixtures/sample_project";
  std::vector<std::string> warnings;
  auto project = load_project(root, [&](std::string_view w) { warnings.emplace_back(w); });
  ASSERT_TRUE(project.has_value()) << project.error().message();
  EXPECT_TRUE(project->agents.contains("researcher"));
  ASSERT_TRUE(project->pipelines.contains("research"));
  EXPECT_TRUE(project->tools.contains("web_search") && project->tools.contains("shell_status"));
  auto plan = build_execution_plan(project->pipelines.at("research"));
  ASSERT_TRUE(plan.has_value());
  // Each inner vector is one level of the plan, so `gather` runs before `write`.
  EXPECT_EQ(plan->levels, (std::vector<std::vector<std::string>>{{"gather"}, {"write"}}));
  auto store = resolve_store_backend(project->config, root);
  ASSERT_TRUE(store.has_value());
  // The sqlite store path is resolved against the project root.
  EXPECT_EQ(std::get<SqliteBackend>(*store).path, root / ".velk/sample.db");
}

}  // namespace
}  // namespace velk::config
