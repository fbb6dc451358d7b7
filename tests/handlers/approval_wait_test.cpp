#include "handlers/approval_wait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <expected>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "approval/approval_test_util.hpp"
#include "approval/terminal_channel.hpp"
#include "zuve/intention.hpp"

namespace velk::handlers {
namespace {

using namespace std::chrono_literals;
using approval_test::decisions_in_store;
using approval_test::eventually;
using approval_test::kPatience;
using approval_test::kRunStream;

struct WaitFixture : ::testing::Test, approval_test::StoreAndBus {
  util::ManualClock clock;
  const util::Uuid correlation = util::Uuid::new_v4();
  events::Subscription watch = bus->subscribe_matching([](const events::Event&) { return true; });

  ApprovalAsk ask(std::chrono::nanoseconds timeout = 300s) {
    return ApprovalAsk{kRunStream,  "terminal", "Sub-agent spawn requires approval",
                       correlation, timeout,    std::nullopt};
  }
  // Waits still running when a test fails are cancelled, so a failure never hangs the suite.
  std::stop_source cancel;
  std::vector<std::shared_future<std::optional<ApprovalOutcome>>> running;
  ~WaitFixture() override { cancel.request_stop(); }

  // Empty for a wait the store failed; the tests of failures call await_approval directly.
  std::shared_future<std::optional<ApprovalOutcome>> wait_async(ApprovalAsk a) {
    auto result = std::async(std::launch::async, [this, a = std::move(a)] {
                    auto decided = await_approval(bus, a, clock, cancel.get_token());
                    return decided ? std::optional(*decided) : std::nullopt;
                  }).share();
    running.push_back(result);
    return result;
  }
  // The next request seen on the bus.
  std::optional<events::Event> next_request() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (auto e = watch.recv_until(deadline))
      if ((*e)->kind.is<events::ApprovalRequested>()) return **e;
    return std::nullopt;
  }
  static events::Event decision(const std::string& id, bool granted,
                                std::optional<util::Uuid> corr) {
    events::EventKind kind =
        granted ? events::EventKind(events::ApprovalGranted{id, kRunStream, "telegram:x", {}})
                : events::EventKind(events::ApprovalDenied{id, kRunStream, "telegram:x", "no"});
    auto e = events::Event::create(kRunStream, std::move(kind), "approval_channel");
    e.correlation_id = corr;
    return e;
  }
  void decide(const std::string& id, bool granted, std::optional<util::Uuid> corr) {
    ASSERT_TRUE(bus->publish(decision(id, granted, corr)));
  }
};

TEST_F(WaitFixture, TheRequestCarriesTheStepsFieldsAndTheFirstMatchingDecisionDecides) {
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    auto result = wait_async(ask());
    const auto request = next_request();
    ASSERT_TRUE(request.has_value());
    const auto& r = *request->kind.get_if<events::ApprovalRequested>();
    EXPECT_EQ(request->stream_id, kRunStream);
    EXPECT_EQ(request->source, "orchestrator");
    EXPECT_EQ(request->correlation_id, correlation);
    EXPECT_EQ(r.stream_id, kRunStream);
    EXPECT_EQ(r.channel, "terminal");
    EXPECT_FALSE(r.explanation.has_value());
    EXPECT_EQ(r.approval_id.size(), 36u);
    EXPECT_TRUE(util::Uuid::parse(r.approval_id).has_value());

    decide("some-other-id-" + std::to_string(granted), !granted, correlation);  // skipped
    decide(r.approval_id, granted, correlation);
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), granted ? ApprovalOutcome::Granted : ApprovalOutcome::Denied);
    // The first decision is the only one: the store refuses a second, whoever gives it.
    for (bool again : {granted, !granted}) {
      auto refused = bus->publish(decision(r.approval_id, again, correlation));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().cause(), events::StoreError::Cause::Decided);
    }
    EXPECT_EQ(decisions_in_store(*real, r.approval_id).size(), 1u);
  }
}

// Runs `race` against a wait for a stop and for its deadline, each with a grant and a denial:
// `race` gets the request's approval id, whether the channel grants, and what ends the wait the
// row's way, and makes the channel's decision meet that end. The wait must then act on the
// channel's decision, the only one on record.
template <class Race>
void each_end_of_a_wait(WaitFixture& f, Race race) {
  for (const bool by_stop : {false, true}) {
    for (const bool granted : {true, false}) {
      SCOPED_TRACE(std::string(by_stop ? "stop" : "timeout") + (granted ? " grant" : " denial"));
      std::stop_source stop;
      std::promise<RecordResult<ApprovalOutcome>> done;
      auto result = done.get_future();
      std::jthread waiting(
          [&] { done.set_value(await_approval(f.bus, f.ask(10s), f.clock, stop.get_token())); });
      const auto request = f.next_request();
      ASSERT_TRUE(request.has_value());
      const std::string id = request->kind.get_if<events::ApprovalRequested>()->approval_id;
      auto end_the_wait = [&] {
        if (by_stop)
          stop.request_stop();
        else
          f.clock.advance(10s);
      };
      race(id, granted, end_the_wait, result);
      ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
      const auto decided = result.get();
      ASSERT_TRUE(decided) << decided.error().to_string();
      EXPECT_EQ(*decided, granted ? ApprovalOutcome::Granted : ApprovalOutcome::Denied);
      const auto decisions = decisions_in_store(*f.real, id);
      ASSERT_EQ(decisions.size(), 1u);
      EXPECT_EQ(decisions[0].source, "approval_channel");
    }
  }
}

