/*
 * Exercises the sending side of the Telegram approval channel. The factory reads YAML entries into
 * a TelegramChannel under the name it is given. Message text is built from an ApprovalRequest and
 * its RequestView: a header, the description, a run line, subject fields and an optional reason,
 * cut at 4096 UTF-16 units with a mark. The sendMessage body carries approve and deny buttons. A
 * started channel forwards only requests addressed to its own name, and it keeps working past
 * refused, unreachable or hanging sends. Warnings go to a temporary file that Captured reads back,
 * and they must never contain the bot token.
 */
#include "approval/telegram_sender.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "approval/approval_test_util.hpp"
#include "approval/telegram_channel.hpp"
#include "approval/telegram_test_util.hpp"

namespace velk::approval {
namespace {

using namespace std::chrono_literals;
using approval_test::eventually;
using approval_test::kRunStream;
using approval_test::request_event;
using telegram_test::FakeBotApi;
using telegram_test::kToken;

// Everything written to a FILE*, read back.
class Captured {
 public:
  // Owns the temporary file and closes it when destroyed.
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* file() const { return file_; }
  // Flushes, rewinds and reads the whole file on each call, so eventually() can poll it while the
  // channel is still writing.
  std::string text() const {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// A fresh free port on each call. The default name is the channel the sending tests address their
// requests to.
config::TelegramChannelConfig telegram_config(std::string name = "ops-telegram") {
  config::TelegramChannelConfig c;
  c.name = std::move(name);
  c.bot_token = kToken;
  c.chat_id = -1001;
  c.bind = "127.0.0.1:" + std::to_string(telegram_test::free_port());
  c.secret_token = "s3cret";
  return c;
}

TEST(TelegramChannelFactory, ReadsEntriesAndTakesTheGivenName) {
  struct Case {
    const char* name;
    const char* entry;  // YAML
    const char* error;  // empty: builds
  };
  // An empty error marks an entry that must build. Extra keys and a "name" key are ignored in
  // favour of the given name, and a YAML tag does not stop the build. A null entry reports
  // bot_token as its first missing field.
  const Case cases[] = {
      {"null entry", "~", "missing field `bot_token`"},
      {"no bind", "type: telegram\nbot_token: t\nchat_id: 5", "missing field `bind`"},
      {"no chat", "type: telegram\nbot_token: t\nbind: '127.0.0.1:1'", "missing field `chat_id`"},
      {"quoted chat id", "bot_token: t\nchat_id: '5'\nbind: '127.0.0.1:1'",
       "invalid type: string \"5\", expected a whole number"},
      {"fraction chat id", "bot_token: t\nchat_id: 1.5\nbind: '127.0.0.1:1'",
       "invalid type: floating point `1.5`, expected a whole number"},
      {"a list", "[1]", "invalid type: sequence, expected struct TelegramChannelConfig"},
      {"a text", "'telegram'",
       "invalid type: string \"telegram\", expected struct TelegramChannelConfig"},
      {"extra keys and a name",
       "type: telegram\nname: other\nbot_token: t\nchat_id: -1001\n"
       "bind: '127.0.0.1:1'\ncolour: blue",
       ""},
      {"tagged", "!x {bot_token: t, chat_id: 1, bind: '[::1]:1'}", ""},
  };
  TelegramChannelFactory factory;
  EXPECT_EQ(factory.name(), "telegram");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = config::yaml::parse_document(c.entry);
    ASSERT_TRUE(entry.has_value());
    auto built = factory.build("given-name", *entry);
    if (*c.error != '\0') {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ((*built)->name(), "given-name");
    const auto& channel = dynamic_cast<const TelegramChannel&>(**built);
    // Without a callback_path key, the path defaults to this one.
    EXPECT_EQ(channel.config().callback_path, "/telegram/callback");
  }
}

// The view of a request of the test run, with the given fields of its intention.
RequestView view_of(std::vector<SubjectField> subject) {
  // A fixed request time, so the run line can be compared against kRun.
  return RequestView{
      .run =
          RequestRun{.pipeline = "deploy",
                     .stream_id = kRunStream,
                     .requested_at = *util::Timestamp::parse_rfc3339("2026-12-15T10:20:30.123Z")},
      .subject = std::move(subject)};
}
// A request of the test run on channel "t", with no reason and no links.
ApprovalRequest request_of(std::string id, std::string description) {
  return ApprovalRequest{.approval_id = std::move(id),
                         .stream_id = kRunStream,
                         .description = std::move(description),
                         .explanation = std::nullopt,
                         .channel = "t",
                         .correlation_id = std::nullopt,
                         .causation_id = std::nullopt,
                         .requested_at = {}};
}
// The fractional seconds are dropped and the time is shown with a space and "UTC".
constexpr std::string_view kRun =
    "run: pipeline 'deploy', stream pipeline-deploy-run, requested 2026-12-15 10:20:30 UTC";

TEST(TelegramMessage, ShowsDescriptionIntentionAndReason) {
  ApprovalRequest request = request_of("id-1", "Shell command requires approval");
  // The layout is a header, a blank line, the description and the run line. A blank line then
  // leads the fields block, and another leads the reason.
  EXPECT_EQ(telegram_message_text(request, view_of({})),
            "Approval required\n\nShell command requires approval\n" + std::string(kRun));
  request.explanation = "matches require_approval";
  EXPECT_EQ(telegram_message_text(request, view_of({})),
            "Approval required\n\nShell command requires approval\n" + std::string(kRun) +
                "\n\nReason: matches require_approval");
  // Fields stay on their lines: a line feed in a command cannot hide what follows it.
  EXPECT_EQ(
      telegram_message_text(request,
                            view_of({{"command", "ls &&\nrm -rf ~"}, {"timeout_secs", "5"}})),
      "Approval required\n\nShell command requires approval\n" + std::string(kRun) +
          "\n\ncommand: ls &&\\nrm -rf ~\ntimeout_secs: 5\n\nReason: matches require_approval");
}

// Telegram counts UTF-16 code units.
std::size_t utf16_units(std::string_view utf8) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). A four-byte lead (0xF0 and
  // up) counts 2 for a surrogate pair. For example, U+1F600 is F0 9F 98 80, which gives 2, while
  // C3 A9 gives 1.
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  return n;
}

TEST(TelegramMessage, IsCutAtTelegramsLimitWithAMark) {
  const ApprovalRequest request = request_of("id", "d");
  const std::string mark = "...\n[truncated at 4096 chars]";
  const std::string prefix = "Approval required\n\nd\n" + std::string(kRun) + "\n\nc: ";

  // All ASCII, so bytes equal units. 5000 x's are cut so that the text plus the mark is exactly
  // 4096.
  const std::string ascii =
      telegram_message_text(request, view_of({{"c", std::string(5000, 'x')}}));
  EXPECT_TRUE(ascii.ends_with(mark));
  EXPECT_EQ(ascii.size(), 4096u);

  // An emoji is one character but two units: the cut counts units and never splits one.
  std::string faces;
  // 3000 emoji make 6000 units. Since none may be split, the cut text ends at 4095 or 4096 units.
  for (int i = 0; i < 3000; ++i) faces += "\U0001F600";
  const std::string emoji = telegram_message_text(request, view_of({{"c", faces}}));
  ASSERT_TRUE(emoji.ends_with(mark));
  EXPECT_TRUE(emoji.substr(0, emoji.size() - mark.size()).ends_with("\U0001F600"));
  EXPECT_LE(utf16_units(emoji), 4096u);
  EXPECT_GE(utf16_units(emoji), 4095u);

  // A text of exactly 4096 units is kept whole, with no mark, so the limit is inclusive.
  const std::string fits =
      telegram_message_text(request, view_of({{"c", std::string(4096 - prefix.size(), 'y')}}));
  EXPECT_EQ(fits, prefix + std::string(4096 - prefix.size(), 'y'));
}

TEST(TelegramMessage, BodyHasTheChatAsANumberAndTwoButtons) {
  const auto body = nlohmann::json::parse(send_message_body(-1001, "hi \"there\"", "a-1"));
  // The callback data is "<id>:approve" or "<id>:deny", the form the callback splits at its colon.
  const auto expected = nlohmann::json::parse(R"({
    "chat_id": -1001, "text": "hi \"there\"",
    "reply_markup": {"inline_keyboard": [[
      {"text": "\u2705 Approve", "callback_data": "a-1:approve"},
      {"text": "\u274c Deny", "callback_data": "a-1:deny"}]]}})");
  EXPECT_EQ(body, expected);
  // This also rules out the chat id being sent as a string or a float.
  EXPECT_TRUE(body["chat_id"].is_number_integer());
}

class TelegramSending : public ::testing::Test {
 protected:
  void start(config::TelegramChannelConfig config = telegram_config()) {
    TelegramChannel channel(std::move(config), TelegramSettings{api.base(), warnings.file()});
    auto started = channel.start(env.bus);
    ASSERT_TRUE(started.has_value()) << started.error();
    handle = std::move(*started);
  }
  // Publishes straight to the bus with no waiting step; only the send is under test.
  void publish(const events::Event& e) { ASSERT_TRUE(env.bus->publish(e).has_value()); }

