/*
 * Tests McpRegistry against the scripted fake server: validating configured entries, starting
 * servers and collecting those that fail, filtering tools, routing calls by server name, and
 * restarting a crashed server under a budget and back-off list. McpRegistryTest gives each test a
 * temp dir holding a SQLite event store. The bus has a subscription that matches every event, so
 * disconnect events can be drained and compared. A RecordingClock is injected through the start
 * options, so back-off waits are recorded rather than slept. Fake-server behaviour is chosen by
 * mode tokens on its command line, and FAKE_MCP_COUNTER points it at a file that tallies its
 * starts.
 */
#include "mcp/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "events/store/factory.hpp"
#include "mcp/mcp_support.hpp"
#include "support/refusing_spawner.hpp"

namespace velk::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velk::testing::fake_mcp_command;
using velk::testing::TempDir;

// The injected sleeper: real time for deadlines, but back-off waits are recorded and return at
// once, so the tests see every wait without spending it.
class RecordingClock final : public util::Clock {
 public:
  util::Timestamp now() const override { return util::Timestamp::now(); }
  TimePoint steady_now() const override { return std::chrono::steady_clock::now(); }
  // Records the remaining wait rounded to whole seconds and returns at once; a deadline 5 s ahead
  // records 5. It returns false only when a stop was requested. The lock is needed because
  // restarts can happen on concurrent call threads.
  bool sleep_until(TimePoint deadline, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    waits_.push_back(std::chrono::round<std::chrono::seconds>(deadline - steady_now()).count());
    return !stop.stop_requested();
  }
  // Returns a copy taken under the lock, so callers never see a vector that is still being
  // appended to.
  std::vector<long> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 protected:
  bool follows_system_time() const override { return true; }

 private:
  // Mutable so that the const waits() can lock it.
  mutable std::mutex mutex_;
  std::vector<long> waits_;
};

class McpRegistryTest : public velk::testing::NoChildrenLeft {
 protected:
  void SetUp() override {
    store_ = events::open_store(events::SqliteBackend{dir_.file("events.db")}).value();
    bus_ = std::make_shared<events::EventBus>(store_);
    // The catch-all subscription queues every published event until disconnects() drains it.
    subscription_.emplace(bus_->subscribe_matching([](const events::Event&) { return true; }));
  }
  void TearDown() override {
    // The registry goes first: dropping it stops every server it holds.
    registry_.reset();
    velk::testing::NoChildrenLeft::TearDown();
  }

  config::McpServerConfig entry(std::string name, std::vector<std::string> command) {
    config::McpServerConfig e;
    e.name = std::move(name);
    e.command = std::move(command);
    // Leaving both filters unset offers no tools at all; see the "none:" line in
    // ToolsAreFilteredByAllowOrDeny. An empty deny list is what exposes the full catalog.
    e.deny = std::vector<std::string>{};  // offer every tool
    return e;
  }
  // A fake server whose starts are counted, so its faults can be limited to the first start.
  config::McpServerConfig counted(std::string name, std::initializer_list<std::string> modes,
                                  std::optional<config::McpRestartConfig> restart) {
    auto e = entry(std::move(name), fake_mcp_command(modes));
    e.env["FAKE_MCP_COUNTER"] = counter_file();
    e.restart = std::move(restart);
    return e;
  }
  // One file per test, shared by every counted server in it. Cases that reuse it remove it first.
  std::string counter_file() const { return dir_.file("starts"); }
  int starts() const {
    const std::string text = velk::testing::read_file(counter_file());
    // A missing file reads as empty and so counts as zero starts.
    return text.empty() ? 0 : std::stoi(text);
  }

  // On failure this records an expectation and returns an empty result, leaving registry_ unset.
  // On success it keeps the registry so that call() and TearDown can reach it.
  McpRegistryStart start(const std::vector<config::McpServerConfig>& entries) {
    auto started = McpRegistry::start(entries, dir_.path(), bus_, {.clock = clock_});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (!started) return {};
    registry_ = started->registry;
    return std::move(*started);
  }

