// The event router over a real runtime with a scripted model: one PipelineCompleted from
// "velk-serve" per request, on the request's stream and under its correlation id; a bounded
// number of runs in flight with the rest waiting, none dropped; a stop within its deadline.
// `velk serve` runs its requests through this router (EventRouter::serve).

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "events/event_kind.hpp"
#include "events/store/factory.hpp"
#include "support/forwarding_store.hpp"
#include "mcp/mcp_support.hpp"
#include "mcp/child_processes.hpp"
#include "assembly/builder_project.hpp"
#include "assembly/event_router.hpp"
#include "assembly/run_recovery.hpp"
#include "runtime/runtime_test_support.hpp"

namespace velk::assembly {
namespace {

using test::Project;

// A model that holds every call until it is opened. A call gives up on its stop unless the
// model is told to ignore stops (a run that cannot be cut short).
class GatedProvider final : public llm::LlmProvider {
 public:
  // Sets open_ under the mutex and wakes every waiting chat call; any later call finds open_
  // already true and returns without waiting.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Counts chat calls that have begun, including those still held, so tests can poll it to learn
  // that a run has reached the model.
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The largest number of chat calls held at the same moment; with max_runs 3 and eight requests
  // the bounded test expects exactly 3.
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  // Read by chat under the lock, so it must be set before any run reaches the model.
  bool ignore_stop = false;

  std::string debug() const override { return "GatedProvider"; }
  // Counts the call, raises the peak, then blocks on changed_ until open() runs or, unless
  // ignore_stop is set, the run's stop token fires.
  std::expected<llm::ChatResponse, llm::LlmError> chat(const llm::ChatRequest&,
                                                       std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    ++calls_;
    ++inside_;
    most_ = std::max(most_, inside_);
    // A default-constructed std::stop_token has no stop state and can never be stopped, so with
    // ignore_stop the wait below ends only through open().
    std::stop_token wait_on = ignore_stop ? std::stop_token{} : stop;
    // The condition_variable_any wait that takes a stop token also returns when a stop is
    // requested, even if the predicate is still false.
    changed_.wait(lock, wait_on, [&] { return open_; });
    --inside_;
    // open_ still false here means the stop ended the wait, so the call fails and the run does not
    // finish normally.
    if (!open_) return std::unexpected(llm::LlmError::http("cancelled"));
    return llm::ChatResponse{llm::Message::assistant("gated answer"), "gated", {1, 1}};
  }

 private:
  // One mutex guards all three counters and open_; these members are mutable because chat is
  // const.
  mutable std::mutex mutex_;
  // condition_variable_any rather than std::condition_variable, because only it has a wait
  // overload that takes a std::stop_token.
  mutable std::condition_variable_any changed_;
  mutable std::size_t calls_ = 0;
  // inside_ counts calls blocked right now; most_ keeps its highest value, and calls_ never goes
  // down.
  mutable std::size_t inside_ = 0;
  mutable std::size_t most_ = 0;
  bool open_ = false;
};

// A store whose first `refusals` appends of a PipelineCompleted fail, as on a full disk.
class FullDiskStore final : public velk::testing::ForwardingStore {
 public:
  FullDiskStore(std::shared_ptr<events::EventStore> inner, int refusals)
      : ForwardingStore(std::move(inner)), refusals_(refusals) {}
  events::StoreResult<std::uint64_t> append(events::Event& event) override {
    // fetch_sub returns the value before the decrement: with refusals 3 the first three
    // completions see 3, 2 and 1 and fail, and the fourth sees 0 and is stored. Other kinds never
    // touch the counter, because && stops early.
    if (event.kind.is<events::PipelineCompleted>() && refusals_.fetch_sub(1) > 0)
      return std::unexpected(events::StoreError::connection("database or disk is full"));
    return ForwardingStore::append(event);
  }

