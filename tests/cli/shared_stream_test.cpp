// Runs that share a stream, driven through the router with the scripted model server: connectors
// put every request on one fixed stream and webhook callers pick stream ids, so one run stream
// and one step stream hold many runs at once. Each run's model requests must hold only its own
// messages, and each request is a run of its own in the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/runs_command.hpp"
#include "cli/runs_data.hpp"
#include "handlers/handlers_test_support.hpp"
#include "handlers/resume_pipeline.hpp"
#include "assembly/event_router.hpp"
#include "events/kind_tag.hpp"
#include "support/eventually.hpp"

namespace velk::cli {
namespace {

using handlers_test::call;
using handlers_test::say;
using handlers_test::TestRuntime;
using velk::testing::FakeModelServer;

// Serves requests the way `serve` does: a subscription that keeps every accepted request, and
// the router taking them from it onto its own workers.
class SharedStreamService {
 public:
  SharedStreamService(TestRuntime& t, std::size_t max_runs)
      : t_(t),
        requests_(t.runtime.bus->subscribe_matching([](const events::Event& e) {
          return assembly::accept_pipeline_request(e, std::nullopt).has_value();
        })),
        router_(borrowed_runtime(t), assembly::RouterSettings{.max_runs = max_runs}),
        serving_([this](std::stop_token stop) {
          router_.serve(requests_, std::nullopt, stop,
                        [this](const assembly::RouterRequest&) { ++received_; });
        }) {}
  ~SharedStreamService() {
    serving_.request_stop();
    serving_.join();
  }

  // The test owns the runtime; the router only borrows it here. It looks requests up as
  // `serve`'s does, in the store's own index: the test runtime's fault-injecting wrapper would
  // read the whole store for each look-up.
  static std::shared_ptr<runtime::Runtime> borrowed_runtime(TestRuntime& t) {
    t.runtime.store = t.real;
    return std::shared_ptr<runtime::Runtime>(std::shared_ptr<void>(), &t.runtime);
  }

  // Publishes a request the way a connector does.
  void request(const std::string& stream, const std::string& pipeline,
               std::map<std::string, std::string> inputs) {
    auto event = events::Event::create(
                     stream, events::PipelineRequested{pipeline, std::move(inputs)}, "webhook")
                     .with_correlation(util::Uuid::new_v4());
    ASSERT_TRUE(t_.runtime.bus->publish(event));
    ++published_;
  }

  // Waits until the router has taken every request published so far and each has its
  // completion on record. The limit is wide: 800 runs on shared streams take over a minute and a
  // half under ASan on two cores alone, and more beside other suites.
  void wait_closed() {
    ASSERT_TRUE(velk::testing::eventually(
        [&] {
          if (received_ != published_) return false;
          auto open = t_.real->find_open(events::kind_tag_of<events::PipelineRequested>,
                                         events::kind_tag_of<events::PipelineCompleted>, 0);
          return open && open->empty();
        },
        std::chrono::seconds(480)));
  }

  // Publishes a request and waits for its completion, so runs start one after another.
  void request_and_wait(const std::string& stream, const std::string& pipeline,
                        std::map<std::string, std::string> inputs) {
    request(stream, pipeline, std::move(inputs));
    wait_closed();
  }

 private:
  TestRuntime& t_;
  std::atomic<int> published_{0};
  std::atomic<int> received_{0};
  events::Subscription requests_;
  assembly::EventRouter router_;
  std::jthread serving_;
};

// `count` requests published from `workers` threads onto a router with as many workers,
// request i on stream `stream_of(i)`.
template <class StreamOf>
void serve_concurrently(TestRuntime& t, int count, int workers, StreamOf stream_of,
                        const std::string& pipeline) {
  SharedStreamService service(t, static_cast<std::size_t>(workers));
  {
    std::atomic<int> next{0};
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (int i = next++; i < count; i = next++)
          service.request(stream_of(i), pipeline, {{"topic", "topic-" + std::to_string(i)}});
      });
    }
  }
  service.wait_closed();
}

