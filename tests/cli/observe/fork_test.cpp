/*
 * Checks run_fork_resume against a temporary project whose model calls go to a local fake server
 * and whose event store already holds a parent run. A successful fork must return a new stream id
 * whose events include a ResumeForked naming the parent stream and the fork step. Failures come
 * back as error text. A step that is not in the pipeline must add no stream to the store.
 */
#include "cli/observe/fork.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "events/store/factory.hpp"
#include "support/fake_model_server.hpp"

namespace velk::cli::observe {
namespace {

// A one-step project over a model service on 127.0.0.1 that answers every call with "ok", and a
// recorded parent run to fork.
class ObserverFork : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so separate test processes and
    // the tests of one suite each get their own project.
    root_ = std::filesystem::temp_directory_path() /
            ("velk-observer-fork-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same pid and test name left behind before the
    // directories are created again.
    std::filesystem::remove_all(root_);
    for (const char* dir : {"agents", "pipelines", "tools", ".velk"}) {
      std::filesystem::create_directories(root_ / dir);
    }
    write("project.yml", "name: forks\nllm:\n  provider: openai\n  base_url: " + server_.url() +
                             "/v1\n  model: fake-model\n  api_key: test-key\n");
    write("agents/writer.yml", "name: writer\nsystem_prompt: Write.\n");
    write("pipelines/brief.yml",
          "name: brief\nsteps:\n  - id: only\n    agent: writer\n    task: Write a brief\n");
    // The store sits at .velk/events.db under the project root, so this same handle can read back
    // what run_fork_resume writes there.
    store_ = *events::open_store(events::SqliteBackend{root_ / ".velk" / "events.db"});
    auto request =
        events::Event::create("parent-run", events::PipelineRequested{"brief", {}}, "test");
    // The parent run is a single PipelineRequested event for pipeline brief, with no inputs.
    ASSERT_TRUE(store_->append(request).has_value());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    std::ofstream(root_ / relative) << text;
  }
  std::size_t stream_count() { return store_->list_streams()->size(); }

  velk::testing::FakeModelServer server_;
  std::filesystem::path root_;
  std::shared_ptr<events::EventStore> store_;
};

TEST_F(ObserverFork, ASuccessfulForkNamesTheNewRunStream) {
  auto forked = run_fork_resume(root_, "parent-run", "only", {});
  ASSERT_TRUE(forked.has_value()) << forked.error();
  auto events = store_->read_stream(*forked, 1);
  ASSERT_TRUE(events.has_value());
  bool has_fork = false;
  for (const auto& event : *events) {
    if (const auto* fork = event.kind.get_if<events::ResumeForked>()) {
      // has_fork keeps the verdict of the last ResumeForked event in the new stream.
      has_fork = fork->parent_stream_id == "parent-run" && fork->fork_at_step == "only";
    }
  }
  EXPECT_TRUE(has_fork);
}

TEST_F(ObserverFork, FailuresComeBackAsTextsAndAPlanErrorWritesNothing) {
  const auto before = stream_count();
  auto missing_step = run_fork_resume(root_, "parent-run", "nope", {});
  ASSERT_FALSE(missing_step.has_value());
  // The error lists the pipeline's step ids, so the caller can see which steps were valid.
  EXPECT_EQ(missing_step.error(),
            "fork step 'nope' not found in pipeline 'brief'. Available: [only]");
  // The unchanged stream count shows the step check fails before any event is appended.
  EXPECT_EQ(stream_count(), before);

  // The unclosed YAML list makes project loading fail. rfind(prefix, 0) == 0 checks only that the
  // error text starts with the prefix.
  write("agents/writer.yml", "name: [unclosed\n");
  auto broken = run_fork_resume(root_, "parent-run", "only", {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().rfind("failed to load project: ", 0), 0u) << broken.error();
}

}  // namespace
}  // namespace velk::cli::observe