 private:
  // Atomic because completions may be appended from several router threads at once.
  std::atomic<int> refusals_;
};

using StoreWrap =
    std::function<std::shared_ptr<events::EventStore>(std::shared_ptr<events::EventStore>)>;

// Builds a runtime over a temporary project with agent a and two pipelines: one, whose input x is
// optional, and brief, whose input topic is required.
struct Served {
  explicit Served(std::shared_ptr<llm::LlmProvider> model = nullptr, const StoreWrap& wrap = {})
      : project({{"project.yml", "name: p\n"},
                 {"agents/a.yml", "name: a\nmodel: m\nsystem_prompt: s\ntools: []\n"},
                 {"pipelines/one.yml",
                  "name: one\ninputs: [{name: x}]\nsteps:\n  - id: only\n    agent: a\n    task: "
                  "\"do ${inputs.x}\"\n"},
                 {"pipelines/brief.yml",
                  "name: brief\ninputs: [{name: topic, required: true}]\nsteps:\n  - id: only\n"
                  "    agent: a\n    task: \"on ${inputs.topic}\"\n"}}) {
    RuntimeBuilder builder = project.builder();
    // A model passed in replaces the scripted provider, which then goes unused; without one,
    // replies come from what the test pushes onto provider.
    builder.provider = model ? std::move(model) : provider;
    // Only with a wrap is a SQLite store opened at events.db in the project root and handed to the
    // wrap, so a test can intercept appends or look-ups; otherwise the store stays as
    // project.builder() set it.
    if (wrap) {
      auto opened = events::open_store(events::SqliteBackend{project.root() / "events.db"});
      if (!opened) ADD_FAILURE() << opened.error().to_string();
      builder.store = wrap(*opened);
    }
    auto built = RuntimeBuilder::build(std::move(builder));
    // ADD_FAILURE does not stop the test, so runtime is left null on failure, and every test
    // asserts it is non-null before using it.
    if (!built) ADD_FAILURE() << built.error();
    runtime = built ? *built : nullptr;
  }

  // The events of `stream` carrying `correlation`.
  std::vector<events::Event> correlated(const std::string& stream, const util::Uuid& correlation) {
    std::vector<events::Event> out;
    // Reads the whole stream from position 0; a failed read gives an empty result, which callers
    // treat as no events.
    auto events = runtime->store->read_stream(stream, 0);
    if (!events) return out;
    for (auto& event : *events)
      if (event.correlation_id == correlation) out.push_back(std::move(event));
    return out;
  }

  // Collects every PipelineCompleted payload on the stream and checks that each came from
  // "velk-serve", so a completion written by any other source fails the test.
  std::vector<events::PipelineCompleted> completions(const std::string& stream) {
    std::vector<events::PipelineCompleted> out;
    auto events = runtime->store->read_stream(stream, 0);
    if (!events) return out;
    for (auto& event : *events)
      if (const auto* done = event.kind.get_if<events::PipelineCompleted>()) {
        EXPECT_EQ(event.source, "velk-serve");
        out.push_back(*done);
      }
    return out;
  }