  FakeBotApi api;
  Captured warnings;
  approval_test::StoreAndBus env;
  ApprovalChannelHandle handle;
};

TEST_F(TelegramSending, SendsOnlyItsOwnRequestsInOrder) {
  start();
  // Channel names match case-sensitively, so "ops-Telegram" is not this channel's and is never
  // sent.
  publish(request_event("other", "ops-Telegram"));
  publish(request_event("other", "terminal"));
  const auto first =
      request_event("first", "ops-telegram", "Shell command requires approval", "why");
  publish(first);
  publish(request_event("second", "ops-telegram"));
  ASSERT_TRUE(api.wait_for_sent(2));
  const auto sent = api.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].content_type, "application/json");
  EXPECT_EQ(sent[0].body["chat_id"], -1001);
  EXPECT_EQ(sent[0].body["text"], "Approval required\n\nShell command requires approval\nrun: " +
                                      run_line({std::nullopt, kRunStream, first.timestamp}) +
                                      "\n\nReason: why");
  EXPECT_EQ(sent[0].body["reply_markup"]["inline_keyboard"][0][0]["callback_data"],
            "first:approve");
  EXPECT_EQ(sent[1].body["reply_markup"]["inline_keyboard"][0][1]["callback_data"], "second:deny");
}

TEST_F(TelegramSending, ShowsTheWholeCommandOfTheLinkedIntention) {
  start();
  const std::string command = "deploy --target prod " + std::string(600, 'a') + " && rm -rf /";
  auto intention = events::Event::create(
      kRunStream,
      events::IntentionEmitted{
          "execute_shell_command",
          nlohmann::json{{"type", "ExecuteShellCommand"}, {"data", {{"command", command}}}}.dump()},
      "orchestrator");
  auto request = request_event("cmd", "ops-telegram", "Shell command requires approval: deploy");
  // The request links to the intention through its causation id. The message then shows the
  // intention's command in full, since the text stays under the 4096 limit.
  intention.correlation_id = request.correlation_id;  // the run's, as the gate records it
  publish(intention);
  request.causation_id = intention.id;
  publish(request);
  ASSERT_TRUE(api.wait_for_sent(1));
  EXPECT_EQ(api.sent()[0].body["text"],
            "Approval required\n\nShell command requires approval: deploy\nrun: " +
                run_line({std::nullopt, kRunStream, request.timestamp}) +
                "\n\ncommand: " + command);
}

