// The runtime record's life: its defaults, stopping the MCP servers with their recorded
// disconnections on a real store, and stopping connector tasks, one of which ignores its stop.
#include "runtime/runtime.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "events/store/sqlite_store.hpp"
#include "events/store/store_test_util.hpp"
#include "mcp/mcp_support.hpp"

namespace velk::runtime {
namespace {

using store_test::ScratchDir;

struct RecordFixture {
  ScratchDir dir;
  std::shared_ptr<events::EventStore> store;
  std::shared_ptr<events::EventBus> bus;

  RecordFixture() {
    auto opened = events::SqliteEventStore::open(dir.file("events.db"));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    store = std::shared_ptr<events::EventStore>(std::move(*opened));
    bus = std::make_shared<events::EventBus>(store);
  }

  std::vector<events::Event> system_events() {
    auto events = store->read_stream("system", 1);
    if (!events) throw std::runtime_error(events.error().to_string());
    return *events;
  }
};

connectors::ConnectorHandle handle_of(std::string name, std::function<void(std::stop_token)> body,
                                      std::string_view kind = "probe") {
  std::stop_source token;
  connectors::ConnectorTask task(token, std::move(body));
  return {std::move(name), kind, std::move(token), std::move(task)};
}

TEST(RuntimeRecord, DefaultsOfAnUnsetRecord) {
  Runtime runtime;
  EXPECT_EQ(runtime.approval_timeout, std::chrono::seconds(300));
  EXPECT_EQ(runtime.watcher.poll_interval, std::chrono::milliseconds(100));
  EXPECT_EQ(runtime.watcher.batch_size, 256u);
  EXPECT_EQ(runtime.watcher.max_full_batches, 16u);
  EXPECT_FALSE(runtime.approval_channel.has_value());
  EXPECT_FALSE(runtime.mcp_registry);
  ASSERT_TRUE(runtime.plugin_handles);
  util::MutexLock lock(runtime.plugin_handles->mutex);
  EXPECT_TRUE(runtime.plugin_handles->handles.empty());
}

TEST(RuntimeRecord, WithoutMcpServersShutdownPublishesNothing) {
  RecordFixture f;
  Runtime runtime;
  runtime.bus = f.bus;
  shutdown_mcp_registry(runtime);
  EXPECT_TRUE(f.system_events().empty());
}

class RuntimeMcpShutdown : public testing::NoChildrenLeft {};

TEST_F(RuntimeMcpShutdown, EveryServerStopsBeforeItsDisconnectionIsRecorded) {
  RecordFixture f;
  testing::TempDir root;
  std::vector<config::McpServerConfig> servers(2);
  servers[0].name = "beta";
  servers[1].name = "alpha";
  for (auto& server : servers) server.command = testing::fake_mcp_command();
  auto started = mcp::McpRegistry::start(servers, root.path(), nullptr);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->failures.empty());

  Runtime runtime;
  runtime.bus = f.bus;
  runtime.mcp_registry = started->registry;
  shutdown_mcp_registry(runtime);

  for (const char* name : {"alpha", "beta"}) {
    auto slot = runtime.mcp_registry->slot(name);
    ASSERT_TRUE(slot);
    // Reaped: the process id names no process any more.
    EXPECT_NE(::kill(slot->current_connection()->pid(), 0), 0) << name;
  }
  const auto events = f.system_events();
  ASSERT_EQ(events.size(), 2u);
  const char* expected[] = {"alpha", "beta"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* kind = events[i].kind.get_if<events::McpServerDisconnected>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->server, expected[i]);
    EXPECT_EQ(kind->reason, "shutdown");
    EXPECT_EQ(events[i].source, "mcp");
    EXPECT_FALSE(events[i].correlation_id.has_value());
    EXPECT_FALSE(events[i].causation_id.has_value());
  }
}

TEST(RuntimeRecord, PluginShutdownStopsEveryTaskAndLeavesAStubbornOneRunning) {
  std::atomic<bool> release{false};
  std::atomic<int> stopped{0};
  auto runtime = std::make_unique<Runtime>();
  {
    util::MutexLock lock(runtime->plugin_handles->mutex);
    runtime->plugin_handles->handles.push_back(handle_of("polite", [&](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait(lock, stop, [] { return false; });  // ends only on the stop
      ++stopped;
    }));
    runtime->plugin_handles->handles.push_back(handle_of("stubborn", [&](std::stop_token) {
      release.wait(false);
      ++stopped;
    }));
  }

  const auto begin = std::chrono::steady_clock::now();
  shutdown_plugin_handles(*runtime, std::chrono::milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_EQ(stopped, 1);
  {
    util::MutexLock lock(runtime->plugin_handles->mutex);
    EXPECT_TRUE(runtime->plugin_handles->handles.empty());
  }
  {
    util::MutexLock lock(runtime->lingering_mutex);
    ASSERT_EQ(runtime->lingering.size(), 1u);
    EXPECT_EQ(runtime->lingering[0].name, "stubborn");
    EXPECT_FALSE(runtime->lingering[0].task.finished());
  }

  // A second call finds nothing to stop.
  shutdown_plugin_handles(*runtime, std::chrono::milliseconds(200));
  {
    util::MutexLock lock(runtime->lingering_mutex);
    EXPECT_EQ(runtime->lingering.size(), 1u);
  }

  release = true;
  release.notify_all();
  runtime.reset();  // joins the task it kept
  EXPECT_EQ(stopped, 2);
}

TEST(RuntimeRecord, PartialShutdownTellsOutputsFromInputsByTheirKind) {
  auto runtime = std::make_unique<Runtime>();
  const std::string_view kinds[] = {"http_inbound", "http_poll", "cron",   "file_read",
                                    "stdin",        "http_post", "stdout", "file_append"};
  {
    util::MutexLock lock(runtime->plugin_handles->mutex);
    for (std::string_view kind : kinds) {
      runtime->plugin_handles->handles.push_back(handle_of(
          std::string(kind), [](std::stop_token) {}, kind));
    }
  }
  auto names = [&] {
    std::vector<std::string> left;
    util::MutexLock lock(runtime->plugin_handles->mutex);
    for (const auto& handle : runtime->plugin_handles->handles) left.push_back(handle.name);
    return left;
  };
  shutdown_plugin_handles(*runtime, PluginSide::outputs, std::chrono::seconds(5));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"http_inbound", "http_poll", "cron", "file_read", "stdin"}));
  shutdown_plugin_handles(*runtime, PluginSide::inputs, std::chrono::seconds(5));
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace velk::runtime