  // Scripted replies are pushed with push_text and taken one per model call; with none pushed the
  // call fails, as AFailedRunReportsFailure relies on.
  std::shared_ptr<runtime::test::ScriptedProvider> provider =
      std::make_shared<runtime::test::ScriptedProvider>();
  Project project;
  std::shared_ptr<runtime::Runtime> runtime;
};

// Polls router.idle() for up to 60 seconds and returns false on timeout, so callers wrap it in
// ASSERT_TRUE.
bool wait_idle(const EventRouter& router) {
  return velk::testing::eventually([&] { return router.idle(); }, std::chrono::seconds(60));
}

// Each call makes a new random correlation id, so two requests built here never count as the same
// request.
RouterRequest request_on(std::string stream) {
  return RouterRequest{.pipeline = "one",
                       .stream_id = std::move(stream),
                       .inputs = {{"x", "1"}},
                       .correlation_id = util::Uuid::new_v4()};
}

TEST(EventRouter, EachRequestEndsWithOneCompletion) {
  Served served;
  ASSERT_TRUE(served.runtime);
  served.provider->push_text("answer one");
  served.provider->push_text("answer two");
  const util::Uuid first = util::Uuid::new_v4();
  const util::Uuid second = util::Uuid::new_v4();
  {
    // The router lives in this block only, so it is destroyed before the store is read below.
    EventRouter router(served.runtime);
    router.dispatch({.pipeline = "one",
                     .stream_id = "inbox-1",
                     .inputs = {{"x", "1"}},
                     .correlation_id = first});
    router.dispatch({.pipeline = "one",
                     .stream_id = "inbox-2",
                     .inputs = {{"x", "2"}},
                     .correlation_id = second});
    // Unknown pipeline: expected to produce only a failed completion that gives the reason.
    router.dispatch({.pipeline = "absent",
                     .stream_id = "inbox-3",
                     .inputs = {},
                     .correlation_id = util::Uuid::new_v4()});
    // brief requires topic, and none is given.
    router.dispatch({.pipeline = "brief",
                     .stream_id = "inbox-4",
                     .inputs = {},
                     .correlation_id = util::Uuid::new_v4()});
    // A misspelled input name, which the router is expected to refuse with a suggested name.
    router.dispatch({.pipeline = "brief",
                     .stream_id = "inbox-5",
                     .inputs = {{"topc", "t"}},
                     .correlation_id = util::Uuid::new_v4()});
    // The two good requests take the two scripted replies in whichever order their runs reach the
    // model.
    ASSERT_TRUE(wait_idle(router));
  }
  // The two valid requests each get exactly one successful completion; the output is only checked
  // to start with "answer " because either reply may go to either stream.
  for (const auto& [stream, correlation] :
       {std::pair{"inbox-1", first}, std::pair{"inbox-2", second}}) {
    const auto completions = served.completions(stream);
    ASSERT_EQ(completions.size(), 1u) << stream;
    EXPECT_TRUE(completions[0].success);
    EXPECT_EQ(completions[0].pipeline, "one");
    EXPECT_FALSE(completions[0].error);
    ASSERT_TRUE(completions[0].final_output);
    // rfind starting at position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(completions[0].final_output->rfind("answer ", 0), 0u);
    const auto events = served.correlated(stream, correlation);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().kind.is<events::PipelineCompleted>());
    // The router's run writes no PipelineRequested under the request's correlation id, and the
    // completion is the last event recorded under it.
    for (const auto& event : events) EXPECT_FALSE(event.kind.is<events::PipelineRequested>());
  }
  // The missing pipeline gets a failed completion with no output and the not-found message.
  EXPECT_EQ(served.completions("inbox-3"),
            (std::vector<events::PipelineCompleted>{
                {"absent", false, std::nullopt, "pipeline 'absent' not found"}}));
  auto absent = served.runtime->store->read_stream("inbox-3", 0);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->size(), 1u);  // no run events
  // Inputs that do not fit the pipeline: a failed run with the reason, and no step ran.
  const std::pair<const char*, const char*> refused[] = {
      {"inbox-4", "missing required input `topic` for pipeline `brief`"},
      {"inbox-5", "unknown input `topc` for pipeline `brief` (did you mean `topic`?)"},
  };
  for (const auto& [stream, reason] : refused) {
    // Each reason ends with a list of the pipeline's declared inputs; for brief that is "topic
    // (required)".
    EXPECT_EQ(served.completions(stream),
              (std::vector<events::PipelineCompleted>{
                  {"brief", false, std::nullopt,
                   std::string(reason) + "; declared inputs: topic (required)"}}))
        << stream;
    auto events = served.runtime->store->read_stream(stream, 0);
    ASSERT_TRUE(events);
    // A single event on the stream means no step or run event was recorded before the refusal.
    EXPECT_EQ(events->size(), 1u) << stream;
  }
}

TEST(EventRouter, AFailedRunReportsFailure) {
  Served served;
  ASSERT_TRUE(served.runtime);
  // No scripted reply: the model call fails.
  EventRouter router(served.runtime);
  // With no scripted reply the model call fails, and the router still writes exactly one
  // completion, with success false.
  router.dispatch({.pipeline = "one",
                   .stream_id = "inbox",
                   .inputs = {},
                   .correlation_id = util::Uuid::new_v4()});
  ASSERT_TRUE(wait_idle(router));
  const auto completions = served.completions("inbox");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_FALSE(completions[0].success);
}

TEST(EventRouter, AcceptsOnlyRequestsForTheTarget) {
  auto request = events::Event::create("s", events::PipelineRequested{"one", {{"k", "v"}}}, "cron");
  // With nullopt as the target, a request for any pipeline is accepted.
  auto accepted = accept_pipeline_request(request, std::nullopt);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->stream_id, "s");
  EXPECT_EQ(accepted->inputs, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(accepted->correlation_id, request.id)
      << "a request without a correlation id is known by its own id";
  EXPECT_EQ(accepted->request_id, request.id);
  // "One" does not match "one", so the name comparison is case-sensitive.
  EXPECT_FALSE(accept_pipeline_request(request, "One"));
  const util::Uuid id = util::Uuid::new_v4();
  request.correlation_id = id;
  // An explicit correlation id on the event takes precedence over the event's own id.
  EXPECT_EQ(accept_pipeline_request(request, "one")->correlation_id, id);
  // An event that is not a PipelineRequested is refused even with no target set.
  EXPECT_FALSE(accept_pipeline_request(
      events::Event::create("s", events::PipelineCompleted{"one", true, {}, {}}, "x"),
      std::nullopt));
  // What a standalone run, the Python API or resume records for itself is already running.
  request.source = "engine";
  EXPECT_FALSE(accept_pipeline_request(request, "one"));
  EXPECT_FALSE(accept_pipeline_request(request, std::nullopt));
}

