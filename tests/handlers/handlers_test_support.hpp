#pragma once
// Shared by the pipeline suites: a runtime over a fixture project, assembled by hand from real
// parts (a store file in a scratch directory, the bus, the OpenAI client talking to the scripted
// server on 127.0.0.1, the built-in and declarative tools, real shells), and readers of what a
// run recorded.

#include <gtest/gtest.h>
#include "support/source_dir.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/validate.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"
#include "llm/provider.hpp"
#include "policy/policy_engine.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shell_session_pool.hpp"
#include "support/fake_model_server.hpp"

namespace velk::handlers_test {

using namespace std::chrono_literals;

inline std::filesystem::path fixture_project() {
  return velk::testing::source_dir() / "tests/fixtures/pipeline_project";
}

// A runtime over the fixture project whose provider is the scripted server. The store can be
// made to fail appends through `flaky`.
struct TestRuntime {
  explicit TestRuntime(const std::string& model_url,
                       std::filesystem::path root = fixture_project()) {
    auto project = config::load_project(root, [](std::string_view) {});
    if (!project) throw std::runtime_error(project.error().message());
    runtime.project_root = std::filesystem::absolute(root);
    runtime.config = std::make_shared<const config::Project>(std::move(*project));
    real = events::open_store(events::SqliteBackend{dir.file("events.db")}).value();
    flaky = std::make_shared<store_test::FlakyStore>(real);
    runtime.store = flaky;
    runtime.bus = std::make_shared<events::EventBus>(runtime.store);
    runtime.provider =
        llm::create_provider("openai", model_url + "/v1", "fake-model", "test-key").value();
    auto catalog = tools::builtin_tool_definitions();
    for (const auto& [_, tool] : runtime.config->tools) (void)catalog.add_declarative_tool(tool);
    runtime.catalog = std::make_shared<const tools::ToolCatalog>(std::move(catalog));
    runtime.shell_pool =
        std::make_shared<runtime::ShellSessionPool>(config::ShellConfig{}, runtime.bus);
    auto policy = std::make_shared<const policy::PolicyEngine>(runtime.config->config.policy);
    runtime.contracts = std::make_shared<const zuve::BoundaryContracts>(
        runtime.config->config.contracts.file_write, policy);
    runtime.orchestrator = std::make_shared<const zuve::Orchestrator>(
        zuve::Orchestrator{runtime.contracts, runtime.bus});
    runtime.executor = std::make_shared<runtime::DefaultActionExecutor>(
        runtime.catalog, runtime.shell_pool, nullptr);
  }

  std::vector<events::Event> stream(const std::string& id) {
    return real->read_stream(id, 1).value();
  }
  // The kind tags of a stream, in order.
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> tags;
    for (const auto& event : stream(id)) tags.emplace_back(event.kind_tag());
    return tags;
  }
  // The one run stream of the store (standalone runs name their own).
  std::string run_stream() {
    const auto streams = real->list_streams().value();
    for (const auto& entry : streams)
      if (entry.first.starts_with("pipeline-") && entry.first.find(":step:") == std::string::npos)
        return entry.first;
    return {};
  }

  store_test::ScratchDir dir;
  std::shared_ptr<events::EventStore> real;
  std::shared_ptr<store_test::FlakyStore> flaky;
  runtime::Runtime runtime;
};

// Scripted replies of the chat-completions form.
inline nlohmann::json say(const std::string& text) {
  return {{"openai", {{"content", text}}}};
}
inline nlohmann::json call(const std::string& id, const std::string& name,
                           const nlohmann::json& arguments) {
  return {{"openai",
           {{"content", nullptr},
            {"tool_calls", {{{"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}}}};
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace velk::handlers_test

namespace velk::handlers_test {

// An approval channel answering on the bus the way the real ones do: every request addressed
// to `name` gets `decision` (none: no answer) on the stream the request names, with the
// request's correlation id. The thread ends with the object.
class ScriptedChannel {
 public:
  enum class Decision { Grant, Deny, Silent };

  ScriptedChannel(std::shared_ptr<events::EventBus> bus, std::string name, Decision decision)
      : bus_(std::move(bus)),
        // Every request must be answered, however many other events a run publishes.
        subscription_(bus_->subscribe_matching(
            [](const events::Event& e) { return e.kind.is<events::ApprovalRequested>(); })),
        name_(std::move(name)),
        decision_(decision) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ScriptedChannel(const ScriptedChannel&) = delete;
  ScriptedChannel& operator=(const ScriptedChannel&) = delete;

  int answered() const { return answered_.load(); }

 private:
  void serve(std::stop_token stop) {
    while (auto event = subscription_.recv(stop)) {
      const auto* request = (*event)->kind.get_if<events::ApprovalRequested>();
      if (request == nullptr || request->channel != name_ || decision_ == Decision::Silent)
        continue;
      events::EventKind kind =
          decision_ == Decision::Grant
              ? events::EventKind(
                    events::ApprovalGranted{request->approval_id, request->stream_id, "tester", {}})
              : events::EventKind(events::ApprovalDenied{request->approval_id, request->stream_id,
                                                         "tester", "not today"});
      auto decision =
          events::Event::create(request->stream_id, std::move(kind), "approval_channel");
      decision.correlation_id = (*event)->correlation_id;
      (void)bus_->publish_decision(std::move(decision));
      ++answered_;
    }
  }

  std::shared_ptr<events::EventBus> bus_;
  events::Subscription subscription_;
  std::string name_;
  Decision decision_;
  std::atomic<int> answered_{0};
  std::jthread thread_;
};

}  // namespace velk::handlers_test