  // "server: reason" of every McpServerDisconnected event published so far, checked to be on
  // stream "system" with source "mcp".
  std::vector<std::string> disconnects() {
    std::vector<std::string> out;
    // Drains without blocking and skips other event kinds. Each call consumes what it returns, so
    // a later call sees only events published since.
    while (auto event = subscription_->try_recv()) {
      const auto* kind = (*event)->kind.get_if<events::McpServerDisconnected>();
      if (kind == nullptr) continue;
      EXPECT_EQ((*event)->stream_id, "system");
      EXPECT_EQ((*event)->source, "mcp");
      out.push_back(kind->server + ": " + kind->reason);
    }
    return out;
  }

  std::string call(std::string_view server, std::string_view tool = "echo",
                   json arguments = json{{"text", "hi"}}) {
    auto result = registry_->call_tool(server, tool, jsonio::JsonValue(std::move(arguments)));
    if (!result) return result.error().message();
    std::string text;
    // An item without a "text" field contributes its JSON dump. The "[error] " prefix keeps an
    // is_error result distinct from a call that failed outright.
    for (const auto& item : result->content) text += item->value("text", item->dump());
    return result->is_error ? "[error] " + text : text;
  }

  TempDir dir_;
  // BudgetEdgeCases swaps in a fresh clock before each start, so each case's waits are recorded
  // apart.
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<events::EventStore> store_;
  std::shared_ptr<events::EventBus> bus_;
  std::optional<events::Subscription> subscription_;
  std::shared_ptr<McpRegistry> registry_;
};

// Builds a restart policy from an optional restart budget and an optional back-off list in
// seconds; both may be left unset.
config::McpRestartConfig restarts(std::optional<std::uint32_t> max,
                                  std::optional<std::vector<std::uint64_t>> backoff = {}) {
  return config::McpRestartConfig{.max_restarts = max, .backoff_secs = std::move(backoff)};
}

TEST_F(McpRegistryTest, InvalidEntriesFailStartBeforeAnyServerStarts) {
  auto missing = entry("first", {"/nonexistent/program"});
  auto with_both = entry("both", {"x"});
  with_both.allow = std::vector<std::string>{"a"};
  struct Case {
    std::vector<config::McpServerConfig> entries;
    std::string expected;
  };
  const Case cases[] = {
      {{entry("fs", {"x"}), entry("fs", {"y"})}, "duplicate mcp_servers entry 'fs'"},
      {{entry("a__b", {"x"})},
       "mcp server name 'a__b': segment 'a__b' contains '__' (reserved separator)"},
      {{entry("", {"x"})}, "mcp server name '': empty segment"},
      {{with_both}, "mcp server 'both': 'allow' and 'deny' are mutually exclusive"},
      {{entry("empty", {})}, "mcp server 'empty': command is empty"},
      // Checked before the first (unstartable) server would be started.
      {{missing, entry("x__y", {"x"})},
       "mcp server name 'x__y': segment 'x__y' contains '__' (reserved separator)"},
  };
  // Every case must fail the whole start with its exact message. The last case shows all names are
  // validated before the unstartable first entry is spawned.
  for (const auto& c : cases) {
    auto started = McpRegistry::start(c.entries, dir_.path(), bus_, {.clock = clock_});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.expected);
  }
  EXPECT_TRUE(disconnects().empty());
}