TEST(EventRouter, ServesTheBusRequestsForItsTargetOnly) {
  Served served;
  ASSERT_TRUE(served.runtime);
  served.provider->push_text("served");
  auto& bus = *served.runtime->bus;
  // Subscribed before the serve thread starts and before anything is published, so none of the
  // three events below can be missed.
  events::Subscription requests = bus.subscribe_matching([](const events::Event& e) {
    return accept_pipeline_request(e, std::string("one")).has_value();
  });
  EventRouter router(served.runtime);
  std::stop_source stop;
  std::vector<std::string> received;
  // serve blocks this thread until the stop token fires and calls the callback for each request it
  // accepts; received is written only on this thread and read only after the join.
  std::thread loop([&] {
    router.serve(requests, std::string("one"), stop.get_token(),
                 [&](const RouterRequest& r) { received.push_back(r.stream_id); });
  });
  const util::Uuid id = util::Uuid::new_v4();
  // All three events share one correlation id, so correlated() below must tell them apart by
  // stream.
  auto publish = [&](std::string stream, std::string pipeline, std::string source) {
    auto event = events::Event::create(
        stream, events::PipelineRequested{std::move(pipeline), {{"x", "1"}}}, std::move(source));
    event.correlation_id = id;
    ASSERT_TRUE(bus.publish(std::move(event)));
  };
  // Source "engine" is refused, "other" asks for a different pipeline, and only "wanted" is
  // served.
  publish("own-run", "one", "engine");
  publish("other", "two", "cron");
  publish("wanted", "one", "hook");
  ASSERT_TRUE(velk::testing::eventually([&] { return served.completions("wanted").size() == 1; },
                                        std::chrono::seconds(60)));
  // Stop and join before reading received, so the loop can no longer write to it.
  stop.request_stop();
  loop.join();
  EXPECT_EQ(received, std::vector<std::string>{"wanted"});
  EXPECT_TRUE(served.completions("own-run").empty());
  EXPECT_TRUE(served.completions("other").empty());
  // The last event under the id on "wanted" is the router's own completion.
  EXPECT_EQ(served.correlated("wanted", id).back().source, "velk-serve");
}

TEST(EventRouter, RunsInFlightAreBoundedAndEveryRequestRuns) {
  auto model = std::make_shared<GatedProvider>();
  Served served(model);
  ASSERT_TRUE(served.runtime);
  // A backlog for pipeline "one" that counts as full at 5 waiting requests; the router is expected
  // to report its waiting count into it.
  auto backlog = std::make_shared<connectors::RunBacklog>("one", 5);
  EventRouter router(served.runtime, RouterSettings{.max_runs = 3, .queue_limit = 5},
                     RouterShares{.backlog = backlog});
  // Eight requests with max_runs 3: three reach the closed model and five wait, which fits
  // queue_limit 5 exactly, so none is refused.
  for (int i = 0; i < 8; ++i) router.dispatch(request_on("bounded-" + std::to_string(i)));
  // The model is closed, so exactly three calls are held and the other five requests cannot start.
  ASSERT_TRUE(
      velk::testing::eventually([&] { return model->calls() == 3; }, std::chrono::seconds(60)));
  EXPECT_EQ(router.running(), 3u);
  EXPECT_EQ(router.waiting(), 5u);
  // The backlog is full only for its own pipeline name; another name, or none, reads as not full.
  EXPECT_TRUE(backlog->full_for(std::string("one")));
  EXPECT_FALSE(backlog->full_for(std::string("two")));
  EXPECT_FALSE(backlog->full_for(std::nullopt));
  // Opening the model releases the three held calls, and each waiting request then starts as a
  // slot frees and returns at once.
  model->open();
  ASSERT_TRUE(wait_idle(router));
  // The peak stays at 3 throughout, so max_runs held even while waiting runs took freed slots.
  EXPECT_EQ(model->most_at_once(), 3u);
  EXPECT_FALSE(backlog->full_for(std::string("one")));
  for (int i = 0; i < 8; ++i) {
    const auto completions = served.completions("bounded-" + std::to_string(i));
    ASSERT_EQ(completions.size(), 1u) << i;
    EXPECT_TRUE(completions[0].success) << i;
  }
}

