// A pipeline step whose shell command needs approval, decided by a press on the button the
// Telegram channel sent to the (fake) Bot API.

#include <gtest/gtest.h>

#include <filesystem>

#include "approval/telegram_channel.hpp"
#include "approval/telegram_test_util.hpp"
#include "cli/approval_startup.hpp"
#include "handlers/handlers_test_support.hpp"
#include "handlers/run_pipeline.hpp"

namespace velk::approval {
namespace {

using handlers_test::call;
using handlers_test::say;
using handlers_test::TestRuntime;
using telegram_test::FakeBotApi;

constexpr std::int64_t kChat = 777;

TEST(TelegramPipeline, AProjectsTelegramEntryStartsAtCommandStartUp) {
  approval_test::StoreAndBus env;
  const std::uint16_t port = telegram_test::free_port();
  auto section = config::yaml::parse_document(
      "- {type: telegram, name: tg, bot_token: t, chat_id: 1, secret_token: s, bind: '127.0.0.1:" +
      std::to_string(port) + "'}\n");
  ASSERT_TRUE(section.has_value());
  config::ProjectConfig project;
  project.approvals = section->items;
  std::FILE* err = std::tmpfile();
  cli::ApprovalStartup startup;
  startup.err = err;
  auto handles =
      cli::start_approval_channels(project, env.bus, std::nullopt, std::nullopt, startup);
  ASSERT_TRUE(handles.has_value()) << handles.error();
  ASSERT_EQ(handles->size(), 1u);
  EXPECT_EQ((*handles)[0].name, "tg");
  // Its callback answers: an update that is no press is taken and ignored.
  EXPECT_EQ(telegram_test::post(port, telegram_test::Post{"{}", "application/json", "s"}), 200);
  cli::stop_approval_channels(*handles);
  std::fclose(err);
}

TEST(TelegramPipeline, APressOnTheSentButtonDecidesWhetherTheStepRunsItsTool) {
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approve" : "deny");
    FakeBotApi api;
    testing::FakeModelServer model;
    TestRuntime t(model.url());
    const auto made = t.dir.file("made");
    // The fixture's tooling pipeline asks the channel named "console"; here that is Telegram.
    model.script(call("c1", "execute_shell_command", {{"command", "touch " + made.string()}}));
    model.script(say("finished"));

    config::TelegramChannelConfig config;
    config.name = "console";
    config.bot_token = telegram_test::kToken;
    config.chat_id = kChat;
    const std::uint16_t port = telegram_test::free_port();
    config.bind = "127.0.0.1:" + std::to_string(port);
    config.secret_token = "s3cret";
    TelegramChannel channel(config, TelegramSettings{api.base(), nullptr});
    auto handle = channel.start(t.runtime.bus);
    ASSERT_TRUE(handle.has_value()) << handle.error();

    handlers::CollectingProgressSink progress;
    std::optional<std::expected<handlers::RunPipelineResult, std::string>> result;
    std::jthread run([&] {
      result = handlers::run_pipeline(
          t.runtime, handlers::RunPipelineRequest::create("tooling", {}), progress);
    });
    ASSERT_TRUE(api.wait_for_sent(1));
    const nlohmann::json sent = api.sent()[0].body;
    // The human sees the whole command before deciding.
    EXPECT_NE(sent["text"].get<std::string>().find("touch " + made.string()), std::string::npos)
        << sent["text"];
    const std::string data =
        sent["reply_markup"]["inline_keyboard"][0][approve ? 0 : 1]["callback_data"];
    EXPECT_EQ(
        telegram_test::post(port, telegram_test::Post{telegram_test::press_update(data, kChat),
                                                      "application/json", "s3cret"}),
        200);
    run.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error();
    EXPECT_EQ(std::filesystem::exists(made), approve);

    std::optional<events::ToolCallCompleted> completed;
    for (const auto& event : t.stream(t.run_stream() + ":step:work"))
      if (const auto* c = event.kind.get_if<events::ToolCallCompleted>()) completed = *c;
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->is_error, !approve) << completed->result;
    handle->stop();
  }
}

}  // namespace
}  // namespace velk::approval