TEST_F(McpRegistryTest, ServersThatCannotComeUpAreFailuresAndTheOthersStart) {
  auto silent = entry("silent", fake_mcp_command({"silent-init"}));
  // With the one-second init limit, the silent-init mode fails quickly as init_timeout.
  silent.init_timeout_secs = 1;
  const auto started = start({
      entry("missing", {"/nonexistent/program"}),
      silent,
      entry("refusing", fake_mcp_command({"init-error"})),
      entry("listless", fake_mcp_command({"no-tools"})),
      entry("good", fake_mcp_command()),
  });
  std::vector<std::string> failures;
  for (const auto& f : started.failures) failures.push_back(f.server + ": " + f.reason);
  // Failures come back in configuration order, each tagged with its stage.
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "missing: spawn_failed: cannot start `/nonexistent/program`: No such "
                          "file or directory",
                          "silent: init_timeout",
                          "refusing: init_failed: transport: rpc error -32001: init refused",
                          "listless: tools_list_failed: malformed server response: response "
                          "missing `tools` field",
                      }));
  ASSERT_EQ(started.servers.size(), 1u);
  EXPECT_EQ(started.servers[0].server, "good");
  EXPECT_EQ(registry_->server_names(), std::vector<std::string>{"good"});
  EXPECT_EQ(call("good"), "hi");
  // Failures are for the caller to publish; the registry itself said nothing.
  EXPECT_TRUE(disconnects().empty());
  // The servers that failed are already gone.
  EXPECT_EQ(velk::testing::child_processes().size(), 1u);
}

// The fake server's default catalog is echo, env, pid and sleep; see the 4 tools expected below.
TEST_F(McpRegistryTest, ToolsAreFilteredByAllowOrDeny) {
  auto none = entry("none", fake_mcp_command());
  none.deny.reset();
  auto allow = entry("allowed", fake_mcp_command());
  allow.deny.reset();
  // "zzz" is not in the catalog and is ignored without error. The result keeps the server's order,
  // echo before pid, not the allow list's order.
  allow.allow = std::vector<std::string>{"pid", "zzz", "echo"};
  allow.requires_approval = true;
  auto deny = entry("denied", fake_mcp_command());
  deny.deny = std::vector<std::string>{"env"};
  // A listed name with a reserved separator is fine as long as the filter drops it.
  auto odd = entry("odd", fake_mcp_command());
  // FAKE_MCP_TOOLS replaces the fake server's catalog with the given list.
  odd.env["FAKE_MCP_TOOLS"] = R"([{"name":"a__b"},{"name":"ok"}])";
  odd.deny = std::vector<std::string>{"a__b"};
  const auto started = start({none, allow, deny, odd});
  ASSERT_TRUE(started.failures.empty());
  std::vector<std::string> got;
  for (const auto& server : started.servers) {
    std::string line = server.server + (server.requires_approval ? " (approval):" : ":");
    for (const auto& tool : server.tools) line += " " + tool.name;
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"none:", "allowed (approval): echo pid",
                                           "denied: echo pid sleep", "odd: ok"}));
}

TEST_F(McpRegistryTest, CallsReachTheirServerAndUnknownNamesAreRefused) {
  start({entry("one", fake_mcp_command()), entry("two", fake_mcp_command({"call-is-error"}))});
  EXPECT_EQ(call("one"), "hi");
  EXPECT_EQ(call("two"), "[error] hi");
  // An unknown server name is refused by the registry before any transport is used.
  EXPECT_EQ(call("three"), "server config invalid: unknown mcp server 'three'");
}