TEST_F(TelegramSending, AFailedSendPublishesNothingAndDoesNotBlockTheNext) {
  start();
  // The queued replies answer the first two sends in turn: a 500 and a 400 whose description
  // contains the token. The third send gets the normal reply.
  api.reply_next(500, "oops");
  api.reply_next(
      400, R"({"ok":false,"description":"Bad Request: chat not found for )" + kToken + R"("})");
  publish(request_event("one", "ops-telegram"));
  publish(request_event("two", "ops-telegram"));
  publish(request_event("three", "ops-telegram"));
  ASSERT_TRUE(api.wait_for_sent(3));
  EXPECT_EQ(api.sent()[2].body["reply_markup"]["inline_keyboard"][0][0]["callback_data"],
            "three:approve");
  ASSERT_TRUE(
      eventually([&] { return warnings.text().find("chat not found") != std::string::npos; }));
  const std::string said = warnings.text();
  EXPECT_NE(said.find("sendMessage was refused with status 500"), std::string::npos) << said;
  EXPECT_EQ(said.find(kToken), std::string::npos) << said;
  handle.stop();
  // The log holds the three requests and nothing the channel published.
  const auto all = env.real->read_all_with_ids(0, 100).value();
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(TelegramSending, AnUnreachableBotApiIsNamedWithoutTheToken) {
  TelegramChannel channel(
      telegram_config(),
      TelegramSettings{"http://127.0.0.1:" + std::to_string(telegram_test::free_port()),
                       warnings.file()});
  auto started = channel.start(env.bus);
  ASSERT_TRUE(started.has_value()) << started.error();
  publish(request_event("one", "ops-telegram"));
  ASSERT_TRUE(
      eventually([&] { return warnings.text().find("sendMessage failed") != std::string::npos; }));
  EXPECT_EQ(warnings.text().find(kToken), std::string::npos) << warnings.text();
}

TEST_F(TelegramSending, StopReturnsWhileASendHangs) {
  start();
  // The next send is never answered; stop must still return within 10 seconds and leave no tasks.
  api.hang_next();
  publish(request_event("stuck", "ops-telegram"));
  ASSERT_TRUE(api.wait_for_sent(1));
  const auto before = std::chrono::steady_clock::now();
  handle.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(handle.tasks.empty());
}

}  // namespace
}  // namespace velk::approval