TEST(SharedStreams, EveryModelRequestHoldsOnlyItsOwnRun) {
  FakeModelServer server;
  // Every reply asks for the same tool call with the same id, as many models do: a history that
  // took another run's turns would show it at once.
  auto reply = call("call_0", "read_file", {{"path", "project.yml"}});
  reply["repeat"] = true;
  server.script(reply);
  TestRuntime t(server.url());

  constexpr int kStreams = 16;
  constexpr int kPerStream = 50;
  serve_concurrently(
      t, kStreams * kPerStream, 32, [](int i) { return "webhook-" + std::to_string(i % kStreams); },
      "topics");

  // Per run (told by its task), the message counts of its model requests. The worker agent has
  // three iterations: requests of 2, 4 and 6 messages, each the run's own prompt, task and its
  // own earlier turns, every tool call answered before the next assistant turn.
  std::map<std::string, std::vector<std::size_t>> sizes;
  for (const auto& recorded : server.requests()) {
    const auto body = nlohmann::json::parse(recorded.body);
    const auto& messages = body["messages"];
    ASSERT_GE(messages.size(), 2u);
    ASSERT_EQ(messages[0]["role"], "system");
    ASSERT_EQ(messages[1]["role"], "user");
    const std::string task = messages[1]["content"];
    for (std::size_t i = 2; i < messages.size(); i += 2) {
      ASSERT_EQ(messages[i]["role"], "assistant") << task << " message " << i;
      ASSERT_LT(i + 1, messages.size()) << task;
      ASSERT_EQ(messages[i + 1]["role"], "tool") << task << " message " << i + 1;
    }
    sizes[task].push_back(messages.size());
  }
  ASSERT_EQ(sizes.size(), static_cast<std::size_t>(kStreams * kPerStream));
  for (auto& [task, counts] : sizes) {
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 4, 6})) << task;
  }

  // Each request is a run of its own in the listing: 50 per stream, each ended by its own
  // completion (the iteration limit leaves every run without a final answer).
  auto runs = build_run_summaries(*t.real, std::nullopt);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), static_cast<std::size_t>(kStreams * kPerStream));
  std::map<std::string, int> per_stream;
  for (const auto& run : *runs) {
    ++per_stream[run.stream_id];
    EXPECT_EQ(run.runs_on_stream, static_cast<std::size_t>(kPerStream));
    EXPECT_EQ(run.status, RunStatus::Failed) << run.prompt;
    EXPECT_TRUE(run.duration);
  }
  for (const auto& [stream, count] : per_stream) EXPECT_EQ(count, kPerStream) << stream;
}

// The runs of a connector's fixed stream (cron, stdin and file_read publish on one): 20
// requests are 20 rows, each with its own start, duration and status, and neither `velk
// resume` nor the observer's fork (both plan through the same refusal) mixes them.
TEST(SharedStreams, TwentyRunsOnOneStreamAreTwentyRows) {
  FakeModelServer server;
  for (int i = 0; i < 20; ++i) server.script(say("hello " + std::to_string(i)));
  TestRuntime t(server.url());
  {
    SharedStreamService service(t, 1);
    for (int i = 0; i < 20; ++i)
      service.request_and_wait("cron-daily", "solo", {{"name", "n" + std::to_string(i)}});
    // A stream of its own beside them is listed as it always was.
    service.request_and_wait("alone", "solo", {{"name", "single"}});
  }

  auto runs = build_run_summaries(*t.real, std::nullopt);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 21u);
  std::set<util::Uuid> correlations;
  for (const auto& run : *runs) {
    EXPECT_EQ(run.status, RunStatus::Ok) << run.prompt;
    ASSERT_TRUE(run.correlation_id);
    correlations.insert(*run.correlation_id);
    EXPECT_EQ(run.runs_on_stream, run.stream_id == "alone" ? 1u : 20u);
  }
  EXPECT_EQ(correlations.size(), 21u);
  EXPECT_EQ(runs->front().stream_id, "alone");  // newest first

  const std::string table = runs_table(*runs, runs->size(), std::nullopt);
  EXPECT_NE(table.find("Runs\x1b[0m: 21 total, showing 21"), std::string::npos);
  std::size_t rows = 0;
  for (std::size_t at = table.find("cron-daily"); at != std::string::npos;
       at = table.find("cron-daily", at + 1))
    ++rows;
  EXPECT_EQ(rows, 20u);
  EXPECT_NE(table.find("one of 20 runs on this stream"), std::string::npos);
  // The raw line of a shared stream's run names its correlation id; the single run's line has
  // exactly the keys it always had.
  const auto shared_line = nlohmann::json::parse(run_json_line(runs->back()));
  EXPECT_EQ(shared_line["correlation_id"], runs->back().correlation_id->to_string());
  EXPECT_FALSE(nlohmann::json::parse(run_json_line(runs->front())).contains("correlation_id"));

  auto refused = handlers::plan(t.runtime, "cron-daily", "only");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(
      "parent stream 'cron-daily' holds 20 runs, which a fork cannot tell apart: solo requested "))
      << refused.error();
  EXPECT_NE(refused.error().find(runs->back().correlation_id->to_string()), std::string::npos);
  EXPECT_TRUE(handlers::plan(t.runtime, "alone", "only")) << "a run with a stream of its own";
}

}  // namespace
}  // namespace velk::cli
