#pragma once
// A project directory with one pipeline file and a real SQLite store, and recorded runs with
// fixed timestamps, for the observer's suites. Times show in UTC.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/observe/app.hpp"
#include "events/store/factory.hpp"

namespace velk::cli::observe::testing {

inline constexpr const char* kDiamond = R"(name: research
steps:
  - id: gather
    agent: researcher
    task: gather
  - id: left
    agent: researcher
    task: left
    depends_on: [gather]
  - id: right
    agent: writer
    task: right
    depends_on: [gather]
  - id: write
    agent: writer
    task: write
    depends_on: [left, right]
)";

class ObserveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    root_ = std::filesystem::temp_directory_path() /
            ("velk-observe-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "pipelines");
    std::filesystem::create_directories(root_ / ".velk");
    write("pipelines/research.yml", kDiamond);
    auto store = events::open_store(events::SqliteBackend{root_ / ".velk" / "events.db"});
    ASSERT_TRUE(store.has_value());
    store_ = *store;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    std::ofstream(root_ / relative) << text;
  }

  // Appends one event at `seconds` past a fixed instant (2026-03-01T10:00:00Z).
  void add(const std::string& stream, events::EventKind kind, int seconds) {
    auto event = events::Event::create(stream, std::move(kind), "test");
    event.timestamp = util::Timestamp(1'772'359'200 + seconds, 0);
    ASSERT_TRUE(store_->append(event).has_value());
  }

  // A run of the diamond: every listed step started, each completed with `ok` except that a
  // step named in `failing` fails; completed when `finished`.
  void add_run(const std::string& stream, int start, const std::vector<std::string>& steps,
               bool finished = true, const std::vector<std::string>& failing = {},
               std::map<std::string, std::string> inputs = {{"topic", "cats"}}) {
    add(stream, events::PipelineRequested{"research", std::move(inputs)}, start);
    add(stream, events::WorkflowStarted{"research cats", steps.size()}, start);
    bool ok = true;
    for (const auto& step : steps) {
      const bool success = std::find(failing.begin(), failing.end(), step) == failing.end();
      ok = ok && success;
      add(stream, events::WorkflowNodeStarted{step, "run " + step}, start + 1);
      add(stream, events::LlmCallStarted{1, 2, 4096}, start + 1);
      add(stream, events::WorkflowNodeCompleted{step, success}, start + 2);
    }
    if (finished) {
      add(stream,
          events::PipelineCompleted{"research", ok, std::nullopt,
                                    ok ? std::nullopt : std::optional<std::string>("boom")},
          start + 5);
    }
  }

  ObserveApp make_app() { return ObserveApp(root_, store_); }

  std::filesystem::path root_;
  std::shared_ptr<events::EventStore> store_;
};

}  // namespace velk::cli::observe::testing