// A spawn that fails, at the start or at a restart, reads as a missing program does.
TEST_F(McpRegistryTest, AFailedSpawnIsReportedAsAMissingProgramIs) {
  // With no argument the spawner refuses every spawn and records the command it was asked to run.
  auto refusing = std::make_shared<velk::testing::RefusingSpawner>();
  const auto command = fake_mcp_command();
  auto started = McpRegistry::start({entry("fs", command)}, dir_.path(), bus_,
                                    {.clock = clock_, .spawner = refusing});
  ASSERT_TRUE(started.has_value()) << started.error();
  registry_ = started->registry;
  ASSERT_EQ(started->failures.size(), 1u);
  EXPECT_EQ(started->failures[0].reason,
            fmt::format("spawn_failed: cannot start `{}`: No such file or directory", command[0]));
  EXPECT_TRUE(started->servers.empty());
  EXPECT_EQ(refusing->asked(), std::vector<std::vector<std::string>>{command});
  registry_.reset();

  // The first start goes through; the restart after the crash is refused.
  auto restart_refused = std::make_shared<velk::testing::RefusingSpawner>(1);
  auto crashy = entry("fs", fake_mcp_command({"exit-after=0"}));
  crashy.restart = restarts(2);
  started = McpRegistry::start({crashy}, dir_.path(), bus_,
                               {.clock = clock_, .spawner = restart_refused});
  ASSERT_TRUE(started.has_value()) << started.error();
  registry_ = started->registry;
  ASSERT_EQ(started->servers.size(), 1u);
  // A refused restart is worded "spawn failed:" with a space, unlike the "spawn_failed:" stage tag
  // used for a failed start.
  const std::string refused =
      fmt::format("spawn failed: cannot start `{}`: No such file or directory", crashy.command[0]);
  EXPECT_EQ(call("fs"), refused);
  EXPECT_EQ(disconnects(), (std::vector<std::string>{"fs: crash: transport closed",
                                                     "fs: restart_failed: " + refused}));
  EXPECT_EQ(restart_refused->asked().size(), 2u);
}

TEST_F(McpRegistryTest, ToolFailuresReportedByTheServerNeverRestartIt) {
  start({counted("err", {"call-error"}, restarts(3)),
         entry("flag", fake_mcp_command({"call-is-error"}))});
  // An RPC error returned by the server becomes the call's error, but it neither counts as a crash
  // nor spends the budget.
  EXPECT_EQ(call("err"), "transport: rpc error -32000: tool exploded");
  EXPECT_EQ(call("flag"), "[error] hi");
  EXPECT_EQ(registry_->slot("err")->restarts_used.load(), 0u);
  EXPECT_EQ(starts(), 1);
  EXPECT_TRUE(disconnects().empty());
}

TEST_F(McpRegistryTest, ACrashWithoutRestartPolicyIsTransportClosed) {
  // With a one-second call limit, the sleeping server's call times out. Without a restart policy
  // that also ends as "transport closed".
  auto timing_out = entry("slow", fake_mcp_command({"sleep-calls=30"}));
  timing_out.call_timeout_secs = 1;
  start({entry("crashy", fake_mcp_command({"exit-after=0"})), timing_out});
  EXPECT_EQ(call("crashy"), "transport: transport closed");
  EXPECT_EQ(call("slow"), "transport: transport closed");
  EXPECT_TRUE(disconnects().empty());
  // No restart was attempted, so no back-off wait was taken.
  EXPECT_TRUE(clock_->waits().empty());
}

