// The resume plan as printed, and the dry run's refusals: nothing is created, nothing started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli/cli_test_util.hpp"
#include "cli/resume_command.hpp"

namespace velk::cli {
namespace {

// Both renderings of one plan are compared byte for byte. The second argument turns on the
// "(dry-run)" tag after the title. The two calls also differ in their frozen lists, so each
// expected text shows the effect of the mode and of the frozen list together.
TEST(ResumePlanText, ExactBytesForBothModes) {
  handlers::ResumePlan plan;
  plan.pipeline = "research";
  plan.parent_stream_id = "pipeline-research-1";
  plan.fork_at_step = "write";
  plan.frozen_steps = {"search_a", "search_b"};
  plan.rerun_steps = {"write", "review"};
  EXPECT_EQ(resume_plan_text(plan, true).str(),
            "\x1b[1mResume plan\x1b[0m \x1b[2m(dry-run)\x1b[0m\n"
            "  pipeline: research    fork at: \x1b[33mwrite\x1b[0m\n"
            "  parent:   \x1b[2mpipeline-research-1\x1b[0m\n"
            "  \x1b[2mfrozen (2):\x1b[0m    search_a, search_b\n"
            "  \x1b[2m↳ events copied verbatim from parent; current configs NOT applied\x1b[0m\n"
            "  \x1b[33mre-execute (2):\x1b[0m write, review\n");

  // Forking at the first step leaves nothing frozen. The frozen line loses its count and shows the
  // "(none …)" text instead, and re-execute counts the one step.
  plan.fork_at_step = "search_a";
  plan.frozen_steps = {};
  plan.rerun_steps = {"search_a"};
  EXPECT_EQ(resume_plan_text(plan, false).str(),
            "\x1b[1mResume plan\x1b[0m\n"
            "  pipeline: research    fork at: \x1b[33msearch_a\x1b[0m\n"
            "  parent:   \x1b[2mpipeline-research-1\x1b[0m\n"
            "  \x1b[2mfrozen:\x1b[0m        (none — fork step is the first step)\n"
            "  \x1b[33mre-execute (1):\x1b[0m search_a\n"
            "\n");
}

using testing::write_file;

// Each project directory fails a different check before any run could start. For every case the
// dry run must print nothing, return exactly that error and leave no ".velk" directory.
TEST(ResumeDryRun, RefusesWithoutTouchingTheStore) {
  const auto root = std::filesystem::path(::testing::TempDir()) /
                    ("resume_dry_run-" + std::to_string(::getpid()));
  // Leftovers from an earlier test process with the same pid are removed, so the final existence
  // check only sees what this run made.
  std::filesystem::remove_all(root);
  const std::string pipeline = "name: p\nsteps:\n  - id: s\n    agent: a\n    task: t\n";
  for (const char* dir : {"fresh", "postgres", "stored"}) {
    write_file(root / dir / "agents" / "a.yml", "name: a\n");
    write_file(root / dir / "pipelines" / "p.yml", pipeline);
  }
  write_file(root / "fresh" / "project.yml", "name: fresh\n");
  write_file(root / "postgres" / "project.yml",
             "name: pg\nstore: \"postgres://127.0.0.1:9/velk\"\n");
  write_file(root / "stored" / "project.yml", "name: stored\nstore: \"sqlite:trail.db\"\n");
  // An empty file at the configured path lets the project point at a store. The refusal then comes
  // from the parent stream having no events, not from a missing file.
  write_file(root / "stored" / "trail.db", "");

  struct Case {
    const char* dir;
    std::string error;
  };
  // The cases are: no project.yml at all; a project with no store at the default ".velk/events.db"
  // path; a store URL that fails when opened; and a store that holds no parent stream.
  const Case cases[] = {
      {"nowhere",
       "no project.yml found in " + (root / "nowhere").string() + ". Run `velk init` first."},
      {"fresh", "no event store found at " + (root / "fresh" / ".velk" / "events.db").string() +
                    ". Cannot dry-run resume."},
      {"postgres",
       "failed to open event store: connection error: PostgreSQL event stores are not "
       "supported"},
      {"stored", "parent stream 'pipeline-p-0' has no events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    char* text = nullptr;
    std::size_t size = 0;
    // Standard output and standard error both go to this one memory stream, so the single
    // empty-text check covers both.
    std::FILE* out = ::open_memstream(&text, &size);
    // "webhook" is not looked at in a dry run.
    auto outcome = cmd_resume("pipeline-p-0", "s", true, "webhook", std::nullopt, root / c.dir,
                              Console{out, out});
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), "");
    std::free(text);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    // No ".velk" directory is created, even when the store could not be opened.
    EXPECT_FALSE(std::filesystem::exists(root / c.dir / ".velk"));
  }
}

}  // namespace
}  // namespace velk::cli