// Requests dispatched from several threads while runs take them: the waiting count the inputs
// read comes back to nothing, however the router's threads report their changes.
TEST(EventRouter, TheBacklogEmptiesWhenRequestsArriveFromSeveralThreads) {
  auto model = std::make_shared<GatedProvider>();
  // Opened before any run, so calls return at once and runs finish while the senders are still
  // dispatching.
  model->open();
  Served served(model);
  ASSERT_TRUE(served.runtime);
  // Limit 1 means even one waiting request marks the backlog full, so the check below shows the
  // waiting count came back to exactly zero.
  auto backlog = std::make_shared<connectors::RunBacklog>("one", 1);
  EventRouter router(served.runtime, RouterSettings{.max_runs = 2, .queue_limit = 64},
                     RouterShares{.backlog = backlog});
  std::vector<std::thread> senders;
  // Four threads of eight requests give 32 distinct streams; queue_limit 64 holds them all, so
  // each runs and the model sees 32 calls.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i)
        router.dispatch(request_on("many-" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  // Joining the senders first keeps wait_idle from seeing the router idle in a gap between
  // dispatches.
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(wait_idle(router));
  EXPECT_EQ(router.waiting(), 0u);
  EXPECT_FALSE(backlog->full_for(std::string("one")));
  EXPECT_EQ(model->calls(), 32u);
}

TEST(EventRouter, AStopRecordsRunsCutShortAndLeavesRequestsThatNeverStarted) {
  auto model = std::make_shared<GatedProvider>();
  Served served(model);
  ASSERT_TRUE(served.runtime);
  // One slot: "cut" starts and both queued requests wait behind it.
  EventRouter router(served.runtime, RouterSettings{.max_runs = 1});
  for (const char* stream : {"cut", "queued-1", "queued-2"}) router.dispatch(request_on(stream));
  ASSERT_TRUE(
      velk::testing::eventually([&] { return model->calls() == 1; }, std::chrono::seconds(60)));
  // The gated model honours the stop, so "cut" ends in time and no run is left behind; the router
  // records its end with kServiceStoppedError.
  EXPECT_EQ(router.stop(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0u);
  // After the stop, dispatch still returns true but nothing runs; this request is counted for the
  // next start together with the two that never started, giving 3.
  EXPECT_TRUE(router.dispatch(request_on("after-stop")));
  const events::PipelineCompleted stopped{"one", false, std::nullopt,
                                          std::string(kServiceStoppedError)};
  EXPECT_EQ(served.completions("cut"), std::vector<events::PipelineCompleted>{stopped});
  // As after a crash: nothing of them is recorded, so the next start runs them.
  for (const char* stream : {"queued-1", "queued-2", "after-stop"})
    EXPECT_TRUE(served.completions(stream).empty()) << stream;
  EXPECT_EQ(router.left_for_next_start(), 3u);
  // Still one model call, so neither queued request ever ran.
  EXPECT_EQ(model->calls(), 1u);
}

// A store whose appends of a PipelineCompleted wait until they are let through.
class HeldEndStore final : public velk::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // A completion append sets held_, wakes watchers, then blocks the appending thread until open();
  // every other kind passes straight through.
  events::StoreResult<std::uint64_t> append(events::Event& event) override {
    if (event.kind.is<events::PipelineCompleted>()) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    return ForwardingStore::append(event);
  }
  // True once some completion append has been blocked; the test polls it to know the run has
  // reached its end.
  bool held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

TEST(EventRouter, ARunWritingItsEndDuringTheStopIsNotLeftBehind) {
  // Filled in by the wrap inside Served's constructor, so it is set once served is built.
  std::shared_ptr<HeldEndStore> store;
  Served served(nullptr, [&store](std::shared_ptr<events::EventStore> inner) {
    store = std::make_shared<HeldEndStore>(std::move(inner));
    return store;
  });
  ASSERT_TRUE(served.runtime);
  served.provider->push_text("answer");
  {
    EventRouter router(served.runtime);
    router.dispatch(request_on("finishing"));
    // The run is now blocked inside the append of its own completion.
    ASSERT_TRUE(velk::testing::eventually([&] { return store->held(); }, std::chrono::seconds(60)));
    // The 50 ms deadline runs out while the append is blocked, yet the stop is still expected to
    // report no run left behind.
    EXPECT_EQ(router.stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)), 0u);
    // Released before the router is destroyed at the end of the block, so the blocked append can
    // finish.
    store->open();
  }
  ASSERT_TRUE(velk::testing::eventually([&] { return served.completions("finishing").size() == 1; },
                                        std::chrono::seconds(60)));
  // A use count of 1 means every other holder, the run's thread included, has let go of the
  // runtime; waiting for this keeps the test from ending while the run still uses it.
  ASSERT_TRUE(velk::testing::eventually([&] { return served.runtime.use_count() == 1; },
                                        std::chrono::seconds(60)));
  const auto ends = served.completions("finishing");
  ASSERT_EQ(ends.size(), 1u);
  // The completion recorded is the run's successful one, not one with the stop's error.
  EXPECT_TRUE(ends[0].success) << "its own end, not the stop's";
}

TEST(EventRouter, ARunThatOverrunsTheStopIsLeftBehindWithOneCompletion) {
  auto model = std::make_shared<GatedProvider>();
  // The run cannot be cut short, so the stop must give up on it at its deadline.
  model->ignore_stop = true;
  Served served(model);
  ASSERT_TRUE(served.runtime);
  {
    EventRouter router(served.runtime);
    router.dispatch(request_on("stuck"));
    ASSERT_TRUE(
        velk::testing::eventually([&] { return model->calls() == 1; }, std::chrono::seconds(60)));
    const auto begin = std::chrono::steady_clock::now();
    // One run is left behind, and the stop returns soon after its 200 ms deadline instead of
    // waiting for the run.
    EXPECT_EQ(router.stop(begin + std::chrono::milliseconds(200)), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  }  // the router goes without waiting for the run it left behind
  // The stop has already recorded a completion for "stuck" while the model is still closed.
  ASSERT_EQ(served.completions("stuck").size(), 1u);
  model->open();
  // A WorkflowCompleted on the stream shows that the left-behind run got past its own end once the
  // model opened.
  auto ended = [&] {
    auto events = served.runtime->store->read_stream("stuck", 0);
    if (!events) return false;
    for (const auto& e : *events)
      if (e.kind.is<events::WorkflowCompleted>()) return true;
    return false;
  };
  ASSERT_TRUE(velk::testing::eventually(ended, std::chrono::seconds(60)));
  // The run has more to record after its end; it lets go of its share of the runtime last, and
  // only then may the test end (and the process tear down what the run still uses).
  ASSERT_TRUE(velk::testing::eventually([&] { return served.runtime.use_count() == 1; },
                                        std::chrono::seconds(60)));
  EXPECT_EQ(served.completions("stuck").size(), 1u) << "the late end records no second one";
}

}  // namespace
}  // namespace velk::assembly