TEST_F(McpRegistryTest, ACrashRestartsTheServerAndRetriesTheCall) {
  struct Case {
    std::string name;
    std::vector<std::string> modes;
    std::optional<std::uint64_t> call_timeout;
    std::string crash;
  };
  const Case cases[] = {
      {"closed pipe", {"exit-after=0"}, std::nullopt, "fs: crash: transport closed"},
      {"hang", {"sleep-calls=30"}, 1, "fs: crash: request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the counter file restarts the count at zero for this case.
    std::filesystem::remove(counter_file());
    auto e = entry("fs", fake_mcp_command());
    e.command.insert(e.command.end(), c.modes.begin(), c.modes.end());
    // "until=1" limits the fault to the first start, so the restarted process answers normally.
    e.command.push_back("until=1");
    e.env["FAKE_MCP_COUNTER"] = counter_file();
    e.call_timeout_secs = c.call_timeout;
    e.restart = restarts(2);
    const auto started = start({e});
    // The first process's pid is captured so the test can show that a different process served the
    // retry.
    const pid_t first = registry_->slot("fs")->current_connection()->pid();
    EXPECT_EQ(call("fs"), "hi");
    EXPECT_EQ(disconnects(), std::vector<std::string>{c.crash});
    EXPECT_EQ(registry_->slot("fs")->restarts_used.load(), 1u);
    EXPECT_NE(registry_->slot("fs")->current_connection()->pid(), first);
    EXPECT_EQ(starts(), 2);
    // The first start's tools stay what the catalog knows.
    EXPECT_EQ(started.servers[0].tools.size(), 4u);
    registry_.reset();
  }
  // Both cases shared the clock, and each waited 1 s before its single restart, the default when
  // no back-off list is given.
  EXPECT_EQ(clock_->waits(), (std::vector<long>{1, 1}));
}

TEST_F(McpRegistryTest, BackoffFollowsTheListAndTheBudgetSpansTheRegistrysLife) {
  // Every process answers one call and dies on the next.
  start({counted("fs", {"exit-after=1"}, restarts(3, std::vector<std::uint64_t>{1, 5}))});
  // Trace with budget 3 and back-off {1, 5}: call 0 is answered by process 1. Call 1 finds it
  // dead, waits 1 s, restarts and retries. Call 2 waits 5 s. Call 3 waits 5 s again, because the
  // last list value repeats. Call 4 finds the budget used up.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call("fs"), "hi") << i;
  EXPECT_EQ(call("fs"),
            "server config invalid: mcp server 'fs' restart budget exhausted after 3 attempt(s)");
  EXPECT_EQ(clock_->waits(), (std::vector<long>{1, 5, 5}));
  EXPECT_EQ(disconnects(),
            (std::vector<std::string>{"fs: crash: transport closed", "fs: crash: transport closed",
                                      "fs: crash: transport closed",
                                      "fs: restart_exhausted: transport closed"}));
  // Four starts in all: the initial start plus three restarts.
  EXPECT_EQ(starts(), 4);
  // The crashed connection stays: each later call reports the exhausted budget again (its
  // server's output has ended, so the call fails before writing).
  EXPECT_EQ(call("fs"),
            "server config invalid: mcp server 'fs' restart budget exhausted after 3 attempt(s)");
  // Each later call republishes restart_exhausted, but no new wait is taken.
  EXPECT_EQ(disconnects(), std::vector<std::string>{"fs: restart_exhausted: transport closed"});
}

TEST_F(McpRegistryTest, BudgetEdgeCases) {
  struct Case {
    std::string name;
    config::McpRestartConfig restart;
    std::vector<long> waits;
    std::string outcome;
    std::vector<std::string> events;
  };
  // Without max_restarts the budget is zero even when a back-off list is given. An empty list
  // falls back to a one-second wait.
  const Case cases[] = {
      {"no restarts allowed",
       restarts(0),
       {},
       "server config invalid: mcp server 'fs' restart budget exhausted after 0 attempt(s)",
       {"fs: restart_exhausted: transport closed"}},
      {"only a back-off list",
       restarts(std::nullopt, std::vector<std::uint64_t>{2}),
       {},
       "server config invalid: mcp server 'fs' restart budget exhausted after 0 attempt(s)",
       {"fs: restart_exhausted: transport closed"}},
      {"an empty back-off list waits one second",
       restarts(1, std::vector<std::uint64_t>{}),
       {1},
       "hi",
       {"fs: crash: transport closed"}},
      {"a one-element list",
       restarts(1, std::vector<std::uint64_t>{7}),
       {7},
       "hi",
       {"fs: crash: transport closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(counter_file());
    // A fresh clock before start, so this case's waits are recorded apart from earlier cases.
    clock_ = std::make_shared<RecordingClock>();
    start({counted("fs", {"exit-after=0", "until=1"}, c.restart)});
    EXPECT_EQ(call("fs"), c.outcome);
    EXPECT_EQ(clock_->waits(), c.waits);
    EXPECT_EQ(disconnects(), c.events);
    registry_.reset();
  }
}

TEST_F(McpRegistryTest, AFailedRestartKeepsTheDeadConnectionAndTriesAgainLater) {
  // The server's program disappears after its first start. The program is the fixture itself,
  // started through its first line, which names Debian's interpreter (as every start of it must).
  const auto script = dir_.path() / "server.py";
  // The copy is made owner-executable because the file is run directly as the server program.
  const auto put_back = [&] {
    std::filesystem::copy_file(velk::testing::fake_mcp_server_path(), script);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  };
  put_back();
  auto e = entry("fs", {script.string(), "exit-after=0"});
  e.restart = restarts(5);
  start({e});
  // Removing the program only after the start means the first start succeeds and only the restart
  // fails.
  std::filesystem::remove(script);
  const std::string missing =
      fmt::format("spawn failed: cannot start `{}`: No such file or directory", script.string());
  EXPECT_EQ(call("fs"), missing);
  // A failed restart publishes restart_failed and leaves the dead connection in place for the next
  // call.
  EXPECT_EQ(disconnects(), (std::vector<std::string>{"fs: crash: transport closed",
                                                     "fs: restart_failed: " + missing}));
  // The budget allows another try, and the program is back.
  put_back();
  // The dead connection's input is closed now; the retry on the new process crashes too.
  EXPECT_EQ(call("fs"), "transport: transport closed");
  // The next call first writes to the dead connection's closed input, which fails with Broken
  // pipe. That counts as a new crash and triggers a restart. Because no "until" is given, the new
  // process crashes on the retry too.
  EXPECT_EQ(disconnects(), std::vector<std::string>{"fs: crash: io error: Broken pipe"});
  // Both restart attempts count against the budget: the refused spawn and the one that succeeded.
  EXPECT_EQ(registry_->slot("fs")->restarts_used.load(), 2u);
}

TEST_F(McpRegistryTest, ARestartWhoseNewServerRefusesToStartFailsWithItsError) {
  start({counted("fs", {"exit-after=0", "until=1", "refuse-after=1"}, restarts(1))});
  const std::string outcome = call("fs");
  // The new process refuses initialization, and the call fails with that transport error.
  EXPECT_THAT(outcome, ::testing::StartsWith("transport: "));
  const auto events = disconnects();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "fs: crash: transport closed");
  // The restart_failed event carries the same text the caller received.
  EXPECT_EQ(events[1], "fs: restart_failed: " + outcome);
}

TEST_F(McpRegistryTest, CallsInFlightWhenTheServerDiesCostOneRestart) {
  // The first process dies once three calls are waiting on it.
  start({counted("fs", {"crash-on=3", "until=1"}, restarts(5))});
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      return call("fs", "echo", json{{"text", "call " + std::to_string(i)}});
    }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].get(), "call " + std::to_string(i));
  // The concurrent failures share one restart: a single crash event and one new start.
  EXPECT_EQ(registry_->slot("fs")->restarts_used.load(), 1u);
  EXPECT_EQ(disconnects(), std::vector<std::string>{"fs: crash: transport closed"});
  EXPECT_EQ(starts(), 2);
}

TEST_F(McpRegistryTest, ShutdownStopsEveryServerAndNothingRestartsAfterIt) {
  start({counted("a", {}, restarts(3)), entry("b", fake_mcp_command())});
  EXPECT_EQ(velk::testing::child_processes().size(), 2u);
  registry_->shutdown_all(250ms);
  EXPECT_TRUE(velk::testing::child_processes().empty());
  // After shutdown_all, calls fail as "transport closed" and trigger no restart, even for the
  // server with a restart budget.
  EXPECT_EQ(call("a"), "transport: transport closed");
  EXPECT_EQ(call("b"), "transport: transport closed");
  EXPECT_EQ(starts(), 1);
  EXPECT_TRUE(disconnects().empty());
  // publish_disconnected lets the caller publish a disconnect itself. The event is still checked
  // to be on stream "system" with source "mcp".
  registry_->publish_disconnected("a", "shutdown");
  EXPECT_EQ(disconnects(), std::vector<std::string>{"a: shutdown"});
}

}  // namespace
}  // namespace velk::mcp