// A channel's decision goes on record just as the wait's deadline passes or a stop comes, before
// it reaches the wait (here it is appended without being delivered): the timeout denial is
// refused, and either way the wait acts on the decision on record, which stays the only one.
TEST_F(WaitFixture, ADecisionRecordedAsTheTimeRunsOutOrAStopComesStands) {
  each_end_of_a_wait(*this, [&](const std::string& id, bool granted, auto end_the_wait, auto&) {
    auto recorded = decision(id, granted, correlation);
    ASSERT_TRUE(real->append(recorded));
    end_the_wait();
  });
}

// A channel's decision is being committed when the deadline passes or the stop comes: the wait
// does not end before the commit does, and acts on that decision, the only one on record.
TEST_F(WaitFixture, ADecisionBeingRecordedAsTheWaitEndsIsTheOneItActsOn) {
  each_end_of_a_wait(
      *this, [&](const std::string& id, bool granted, auto end_the_wait, auto& result) {
        std::promise<void> reached;
        std::promise<void> release;
        auto released = release.get_future().share();
        store->before_append = [&](const events::Event& e) {
          if (!e.kind.is<events::ApprovalGranted>() && !e.kind.is<events::ApprovalDenied>()) return;
          reached.set_value();
          released.wait();
        };
        auto channel = std::async(std::launch::async, [&] {
          return bus->publish_decision(decision(id, granted, correlation));
        });
        reached.get_future().wait();
        end_the_wait();
        EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
        release.set_value();
        EXPECT_TRUE(channel.get());
        // The wait may still append until it has ended: the hook goes only then.
        ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
        store->before_append = nullptr;
      });
}

TEST_F(WaitFixture, NoDecisionBeforeTheDeadlineGivesATimeoutDenial) {
  auto result = wait_async(ask(300s));
  const auto request = next_request();
  ASSERT_TRUE(request.has_value());
  const std::string id = request->kind.get_if<events::ApprovalRequested>()->approval_id;
  clock.advance(299s);
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), ApprovalOutcome::Denied);
  const auto decisions = decisions_in_store(*real, id);
  ASSERT_EQ(decisions.size(), 1u);
  const auto* denied = decisions[0].kind.get_if<events::ApprovalDenied>();
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->decided_by, "orchestrator");
  EXPECT_EQ(denied->reason, "timeout");
  EXPECT_EQ(decisions[0].stream_id, kRunStream);
  EXPECT_EQ(decisions[0].correlation_id, correlation);
  EXPECT_EQ(decisions[0].source, "orchestrator");
}

TEST_F(WaitFixture, ARequestThatCannotBePublishedFailsWithTheStoresError) {
  store->fail_appends = true;
  const auto decided = await_approval(bus, ask(), clock);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().to_string(),
            "failed to record ApprovalRequested: connection error: injected");
  EXPECT_FALSE(watch.try_recv().has_value());
}

// The deadline passes and the store refuses the denial: the wait fails rather than reporting a
// refusal that is not on record.
TEST_F(WaitFixture, ATimeoutDenialTheStoreRefusesIsTheError) {
  std::promise<RecordResult<ApprovalOutcome>> done;
  auto result = done.get_future();
  std::jthread waiting([&] { done.set_value(await_approval(bus, ask(1s), clock)); });
  ASSERT_TRUE(next_request().has_value());
  store->fail_appends = true;
  clock.advance(1s);
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  const auto decided = result.get();
  store->fail_appends = false;
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().kind, "ApprovalDenied");
}

// A stop is no answer: the wait ends at once as undecided, neither granted nor denied, and
// nothing follows the request on record.
TEST_F(WaitFixture, StoppingTheWaitReturnsAtOnceUndecidedAndPublishesNoDenial) {
  std::stop_source stop;
  auto result =
      std::async(std::launch::async, [&] {
        return await_approval(bus, ask(std::chrono::nanoseconds::max()), clock, stop.get_token());
      }).share();
  // Destroyed before the future: a failed assertion never leaves the wait running.
  const std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> ends_with_the_test(
      &stop, [](std::stop_source* s) { s->request_stop(); });
  const auto request = next_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);  // a huge timeout waits
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  ASSERT_TRUE(result.get());
  EXPECT_EQ(*result.get(), ApprovalOutcome::Undecided);
  EXPECT_TRUE(
      decisions_in_store(*real, request->kind.get_if<events::ApprovalRequested>()->approval_id)
          .empty());
}

