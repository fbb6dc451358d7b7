/*
 * Exercises the callback side of a started Telegram approval channel. The fixture builds a
 * TelegramChannel against a FakeBotApi, starts it on a free loopback port with a shared store and
 * bus, and keeps only the returned handle. Each test first publishes approval requests, then posts
 * press updates to the callback path and checks the HTTP status and how many decision events reach
 * the store. The order matters: start, then publish, then press. A press that finds no request, or
 * a request already decided, stores nothing. The last test checks that a refused start leaves no
 * extra thread and no bound port.
 */
#include "approval/telegram_callback.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "approval/approval_test_util.hpp"
#include "handlers/approval_wait.hpp"
#include "approval/telegram_channel.hpp"
#include "approval/telegram_test_util.hpp"

namespace velk::approval {
namespace {

using approval_test::decisions_in_store;
using approval_test::eventually;
using approval_test::is_granted;
using approval_test::kRunStream;
using approval_test::request_event;
using telegram_test::FakeBotApi;
using telegram_test::kToken;
using telegram_test::Post;
using telegram_test::press_update;

// The chat the channel is configured for; the table shows presses from any other chat, or with no
// chat, answered 403.
constexpr std::int64_t kChat = -1001;

// Binds the callback to loopback at the given port. The default secret is the one press() and most
// table rows send; std::nullopt starts a channel that checks no secret at all.
config::TelegramChannelConfig callback_config(std::uint16_t port,
                                              std::optional<std::string> secret = "s3cret") {
  config::TelegramChannelConfig c;
  c.name = "ops";
  c.bot_token = kToken;
  c.chat_id = kChat;
  c.bind = "127.0.0.1:" + std::to_string(port);
  c.secret_token = std::move(secret);
  return c;
}

class TelegramCallback : public ::testing::Test {
 protected:
  // The TelegramChannel is a local that goes out of scope here; only the handle it returns is
  // kept, and presses are still answered afterwards. Every test must call this before posting, or
  // nothing listens on the port.
  void start(std::optional<std::string> secret = "s3cret") {
    TelegramChannel channel(callback_config(port, std::move(secret)),
                            TelegramSettings{api.base(), warnings});
    auto started = channel.start(env.bus);
    ASSERT_TRUE(started.has_value()) << started.error();
    handle = std::move(*started);
  }
  // Stops the handle before closing the warnings file, so no channel task still holds that FILE*
  // when it closes.
  void TearDown() override {
    handle.stop();
    std::fclose(warnings);
  }
  // Publishes as a waiting step would, so an open wait exists for the press to decide. Compare the
  // direct env.bus->publish used where no step waits.
  void publish(const events::Event& e) { ASSERT_TRUE(env.publish_as_step(e).has_value()); }
  // Posts a press with the correct secret from the configured chat and returns the HTTP status. A
  // null user yields decided_by "telegram" with no name.
  std::uint16_t press(const std::string& data, std::optional<std::string> user = "alice",
                      std::int64_t chat = kChat) {
    return telegram_test::post(
        port, Post{press_update(data, chat, std::move(user)), "application/json", "s3cret"});
  }
  std::size_t decisions(const std::string& id) { return decisions_in_store(*env.real, id).size(); }

