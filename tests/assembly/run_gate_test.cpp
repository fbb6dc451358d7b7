#include "assembly/run_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"

namespace velk::assembly {
namespace {

using namespace std::chrono_literals;

events::Event shell_event(const std::string& stream, const util::Uuid& run) {
  return events::Event::create(
             stream, events::ShellSessionClosed{.stream_id = stream, .reason = "shutdown"},
             "shell_pool")
      .with_correlation(run);
}

// Sixteen threads append without pause, half of them to the run being closed, single and atomic
// appends mixed: the close returns within a few group commits, not after the appenders let go,
// and no event of the closed run is stored after the closing record that follows it.
TEST(RunGateStore, CloseRunReturnsPromptlyBesideBusyAppenders) {
  store_test::ScratchDir dir;
  auto opened = events::open_store(events::SqliteBackend{dir.file("events.db")});
  ASSERT_TRUE(opened);
  auto gate = std::make_shared<RunGateStore>(*opened);
  const util::Uuid closing = util::Uuid::new_v4(), other = util::Uuid::new_v4();
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::vector<std::jthread> appenders;
  for (int t = 0; t < 16; ++t) {
    appenders.emplace_back([&, t] {
      const util::Uuid& run = t % 2 == 0 ? closing : other;
      const std::string stream = t % 2 == 0 ? "closing" : "other-" + std::to_string(t);
      while (!stop) {
        if (t % 4 == 1) {
          std::vector<events::Event> two{shell_event(stream, run), shell_event(stream, run)};
          if (gate->append_all(two)) ++appended;
        } else {
          auto event = shell_event(stream, run);
          if (gate->append(event)) ++appended;
        }
      }
    });
  }
  while (appended < 200) std::this_thread::yield();
  const auto began = std::chrono::steady_clock::now();
  gate->close_run(closing, "closing");
  const auto took = std::chrono::steady_clock::now() - began;
  auto end =
      events::Event::create("closing", events::PipelineCompleted{.pipeline = "one"}, "velk-serve")
          .with_correlation(closing);
  ASSERT_TRUE(gate->append(end));
  const int at_close = appended;
  while (appended < at_close + 200) std::this_thread::yield();  // the others go on
  stop = true;
  appenders.clear();
  EXPECT_LT(took, 2s);

  auto stream = gate->read_stream("closing", 1).value();
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream.back().id, end.id);
  auto refused = shell_event("closing", closing);
  auto error = gate->append(refused).error();
  EXPECT_EQ(error.cause(), events::StoreError::Cause::Closed);
  EXPECT_EQ(error.text(), kRunClosedError);
  EXPECT_EQ(gate->verify_chain("closing").value(), stream.size());
}

}  // namespace
}  // namespace velk::assembly
