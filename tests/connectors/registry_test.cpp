/*
 * Tests how connectors and outputs are started together from their YAML sections. A start stops at
 * the first instance that fails, and the ones already running are stopped. Startup is also refused
 * when a section has a duplicate name, an unknown type, an entry that is not a mapping, or an
 * invalid config, and when the cursor store cannot be opened. When there is nothing to start, the
 * cursor file is still created under the project root.
 */
#include "connectors/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connectors/connector_rig.hpp"
#include "net/http_server.hpp"

namespace velk::connectors {
namespace {

using test::Rig;
using test::yaml;

// Parses a YAML list and returns its items; "[]" gives an empty vector.
std::vector<config::yaml::Node> entries(std::string_view text) {
  auto list = yaml(text);
  return list.items;
}

TEST(StartupTest, AnInstanceThatFailsToStartEndsTheStartUpAndStopsTheOthers) {
  Rig rig;
  // Port 0 lets the OS pick a free port, and holding it open here makes the http_inbound
  // connector's bind on that port fail.
  auto taken = net::HttpServer::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const std::string port = std::to_string((*taken)->port());
  // The file exists so that file_read would publish a message if it were ever reached after the
  // failed connector.
  std::ofstream(rig.dir.file("in.txt")) << "x\n";
  const auto connectors = entries(
      "- {type: cron, name: tick, every_secs: 60, content: c}\n"
      "- {type: http_inbound, name: hook, port: " +
      port +
      ", extract: {stream_id: $.s, content: $.c}}\n"
      "- {type: file_read, path: in.txt}\n");
  const auto outputs = entries("- {type: stdout, template: '{{ event.kind }}', on: [Nothing]}\n");
  auto started = start_connectors_and_outputs(
      {.store_backend = events::SqliteBackend{rig.dir.file("events.db")},
       .project_root = rig.dir.path(),
       .bus = rig.bus,
       .connectors = &connectors,
       .outputs = &outputs,
       .clock = rig.clock,
       .backlog = nullptr,
       .ledger = nullptr});
  ASSERT_FALSE(started);
  // The error names the instance and its type, then gives the listener's bind error.
  EXPECT_EQ(started.error(),
            "connector 'hook' (type 'http_inbound') did not start: failed to bind listener on "
            "127.0.0.1:" +
                port + ": Address already in use (os error 98)");
  // The file after the failed one was never read: nothing was published for it.
  for (const auto& event : rig.all()) EXPECT_FALSE(event.kind.is<events::UserMessageReceived>());
}

TEST(StartupTest, SectionErrorsAndTheCursorStore) {
  Rig rig;
  struct Case {
    std::string connectors, outputs;
    events::StoreBackend backend;
    std::string error;
  };
  // This path is only the event store's; the cursor file is expected under the project root, as
  // the last check shows.
  const events::StoreBackend sqlite = events::SqliteBackend{"/elsewhere/events.db"};
  const std::vector<Case> cases = {
      {"- {type: stdin}\n- {type: stdin}", "[]", sqlite,
       "connectors: duplicate plugin name 'stdin' in section"},
      {"- {type: stdout, template: t}", "[]", sqlite, "connectors: unknown plugin type 'stdout'"},
      {"[]", "- just text", sqlite, "outputs: plugin entry must be a YAML mapping"},
      {"- {type: cron, content: c}", "[]", sqlite,
       "connectors: invalid config for 'cron' (type 'cron'): invalid configuration: cron "
       "requires 'every_secs' or 'at'"},
      {"[]", "[]", events::PostgresBackend{"postgres://db"},
       "failed to open cursor store: cursor store connection: PostgreSQL event stores are "
       "not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto connectors = entries(c.connectors);
    const auto outputs = entries(c.outputs);
    // Positional form of the same options as above: backend, project root, bus, connectors,
    // outputs, clock, backlog, ledger.
    auto started =
        start_connectors_and_outputs({c.backend, rig.dir.path() / "p", rig.bus, &connectors,
                                      &outputs, rig.clock, nullptr, nullptr});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
  // With nothing to start the cursor file is still made, under the project.
  const std::vector<config::yaml::Node> none;
  // Root "q" differs from the cases' "p", so the check below can only see a file made by this
  // call.
  auto started = start_connectors_and_outputs(
      {sqlite, rig.dir.path() / "q", rig.bus, &none, &none, rig.clock, nullptr, nullptr});
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->empty());
  EXPECT_TRUE(std::filesystem::exists(rig.dir.path() / "q/.velk/connectors.db"));
}

}  // namespace
}  // namespace velk::connectors