namespace velk::assembly {
namespace {

TEST(EventRouter, ALeftBehindRunRecordsNothingAfterTheEndTheStopRecorded) {
  auto model = std::make_shared<GatedProvider>();
  model->ignore_stop = true;
  // Created by the wrap and also handed to the router as its gate, so the router and the store
  // share one RunGateStore.
  std::shared_ptr<RunGateStore> gate;
  Served served(model, [&gate](std::shared_ptr<events::EventStore> inner) {
    gate = std::make_shared<RunGateStore>(std::move(inner));
    return gate;
  });
  ASSERT_TRUE(served.runtime);
  // Kept so its correlation id can be used to read the run's events afterwards.
  const RouterRequest request = request_on("stuck");
  {
    // Default settings; only the gate is shared.
    EventRouter router(served.runtime, {}, RouterShares{.gate = gate});
    router.dispatch(request);
    ASSERT_TRUE(
        velk::testing::eventually([&] { return model->calls() == 1; }, std::chrono::seconds(60)));
    // The model ignores the stop, so this run is left behind.
    EXPECT_EQ(router.stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)), 1u);
  }
  // Opening the model lets the left-behind run go on recording; the gate must keep all of it out
  // after the completion the stop recorded.
  model->open();
  ASSERT_TRUE(velk::testing::eventually([&] { return served.runtime.use_count() == 1; },
                                        std::chrono::seconds(60)));
  const auto events = served.correlated("stuck", request.correlation_id);
  ASSERT_FALSE(events.empty());
  // The completion written at the stop stays the last event under the id, so nothing from the late
  // run got past the gate.
  EXPECT_TRUE(events.back().kind.is<events::PipelineCompleted>());
  EXPECT_EQ(served.completions("stuck").size(), 1u);
}

