// `velk pipelines` over real directories, and the scaffold writers of `velk init`.
#include <string>

#include <gtest/gtest.h>

#include "cli/cli_test_util.hpp"
#include "cli/init_command.hpp"
#include "cli/pipelines_command.hpp"
#include "config/validate.hpp"
#include "util/terminal_text.hpp"

namespace velk::cli {
namespace {

using testing::Capture;
using testing::ScratchDir;

// A minimal pipeline with one step s run by agent a, so listed output differs only by name.
std::string simple(const std::string& name) {
  return "name: " + name + "\nsteps:\n  - id: s\n    agent: a\n    task: t\n";
}

// Zeta is listed before a and b because upper-case letters sort first in byte order; listing stops
// at none of the broken files.
TEST(PipelinesCommand, ListsQualifyingFilesInByteOrder) {
  ScratchDir dir;
  auto pipelines = dir.path() / "pipelines";
  testing::write_file(pipelines / "b.yml", simple("bee"));
  // The escaped "\n" in the description is printed as a real line break, and depends_on is shown
  // as written, including z, which names no step.
  testing::write_file(
      pipelines / "a.yaml",
      "name: ay\ndescription: \"two\\nlines\"\ninputs:\n  - name: topic\n  - name: depth\n"
      "steps:\n  - id: x\n    agent: r\n    task: t\n  - id: y\n    agent: w\n"
      "    task: t\n    depends_on: [x, z]\noutput:\n  step: y\n");
  testing::write_file(pipelines / "Zeta.yml", simple("zeta"));
  testing::write_file(pipelines / "notes.txt", "not yaml");
  testing::write_file(pipelines / ".yml", simple("hidden"));
  testing::write_file(pipelines / "C.YML", simple("upper"));
  testing::write_file(pipelines / "broken.yml", "name: [\n");
  testing::write_file(pipelines / "proj.yml", "name: ${project.name}\nsteps: []\n");
  // A directory named like a pipeline file is reported as a read failure rather than silently
  // ignored.
  std::filesystem::create_directories(pipelines / "old.yml");
  // Capture supplies a console whose standard output and standard error text are read back
  // separately below.
  Capture capture;
  // Without project.yml the files are still listed, each on its own, and the missing file is the
  // one problem beyond the skipped files.
  EXPECT_EQ(cmd_pipelines(dir.path(), capture.console()).error(),
            "the project has 1 problem (each is named above)");
  const std::string p = pipelines.string();
  // The expected text includes style escapes, so the capturing console renders styled output.
  EXPECT_EQ(capture.out(),
            "\x1b[1mPipelines\x1b[0m: 6 found in " + p +
                "\n\n"
                "\x1b[1mzeta\x1b[0m\n  \x1b[2minputs\x1b[0m: [none]\n  \x1b[2msteps\x1b[0m: 1\n"
                "    \x1b[2m·\x1b[0m s \x1b[2m(a)\x1b[0m\n\n"
                "\x1b[1may\x1b[0m\n  \x1b[2mdescription\x1b[0m: two\nlines\n"
                "  \x1b[2minputs\x1b[0m: [topic, depth]\n  \x1b[2msteps\x1b[0m: 2\n"
                "    \x1b[2m·\x1b[0m x \x1b[2m(r)\x1b[0m\n"
                "    \x1b[2m·\x1b[0m y \x1b[2m(w)\x1b[0m ← [x, z]\n"
                "  \x1b[2moutput\x1b[0m: y\n\n"
                "\x1b[1mbee\x1b[0m\n  \x1b[2minputs\x1b[0m: [none]\n  \x1b[2msteps\x1b[0m: 1\n"
                "    \x1b[2m·\x1b[0m s \x1b[2m(a)\x1b[0m\n\n");
  // Each skip line names the full path and the reason; the checks match prefixes only because the
  // reason text continues.
  std::string err = capture.err();
  EXPECT_NE(err.find("\x1b[2m[skip]\x1b[0m " + p +
                     "/broken.yml: failed to parse (invalid YAML in " + p + "/broken.yml: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(p + "/old.yml: failed to parse (failed to read config file: "),
            std::string::npos)
      << err;
  // With no project.yml present the ${project.name} template cannot resolve, so that file is
  // skipped as a parse failure.
  EXPECT_NE(
      err.find(p +
               "/proj.yml: failed to parse (unresolved template variable `${project.name}` in "),
      std::string::npos)
      << err;
  // The missing project file is reported as an error line on standard error, separate from the
  // skip lines.
  EXPECT_NE(err.find("error: no project.yml found in " + dir.path().string()), std::string::npos)
      << err;
}

// A directory without pipelines/ and a regular file given as the root give the same refusal; only
// an existing, empty pipelines/ with a project file succeeds.
TEST(PipelinesCommand, Refusals) {
  ScratchDir dir;
  testing::write_file(dir.path() / "file", "x");
  const std::string root = dir.path().string();
  Capture capture;
  EXPECT_EQ(cmd_pipelines(dir.path(), capture.console()).error(),
            "no pipelines/ directory in " + root + ". Run `velk init` first.");
  EXPECT_EQ(cmd_pipelines(dir.path() / "file", capture.console()).error(),
            "no pipelines/ directory in " + root + "/file. Run `velk init` first.");
  std::filesystem::create_directories(dir.path() / "pipelines");
  testing::write_file(dir.path() / "project.yml", "name: empty\n");
  // Succeeds with nothing listed: an empty directory is not an error when project.yml exists.
  ASSERT_TRUE(cmd_pipelines(dir.path(), capture.console()));
  EXPECT_EQ(capture.out(), "No pipelines found in " + root + "/pipelines.\n");
}

// Each name contains something YAML or the template syntax could misread, or is empty, multi-line
// or non-ASCII; loading the written project must give the name back byte for byte.
TEST(Init, NamesAreQuotedSoTheFilesReadBackExactly) {
  const std::string names[] = {"demo",
                               "",
                               "a: b",
                               "# not a comment",
                               "quote \" and \\ back",
                               "${env.HOME} stays",
                               "tab\there\nnewline",
                               "naïve ✓"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    // The four directories are made first because init_default_project writes files into them.
    for (const char* sub : {"agents", "pipelines", "tools", ".velk"}) {
      ASSERT_TRUE(init_create_dir(dir.path(), sub));
    }
    Capture capture;
    ASSERT_TRUE(init_default_project(dir.path(), name, capture.console()));
    // The callback receives loader messages; this one discards them.
    auto project = config::load_project(dir.path(), [](std::string_view) {});
    ASSERT_TRUE(project) << project.error().message();
    EXPECT_EQ(project->config.name, name);
    EXPECT_EQ(project->agents.at("default").description, "Default agent for " + name);
    EXPECT_TRUE(project->pipelines.contains("main"));
    // The default scaffold writes exactly two tool files.
    EXPECT_EQ(project->tools.size(), 2u);
    // The name is shown as one line: a line break or tab in it escaped.
    EXPECT_TRUE(capture.out().starts_with("Initialized velk project '" + util::terminal_line(name) +
                                          "'\n\n"))
        << capture.out();
  }
}

// A regular file and a dangling symbolic link in tools/ are both kept, and each is reported on
// standard error, in the order shown.
TEST(Init, ExistingEntriesAreKept) {
  ScratchDir dir;
  testing::write_file(dir.path() / "tools" / "web_search.yml", "mine");
  std::filesystem::create_symlink(dir.path() / "elsewhere",
                                  dir.path() / "tools" / "web_scrape.yml");
  std::filesystem::create_directories(dir.path() / "agents");
  std::filesystem::create_directories(dir.path() / "pipelines");
  Capture capture;
  ASSERT_TRUE(init_default_project(dir.path(), "p", capture.console()));
  EXPECT_EQ(testing::read_file(dir.path() / "tools" / "web_search.yml"), "mine");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));  // not written through the link
  EXPECT_EQ(capture.err(),
            "kept existing tools/web_search.yml (not replaced)\n"
            "kept existing tools/web_scrape.yml (not replaced)\n");

  // A file where a directory belongs: the directory step accepts it, the write then fails.
  ScratchDir other;
  testing::write_file(other.path() / "agents", "a file");
  ASSERT_TRUE(init_create_dir(other.path(), "agents"));
  ASSERT_TRUE(init_create_dir(other.path(), "pipelines"));
  // project.yml exists after the failure, so it is written before the agent file and is not
  // removed when a later write fails.
  auto failed = init_default_project(other.path(), "p", capture.console());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot write " +
                                         (other.path() / "agents/default.yml").string() + ": "))
      << failed.error();
  EXPECT_TRUE(std::filesystem::exists(other.path() / "project.yml"));
}

}  // namespace
}  // namespace velk::cli
