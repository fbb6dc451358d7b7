// What `velk serve` prints at start-up and how it turns SIGINT and SIGTERM into an orderly stop.
// The service end to end runs in tests/python/test_serve.py.
#include <chrono>
#include <csignal>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "cli/serve_command.hpp"
#include "cli/serve_signals.hpp"
#include "config/yaml.hpp"

namespace velk::cli {
namespace {

using namespace std::chrono_literals;

TEST(Serve, BannerAndWatcherSettings) {
  EXPECT_EQ(serve_banner("chat", events::SqliteBackend{"/p/.velk/events.db"}, 1500),
            "velk serve: listening for PipelineRequested events targeting 'chat'\n"
            "  store: /p/.velk/events.db\n  poll:  1500ms\n  press Ctrl+C to stop\n");
  EXPECT_EQ(serve_watcher_settings(1500).poll_interval, 1500ms);
  EXPECT_EQ(serve_watcher_settings(1500).batch_size, 256u);

  struct Case {
    std::string url;
    std::string shown;
  };
  for (const auto& [url, shown] : std::vector<Case>{
           {"postgres://user:pw@db:5432/velk", "postgres://user:***@db:5432/velk"},
           {"postgres://user:p:w@db/velk", "postgres://user:***@db/velk"},
           {"postgres://db/velk", "postgres://db/velk"},
           {"postgres://user@db/velk", "postgres://user@db/velk"},
           // A password holding "@" is hidden whole, not up to its own "@".
           {"postgres://user:p@ss@db/velk", "postgres://user:***@db/velk"},
       }) {
    EXPECT_EQ(serve_store_display(events::PostgresBackend{url}), shown) << url;
  }
}

TEST(Serve, TheBannerNamesEachInputAndWhatItListensOn) {
  auto parsed = config::yaml::parse_document(R"(
- {type: http_inbound, name: hook, port: 8080, path: /hook, pipeline: chat, extract: {stream_id: "$.t", content: "$.text"}}
- {type: http_inbound, host: "::1", port: 9, extract: {stream_id: "$.t", content: "$.text"}}
- {type: cron, name: tick, every_secs: 60, content: go, pipeline: chat}
- {type: cron, name: morning, at: "09:30", content: go}
- {type: file_read, name: inbox, path: ./inbox.txt, pipeline: chat}
- {type: stdin, pipeline: chat}
- {type: http_poll, name: feed, url: "https://u:secret@feed.example/x", interval_secs: 7,
   pipeline: chat, extract: {items: "$.items", stream_id: "$.t", content: "$.text"}}
- {type: cron, name: "t\e]0;x\a", every_secs: 1, content: go, pipeline: chat}
)");
  ASSERT_TRUE(parsed);
  config::ProjectConfig project;
  project.connectors = parsed->items;
  const std::vector<std::string> lines = serve_input_lines(project);
  const std::vector<std::string> expected = {
      "  input: http_inbound 'hook': webhook on http://127.0.0.1:8080/hook\n",
      "  input: http_inbound 'http_inbound': webhook on http://[::1]:9/ (records messages only: "
      "it names no pipeline)\n",
      "  input: cron 'tick': timer every 60s\n",
      "  input: cron 'morning': timer daily at 09:30 (records messages only: it names no "
      "pipeline)\n",
      "  input: file_read 'inbox': file ./inbox.txt\n",
      "  input: stdin 'stdin': standard input\n",
      "  input: http_poll 'feed': polling https://u:***@feed.example/x every 7s\n",
      "  input: cron 't\\x1b]0;x\\x07': timer every 1s\n",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(serve_banner("chat", events::SqliteBackend{"/p/.velk/events.db"}, 100,
                         {expected[0], expected[2]}),
            "velk serve: listening for PipelineRequested events targeting 'chat'\n"
            "  store: /p/.velk/events.db\n  poll:  100ms\n" +
                expected[0] + expected[2] + "  press Ctrl+C to stop\n");
}

TEST(Serve, SignalsBecomeAStopAndThePreviousActionsReturn) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(signal_number, nullptr, &before), 0);
    std::stop_source stop;
    {
      StopSignals signals(stop);
      ASSERT_TRUE(signals.installed());
      ASSERT_EQ(::raise(signal_number), 0);
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(stop.stop_requested());
      EXPECT_EQ(signals.received(), signal_number);
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(signal_number, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

TEST(ServeSignals, ASignalAfterTheStopIsTakenWithoutEffect) {
  struct sigaction saved_int {
  }, saved_term{};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &saved_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &saved_term), 0);
  std::stop_source stop;
  {
    StopSignals signals(stop, SecondSignal::end_at_once, AfterStop::keep_until_exit);
    ASSERT_TRUE(signals.installed());
  }
  // Had the previous (default) actions come back, either signal would end this test program.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_FALSE(stop.stop_requested());
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
}  // namespace velk::cli