TEST(EventRouter, AnEndTheStoreRefusedIsTriedAgainUntilItIsRecorded) {
  Served served(nullptr, [](std::shared_ptr<events::EventStore> inner) {
    // Refuses the first three completion appends.
    return std::make_shared<FullDiskStore>(std::move(inner), 3);
  });
  ASSERT_TRUE(served.runtime);
  served.provider->push_text("answer");
  EventRouter router(served.runtime,
                     RouterSettings{.retry_interval = std::chrono::milliseconds(5)});
  router.dispatch(request_on("full"));
  ASSERT_TRUE(velk::testing::eventually([&] { return served.completions("full").size() == 1; },
                                        std::chrono::seconds(60)));
  // By the time of the stop the end is recorded, so the stop leaves nothing behind.
  EXPECT_EQ(router.stop(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0u);
  EXPECT_EQ(served.completions("full").size(), 1u);
  EXPECT_TRUE(served.completions("full")[0].success);
}

TEST(EventRouter, EachCorrelationIdRunsOnce) {
  Served served;
  ASSERT_TRUE(served.runtime);
  served.provider->push_text("answer");
  EventRouter router(served.runtime);
  const RouterRequest request = request_on("once");
  // The second dispatch of the same correlation id is refused, as is the same id on another
  // stream.
  EXPECT_TRUE(router.dispatch(request));
  EXPECT_FALSE(router.dispatch(request));
  RouterRequest elsewhere = request;
  elsewhere.stream_id = "elsewhere";
  EXPECT_FALSE(router.dispatch(elsewhere));
  ASSERT_TRUE(wait_idle(router));
  // Once its end is on record the id is known from the store, not from memory.
  EXPECT_FALSE(router.dispatch(request));
  // Confirms the refused dispatch started nothing new before counting completions.
  ASSERT_TRUE(wait_idle(router));
  EXPECT_EQ(served.completions("once").size(), 1u);
  EXPECT_TRUE(served.completions("elsewhere").empty());
}

// A store whose look-ups by correlation id fail while `failing` is set.
class BlindStore final : public velk::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Starts true, so the router's first look-up fails.
  std::atomic<bool> failing{true};
  // The failure is reported as a busy connection error, as a locked database would be.
  events::StoreResult<bool> has_correlated(std::string_view kind, const util::Uuid& id) override {
    if (failing)
      return std::unexpected(
          events::StoreError::connection("database is locked", events::StoreError::Cause::Busy));
    return ForwardingStore::has_correlated(kind, id);
  }
};

// A look-up the store cannot answer is no "new": the request is not run (it might have run
// already) and not dropped either, but left for the next start; once the store answers, the same
// id runs, once.
TEST(EventRouter, ARequestWhoseLookUpFailsIsLeftNotRun) {
  std::shared_ptr<BlindStore> blind;
  Served served(nullptr, [&](std::shared_ptr<events::EventStore> inner) {
    blind = std::make_shared<BlindStore>(std::move(inner));
    return blind;
  });
  ASSERT_TRUE(served.runtime);
  served.provider->push_text("answer");
  EventRouter router(served.runtime);
  const RouterRequest request = request_on("blind");
  ::testing::internal::CaptureStderr();
  // dispatch returns true although nothing runs: the request is counted for the next start and the
  // router stays idle.
  EXPECT_TRUE(router.dispatch(request));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "velk serve: cannot tell whether the request on blind ran already (connection error: "
            "database is locked); it is left for the next start\n");
  EXPECT_EQ(router.left_for_next_start(), 1u);
  EXPECT_TRUE(router.idle());
  blind->failing = false;
  // Once look-ups work again the same id runs; after its end is stored, a third dispatch is
  // refused.
  EXPECT_TRUE(router.dispatch(request));
  ASSERT_TRUE(wait_idle(router));
  EXPECT_FALSE(router.dispatch(request));
  EXPECT_EQ(served.completions("blind").size(), 1u);
}

// Three ends refused at once and again at the first retry: the second retry records them in
// the order they came, and the router then holds none.
TEST(EventRouter, RetriedEndsKeepTheirOrder) {
  Served served(nullptr, [](std::shared_ptr<events::EventStore> inner) {
    // Six refusals: the three ends fail once when first tried and once at the first retry, and the
    // second retry stores all three.
    return std::make_shared<FullDiskStore>(std::move(inner), 6);
  });
  ASSERT_TRUE(served.runtime);
  // A 200 ms interval keeps the three ends together within each retry round.
  EventRouter router(served.runtime,
                     RouterSettings{.retry_interval = std::chrono::milliseconds(200)});
  OpenRuns open;
  // Requests handed to recover as runs that were cut off, for which the router must record ends.
  for (const char* stream : {"end-1", "end-2", "end-3"}) open.cut_off.push_back(request_on(stream));
  router.recover(std::move(open));
  // unrecorded() counts ends still held for retry; zero means all three reached the store.
  ASSERT_TRUE(velk::testing::eventually([&] { return router.unrecorded() == 0; },
                                        std::chrono::seconds(60)));
  // read_all from position 0 returns every event in the store; only these three ends are expected,
  // so the streams must appear in dispatch order.
  auto all = served.runtime->store->read_all(0, 100);
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& event : *all) order.push_back(event.stream_id);
  EXPECT_EQ(order, (std::vector<std::string>{"end-1", "end-2", "end-3"}));
}