TEST_F(WaitFixture, WithoutAChannelTheRequestIsAddressedToNoneAndDeniedAtOnce) {
  ASSERT_TRUE(
      refuse_without_channel(*bus, kRunStream, "Sub-agent spawn requires approval", correlation));
  const auto events = real->read_stream(kRunStream, 1).value();
  ASSERT_EQ(events.size(), 2u);
  const auto* r = events[0].kind.get_if<events::ApprovalRequested>();
  const auto* d = events[1].kind.get_if<events::ApprovalDenied>();
  ASSERT_NE(r, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(r->channel, "<none>");
  EXPECT_EQ(d->approval_id, r->approval_id);
  EXPECT_EQ(d->decided_by, "orchestrator");
  EXPECT_EQ(d->reason, "no_approval_channel");
  for (const auto& e : events) {
    EXPECT_EQ(e.source, "orchestrator");
    EXPECT_EQ(e.correlation_id, correlation);
  }
}

// The console channel started on `bus`, reading the human's lines from a pipe a test types into
// and showing its text on a screen the test reads.
class ConsoleOnPipe {
 public:
  explicit ConsoleOnPipe(std::shared_ptr<events::EventBus> bus)
      : lines_(pipe_.read_end()),
        channel_("terminal", approval::Console{&lines_,
                                               [this](std::string_view text) {
                                                 std::lock_guard lock(mutex_);
                                                 screen_ += text;
                                               }}),
        handle_(channel_.start(std::move(bus))) {}
  ConsoleOnPipe(const ConsoleOnPipe&) = delete;
  ConsoleOnPipe& operator=(const ConsoleOnPipe&) = delete;
  ~ConsoleOnPipe() {
    if (handle_) handle_->stop();
  }

  bool started() const { return handle_.has_value(); }
  bool shown(std::string_view text) {
    std::lock_guard lock(mutex_);
    return screen_.find(text) != std::string::npos;
  }
  std::string screen() {
    std::lock_guard lock(mutex_);
    return screen_;
  }
  // Writes `line` as the human types it; true when it all went into the pipe.
  bool type(std::string_view line) {
    return ::write(pipe_.write_end(), line.data(), line.size()) ==
           static_cast<ssize_t>(line.size());
  }

 private:
  // Closed after everything that reads it has gone.
  struct Pipe {
    Pipe() {
      if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    int fds[2];
  };

  Pipe pipe_;
  std::mutex mutex_;
  std::string screen_;
  util::StdinLines lines_;
  approval::TerminalChannel channel_;
  std::expected<approval::ApprovalChannelHandle, std::string> handle_;
};

TEST_F(WaitFixture, AConsoleHumanSeesTheWholeLinkedCommandAndApprovesIt) {
  ConsoleOnPipe console(bus);
  ASSERT_TRUE(console.started());

  const std::string command = "make deploy " + std::string(150, 'x') + " ; rm -rf ~";
  auto emitted = events::Event::create(
      kRunStream,
      events::IntentionEmitted{
          "execute_shell_command",
          zuve::serialize_intention(zuve::ExecuteShellCommand{command, std::nullopt})},
      "orchestrator");
  emitted.correlation_id = correlation;
  const auto emitted_id = emitted.id;
  ASSERT_TRUE(bus->publish(std::move(emitted)));

  auto a = ask();
  a.description = "Shell command requires approval: " + command.substr(0, 100);
  a.intention_event_id = emitted_id;
  auto result = wait_async(a);
  ASSERT_TRUE(eventually([&] { return console.shown("approve? [y/N]: "); }));
  EXPECT_TRUE(console.shown("  command: " + command + "\n")) << console.screen();
  ASSERT_TRUE(console.type("y\n"));
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), ApprovalOutcome::Granted);
}

// A human answers just after a stopped wait took its last look and gave up: the run acts on
// nothing, so the answer must not go on record as a decision. The channel's decision is refused
// before it is written, and the prompt says the request was withdrawn.
TEST_F(WaitFixture, AnAnswerAfterAStoppedWaitGaveUpIsWithdrawnNotRecorded) {
  ConsoleOnPipe console(bus);
  ASSERT_TRUE(console.started());
  std::stop_source stop;
  std::promise<RecordResult<ApprovalOutcome>> done;
  auto result = done.get_future();
  std::jthread waiting(
      [&] { done.set_value(await_approval(bus, ask(), clock, stop.get_token())); });
  const auto request = next_request();
  ASSERT_TRUE(request.has_value());
  const std::string id = request->kind.get_if<events::ApprovalRequested>()->approval_id;
  ASSERT_TRUE(eventually([&] { return console.shown("approve? [y/N]: "); }));
  stop.request_stop();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  const auto decided = result.get();
  ASSERT_TRUE(decided) << decided.error().to_string();
  EXPECT_EQ(*decided, ApprovalOutcome::Undecided);

  ASSERT_TRUE(console.type("y\n"));
  ASSERT_TRUE(eventually(
      [&] { return console.shown("(withdrawn") || !decisions_in_store(*real, id).empty(); }));
  EXPECT_TRUE(decisions_in_store(*real, id).empty()) << "a grant nothing acted on is on record";
  EXPECT_TRUE(
      console.shown("\n  (withdrawn: the run stopped waiting for an answer; nothing was "
                    "recorded)\n"))
      << console.screen();
}

}  // namespace
}  // namespace velk::handlers
