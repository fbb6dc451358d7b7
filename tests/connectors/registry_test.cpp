#include "connectors/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "connectors/connector_rig.hpp"
#include "net/http_server.hpp"

namespace velk::connectors {
namespace {

using test::Rig;
using test::yaml;

std::vector<config::yaml::Node> entries(std::string_view text) {
  auto list = yaml(text);
  return list.items;
}

TEST(StartupTest, StartsWhatItCanAndNamesWhatFailed) {
  Rig rig;
  auto taken = net::HttpServer::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  std::ofstream(rig.dir.file("in.txt")) << "x\n";
  const auto connectors = entries(
      "- {type: cron, name: tick, every_secs: 60, content: c}\n"
      "- {type: http_inbound, name: hook, port: " +
      std::to_string((*taken)->port()) +
      ", extract: {stream_id: $.s, content: $.c}}\n"
      "- {type: file_read, path: in.txt}\n");
  const auto outputs = entries("- {type: stdout, template: '{{ event.kind }}', on: [Nothing]}\n");
  const auto warnings_path = rig.dir.file("warnings.txt");
  std::FILE* warnings = std::fopen(warnings_path.c_str(), "w");
  auto started = start_connectors_and_outputs({events::SqliteBackend{rig.dir.file("events.db")},
                                               rig.dir.path(), rig.bus, &connectors, &outputs,
                                               rig.clock, warnings, nullptr});
  std::fclose(warnings);
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> names;
  for (const auto& h : *started) names.push_back(h.name + ":" + std::string(h.kind));
  EXPECT_EQ(names, (std::vector<std::string>{"tick:cron", "file_read:file_read", "stdout:stdout"}));
  std::stringstream text;
  text << std::ifstream(warnings_path).rdbuf();
  EXPECT_EQ(text.str(),
            "warning: connector 'hook' (type 'http_inbound') did not start: failed to "
            "bind listener on 127.0.0.1:" +
                std::to_string((*taken)->port()) + ": Address already in use (os error 98)\n");
  EXPECT_TRUE(stop_handles(*started, std::chrono::seconds(60)).empty());
}

TEST(StartupTest, SectionErrorsAndTheCursorStore) {
  Rig rig;
  struct Case {
    std::string connectors, outputs;
    events::StoreBackend backend;
    std::string error;
  };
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
    auto started =
        start_connectors_and_outputs({c.backend, rig.dir.path() / "p", rig.bus, &connectors,
                                      &outputs, rig.clock, nullptr, nullptr});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
  // With nothing to start the cursor file is still made, under the project.
  const std::vector<config::yaml::Node> none;
  auto started = start_connectors_and_outputs(
      {sqlite, rig.dir.path() / "q", rig.bus, &none, &none, rig.clock, nullptr, nullptr});
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->empty());
  EXPECT_TRUE(std::filesystem::exists(rig.dir.path() / "q/.velk/connectors.db"));
}

}  // namespace
}  // namespace velk::connectors