// What the store still refuses at the stop is counted, for serve to report.
TEST(EventRouter, EndsStillRefusedAtTheStopAreCounted) {
  Served served(nullptr, [](std::shared_ptr<events::EventStore> inner) {
    // 1000 refusals let no completion through during this test.
    return std::make_shared<FullDiskStore>(std::move(inner), 1000);
  });
  ASSERT_TRUE(served.runtime);
  EventRouter router(served.runtime);
  OpenRuns open;
  open.cut_off = {request_on("refused-1"), request_on("refused-2")};
  router.recover(std::move(open));
  // No run is in flight, so nothing is left behind, yet both ends are still unrecorded when the
  // stop returns.
  EXPECT_EQ(router.stop(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0u);
  EXPECT_EQ(router.unrecorded(), 2u);
}

// A request without a correlation id is known by its own id: each sighting of it (the bus, then
// the watcher, or the start-up read) is one run.
TEST(EventRouter, ARequestWithoutAnIdRunsOnceHoweverOftenItIsSeen) {
  Served served;
  ASSERT_TRUE(served.runtime);
  served.provider->push_text("answer");
  // The request is stored first with no correlation id, so it is known only by its own event id.
  events::Event asked = events::Event::create(
      "anon", events::PipelineRequested{.pipeline = "one", .inputs = {{"x", "1"}}}, "elsewhere");
  ASSERT_TRUE(served.runtime->store->append(asked));
  auto request = accept_pipeline_request(asked, std::string("one"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->correlation_id, asked.id);
  EventRouter router(served.runtime);
  EXPECT_TRUE(router.dispatch(*request));
  // A second sighting of the same event, accepted again, gives the same id and is refused.
  EXPECT_FALSE(router.dispatch(*accept_pipeline_request(asked, std::string("one"))));
  ASSERT_TRUE(wait_idle(router));
  // After the run's end is recorded, the id is found in the store and a further sighting is still
  // refused.
  EXPECT_FALSE(router.dispatch(*accept_pipeline_request(asked, std::string("one"))));
  ASSERT_TRUE(wait_idle(router));
  EXPECT_EQ(served.completions("anon").size(), 1u);
}

// The gate closes a run by its id and, for events that carry none, by its stream.
TEST(RunGateStore, AClosedRunRecordsNothingMoreOnItsStreams) {
  velk::testing::TempDir dir;
  auto opened = events::open_store(events::SqliteBackend{dir.path() / "events.db"});
  ASSERT_TRUE(opened);
  // A gate wrapping a fresh SQLite store, used without a router.
  RunGateStore gate(*opened);
  const util::Uuid run = util::Uuid::new_v4();
  // Closes the run with this id on stream "s".
  gate.close_run(run, "s");
  // closing picks a PipelineCompleted event, otherwise a ShellSessionClosed one; stored is whether
  // the gate should accept the append.
  struct Row {
    std::string stream;
    std::optional<util::Uuid> correlation;
    bool closing = false;
    bool stored;
  };
  // In these rows the run's id is refused on any stream, and events with no id are refused on "s"
  // and "s:step:one" but kept on "sx" and "other:s". Another id on "s" is kept, and so is the
  // closing completion carrying the run's id.
  const std::vector<Row> rows = {
      {.stream = "s", .correlation = run, .stored = false},
      {.stream = "elsewhere", .correlation = run, .stored = false},
      {.stream = "s", .correlation = std::nullopt, .stored = false},
      {.stream = "s:step:one", .correlation = std::nullopt, .stored = false},
      {.stream = "s", .correlation = util::Uuid::new_v4(), .stored = true},
      {.stream = "sx", .correlation = std::nullopt, .stored = true},
      {.stream = "other:s", .correlation = std::nullopt, .stored = true},
      {.stream = "s", .correlation = run, .closing = true, .stored = true},
  };
  for (const Row& row : rows) {
    events::Event event =
        row.closing ? events::Event::create(
                          row.stream, events::PipelineCompleted{.pipeline = "one"}, "velk-serve")
                    : events::Event::create(
                          row.stream,
                          events::ShellSessionClosed{.stream_id = row.stream, .reason = "shutdown"},
                          "shell_pool");
    // Set after create so that each row's correlation, including none, is exactly the one the row
    // gives.
    event.correlation_id = row.correlation;
    // has_value() is true only when the gate let the append through to the store.
    EXPECT_EQ(gate.append(event).has_value(), row.stored) << row.stream;
  }
}

}  // namespace
}  // namespace velk::assembly