  // Members are destroyed in reverse order, so the handle goes first, before the store, the bus
  // and the fake API it uses.
  FakeBotApi api;
  // A temporary file the channel writes its warnings to; the tests flush it and read it back.
  std::FILE* warnings = std::tmpfile();
  approval_test::StoreAndBus env;
  std::uint16_t port = telegram_test::free_port();
  ApprovalChannelHandle handle;
};

TEST_F(TelegramCallback, AnswersEveryKindOfRequestByTheTable) {
  start();
  publish(request_event("known", "ops"));
  publish(request_event("for-other", "other-channel"));
  // A valid press for "known"; each row below changes one thing about the post or its data.
  const std::string good = press_update("known:approve", kChat);
  struct Case {
    const char* name;
    Post post;
    std::uint16_t status;
  };
  // The rows show the order of checks. Method and path come first (405, 404), then the content
  // type (415, even with a wrong secret), then JSON parsing (400, again before the secret), then
  // the secret (401). Updates that are not a well-formed press are taken and ignored with 200. A
  // wrong chat gives 403, and an unknown or foreign approval id gives 404. A "+json" content type
  // counts as JSON.
  const Case cases[] = {
      {"get on the path", {good, "application/json", "s3cret", "GET"}, 405},
      {"other path", {good, "application/json", "s3cret", "POST", "/telegram/other"}, 404},
      {"not json, wrong secret", {good, "text/plain", "nope"}, 415},
      {"no content type", {good, "", "s3cret"}, 415},
      {"bad json, wrong secret", {"{not json", "application/json", "nope"}, 400},
      {"no secret", {good, "application/json", std::nullopt}, 401},
      {"wrong secret", {good, "application/json", "s3cre"}, 401},
      {"secret beyond visible ascii", {good, "application/json", "s3cr\xc3\xa9t"}, 401},
      {"ordinary message",
       {R"({"update_id":1,"message":{"text":"hi"}})", "application/json", "s3cret"},
       200},
      {"empty callback query", {R"({"callback_query":{}})", "application/json", "s3cret"}, 200},
      {"a json array", {"[1,2]", "application/vnd.api+json", "s3cret"}, 200},
      {"no colon", {press_update("known", kChat), "application/json", "s3cret"}, 200},
      {"capital action", {press_update("known:APPROVE", kChat), "application/json", "s3cret"}, 200},
      {"more after the action",
       {press_update("known:approve:x", kChat), "application/json", "s3cret"},
       200},
      {"another chat", {press_update("known:approve", 555), "application/json", "s3cret"}, 403},
      {"no chat at all",
       {R"({"callback_query":{"data":"known:approve"}})", "application/json", "s3cret"},
       403},
      {"empty approval id", {press_update(":approve", kChat), "application/json", "s3cret"}, 404},
      {"unknown approval id",
       {press_update("nobody:deny", kChat), "application/json", "s3cret"},
       404},
      {"request of another channel",
       {press_update("for-other:approve", kChat), "application/json", "s3cret"},
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(telegram_test::post(port, c.post), c.status);
  }
  // No row is a press that decides, so both requests are still undecided.
  EXPECT_EQ(decisions("known"), 0u);
  EXPECT_EQ(decisions("for-other"), 0u);
}

TEST_F(TelegramCallback, APressPublishesTheDecisionByTheContract) {
  start();
  auto asked = request_event("a1", "ops");
  publish(asked);
  // a2 is published without a correlation id; the check below shows its decision carries none
  // either.
  auto uncorrelated = request_event("a2", "ops", "d", std::nullopt, std::nullopt);
  publish(uncorrelated);

  EXPECT_EQ(press("a1:approve"), 200);
  EXPECT_EQ(press("a2:deny", std::nullopt), 200);

  const auto a1 = decisions_in_store(*env.real, "a1");
  ASSERT_EQ(a1.size(), 1u);
  EXPECT_TRUE(is_granted(a1[0]));
  const auto& granted = *a1[0].kind.get_if<events::ApprovalGranted>();
  // The pressing user's name follows "telegram:". Without a user, only "telegram" is recorded.
  EXPECT_EQ(granted.decided_by, "telegram:alice");
  EXPECT_EQ(granted.stream_id, kRunStream);
  EXPECT_EQ(granted.reason, std::nullopt);
  // The decision goes on the run's stream with source "approval_channel" and copies the request's
  // correlation id.
  EXPECT_EQ(a1[0].stream_id, kRunStream);
  EXPECT_EQ(a1[0].source, "approval_channel");
  EXPECT_EQ(a1[0].correlation_id, asked.correlation_id);

  const auto a2 = decisions_in_store(*env.real, "a2");
  ASSERT_EQ(a2.size(), 1u);
  EXPECT_EQ(a2[0].kind.get_if<events::ApprovalDenied>()->decided_by, "telegram");
  EXPECT_EQ(a2[0].correlation_id, std::nullopt);
}

// One decision per approval: a press on a request decided already, by an earlier press or
// elsewhere, is answered 200 and publishes nothing; presses at once still make one decision.
TEST_F(TelegramCallback, APressOnADecidedRequestPublishesNothing) {
  start();
  const auto asked = request_event("twice", "ops");
  publish(asked);
  // The first press wins. The deny that follows, and bob's approve, are answered 200 but add
  // nothing.
  EXPECT_EQ(press("twice:approve"), 200);
  EXPECT_EQ(press("twice:deny"), 200);
  EXPECT_EQ(press("twice:approve", "bob"), 200);
  const auto twice = decisions_in_store(*env.real, "twice");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_TRUE(is_granted(twice[0]));

  const auto elsewhere = request_event("elsewhere", "ops");
  publish(elsewhere);
  // Decided from another channel before any press, so the press below finds it decided.
  publish(decision_event(*ApprovalRequest::of(elsewhere), false, "terminal:console"));
  EXPECT_EQ(press("elsewhere:approve"), 200);
  const auto decided = decisions_in_store(*env.real, "elsewhere");
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_FALSE(is_granted(decided[0]));

  publish(request_event("race", "ops"));
  {
    // Eight presses at once, alternating approve and deny. The jthreads join as this block ends,
    // so every press finishes before the count.
    std::vector<std::jthread> pressers;
    for (int i = 0; i < 8; ++i)
      pressers.emplace_back(
          [&, i] { EXPECT_EQ(press(i % 2 ? "race:approve" : "race:deny"), 200); });
  }
  EXPECT_EQ(decisions("race"), 1u);
}

// A press on a request no step of this process waits for (its wait ended undecided, or an
// earlier run raised it) is answered as one on a decided request: 200, and nothing on record.
TEST_F(TelegramCallback, APressOnARequestNoStepWaitsForRecordsNothing) {
  start();
  publish(request_event("stopped", "ops"));
  ASSERT_EQ(env.open.back().close(), nullptr);  // the step's wait ends without a decision
  // Published straight to the bus, so no step has a wait for this request.
  ASSERT_TRUE(env.bus->publish(request_event("earlier", "ops")));  // no wait at all
  for (const std::string id : {"stopped", "earlier"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(press(id + ":approve"), 200);
    EXPECT_EQ(decisions(id), 0u);
  }
}

TEST_F(TelegramCallback, FindsARequestBeyondTheFirstBatchOfTheLog) {
  start();
  // 1100 fillers are appended to the store directly, ahead of the request. The lookup must read
  // past its first batch to reach it.
  for (int i = 0; i < 1100; ++i) {
    auto filler = events::Event::create("filler", events::WorkflowStarted{"x", 1}, "engine");
    ASSERT_TRUE(env.real->append(filler).has_value());
  }
  publish(request_event("late", "ops"));
  EXPECT_EQ(press("late:approve"), 200);
  EXPECT_EQ(decisions("late"), 1u);
}

TEST_F(TelegramCallback, AnswersFiveHundredWhenTheLogFails) {
  start();
  publish(request_event("r", "ops"));
  // A failed read during the lookup answers 500; a failed append of the decision also answers 500.
  // After both flags are cleared, nothing has been stored.
  env.store->fail_reads = true;
  EXPECT_EQ(press("r:approve"), 500);
  env.store->fail_reads = false;
  env.store->fail_appends = true;
  EXPECT_EQ(press("r:approve"), 500);
  env.store->fail_appends = false;
  EXPECT_EQ(decisions("r"), 0u);
}

TEST_F(TelegramCallback, WithoutASecretAnyPressPassesAndAWarningSaysSo) {
  start(std::nullopt);
  publish(request_event("open", "ops"));
  // With no secret configured, a wrong secret header and no header at all are both accepted. The
  // second press is on a decided request, so one decision remains.
  EXPECT_EQ(telegram_test::post(
                port, Post{press_update("open:approve", kChat), "application/json", "whatever"}),
            200);
  EXPECT_EQ(telegram_test::post(
                port, Post{press_update("open:deny", kChat), "application/json", std::nullopt}),
            200);
  EXPECT_EQ(decisions("open"), 1u);
  // The flush must come before the rewind, or buffered warning text would not be in the file yet.
  // The warning must be the file's first line, word for word.
  std::fflush(warnings);
  std::rewind(warnings);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, warnings), nullptr);
  EXPECT_EQ(std::string(line),
            "warning: approval channel 'ops' accepts unauthenticated presses on 127.0.0.1:" +
                std::to_string(port) + "/telegram/callback: set secret_token\n");
}

TEST_F(TelegramCallback, AStartedChannelListsItsServerThenItsSender) {
  start();
  EXPECT_EQ(handle.name, "ops");
  // Two tasks: the callback server, then the sender.
  EXPECT_EQ(handle.tasks.size(), 2u);
  // The test stops the handle itself; TearDown's second stop must cope with a stopped handle.
  handle.stop();
  // The server is gone with its task: the port can be bound again.
  EXPECT_TRUE(net::HttpServer::bind("127.0.0.1", port).has_value());
}

// The whole exchange: the step asks, the message reaches the chat, the human's press decides.
TEST_F(TelegramCallback, AStepsWaitIsDecidedByAPressOnTheSentButton) {
  start();
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approve" : "deny");
    // Counts messages sent before this round, so the new message's index is known in each
    // iteration.
    const std::size_t before = api.sent().size();
    std::optional<bool> outcome;
    // The step blocks in await_approval until a press decides. The outcome stays empty if it
    // returns no decision.
    std::jthread step([&] {
      auto decided = handlers::await_approval(
          env.bus,
          handlers::ApprovalAsk{kRunStream, "ops", "Shell command requires approval",
                                util::Uuid::new_v4(), std::chrono::seconds(60), std::nullopt});
      if (decided) outcome = *decided == handlers::ApprovalOutcome::Granted;
    });
    ASSERT_TRUE(api.wait_for_sent(before + 1));
    // The first button approves and the second denies, matching the body layout checked in the
    // sender tests.
    const nlohmann::json keyboard = api.sent()[before].body["reply_markup"]["inline_keyboard"][0];
    const std::string data = keyboard[approve ? 0 : 1]["callback_data"];
    EXPECT_EQ(press(data), 200);
    // The join ensures the step has returned before its outcome is read.
    step.join();
    EXPECT_EQ(outcome, approve);
  }
}

TEST(TelegramChannelStart, RefusesBadEntriesAndLeavesNothingRunning) {
  approval_test::StoreAndBus env;
  // Holds a port bound for the whole test, so the "taken port" case fails with address in use.
  auto holder = net::HttpServer::bind("127.0.0.1", 0).value();
  const std::uint16_t taken = holder->port();
  // The other cases bind here; a successful bind after each refusal shows the failed start left
  // nothing listening.
  const std::uint16_t free = telegram_test::free_port();
  struct Case {
    const char* name;
    std::function<void(config::TelegramChannelConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no port", [](auto& c) { c.bind = "127.0.0.1"; },
       "invalid bind '127.0.0.1': invalid socket address syntax"},
      {"host name", [](auto& c) { c.bind = "localhost:8088"; },
       "invalid bind 'localhost:8088': invalid socket address syntax"},
      {"taken port", [&](auto& c) { c.bind = "127.0.0.1:" + std::to_string(taken); },
       "failed to bind 127.0.0.1:" + std::to_string(taken) +
           ": Address already in use (os error 98)"},
      {"relative path", [](auto& c) { c.callback_path = "telegram/callback"; },
       "invalid callback_path 'telegram/callback': it must begin with \"/\""},
      {"empty path", [](auto& c) { c.callback_path = ""; },
       "invalid callback_path '': it must begin with \"/\""},
      {"empty secret", [](auto& c) { c.secret_token = ""; },
       "secret_token is empty: set a secret or leave the key out"},
  };
  // A sanitizer starts a helper thread of its own at the first thread creation: let that happen
  // before the count is taken. Threads of earlier tests may still be ending, never starting.
  std::thread([] {}).join();
  // The baseline for the thread count; no refused start may end with more threads than this.
  const std::size_t threads = approval_test::thread_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = callback_config(free);
    c.change(config);
    TelegramChannel channel(config, TelegramSettings{"http://127.0.0.1:9", nullptr});
    auto started = channel.start(env.bus);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_LE(approval_test::thread_count(), threads);
    EXPECT_TRUE(net::HttpServer::bind("127.0.0.1", free).has_value());
  }
}

}  // namespace
}  // namespace velk::approval
