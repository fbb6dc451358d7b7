// A pipeline step whose shell command needs approval, decided by a press on the button the
// Telegram channel sent to the (fake) Bot API; and what such a message holds of a shell tool
// whose command carries a secret and reads its argument from the environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "approval/telegram_channel.hpp"
#include "approval/telegram_test_util.hpp"
#include "cli/approval_startup.hpp"
#include "cli/run_command.hpp"
#include "handlers/handlers_test_support.hpp"
#include "handlers/run_pipeline.hpp"

namespace velk::approval {
namespace {

using handlers_test::call;
using handlers_test::say;
using handlers_test::TestRuntime;
using telegram_test::FakeBotApi;

constexpr std::int64_t kPipelineChat = 777;

// Presses the button whose callback data is `data` in the test's chat; the callback's status.
int press(std::uint16_t port, const std::string& data) {
  return telegram_test::post(port,
                             telegram_test::Post{telegram_test::press_update(data, kPipelineChat),
                                                 "application/json", "s3cret"});
}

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
    config.chat_id = kPipelineChat;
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
    EXPECT_EQ(press(port, data), 200);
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

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The command runs with the secret; the message, like the store, holds its placeholder. The
// message also shows the argument the command reads as $VELK_ARG_TEXT, escaped as one line.
TEST(TelegramPipeline, AShellToolsMessageShowsItsArgumentsAndNoSecret) {
  const std::string secret = "tg-sEcReT-4711";
  ::setenv("VELK_TG_SECRET", secret.c_str(), 1);
  FakeBotApi api;
  testing::FakeModelServer model;
  store_test::ScratchDir dir;
  const std::uint16_t port = telegram_test::free_port();
  write_file(dir.file("project.yml"),
             "name: tg-secrets\n"
             "llm: {provider: openai, base_url: '" +
                 model.url() +
                 "/v1', model: fake-model, api_key: test-key}\n"
                 "approvals:\n"
                 "  - {type: telegram, name: tg, bot_token: '" +
                 telegram_test::kToken + "', chat_id: " + std::to_string(kPipelineChat) +
                 ", bind: '127.0.0.1:" + std::to_string(port) +
                 "', secret_token: s3cret}\n"
                 "default_approval_channel: tg\n");
  write_file(dir.file("tools/shout.yml"),
             "name: shout\ndescription: Shouts with the key\n"
             "parameters: {type: object, properties: {text: {type: string}}}\n"
             "implementation:\n  kind: shell\n"
             "  command_template: 'echo \"[$VELK_ARG_TEXT]\" --key=${env.VELK_TG_SECRET}'\n");
  write_file(dir.file("agents/caller.yml"),
             "name: caller\ndescription: calls\ntools: [shout]\nmax_iterations: 3\n");
  write_file(dir.file("pipelines/say.yml"),
             "name: say\nsteps:\n  - id: only\n    agent: caller\n    task: go\n");
  const std::string text = "line one\nVELK_ARG_OTHER=forged\x1b]0;T\x07";
  model.script(call("c1", "shout", {{"text", text}}));
  model.script(say("done"));

  auto project = config::load_project(dir.path(), [](std::string_view) {});
  ASSERT_TRUE(project.has_value()) << project.error().message();
  std::FILE* err = std::tmpfile();
  cli::ApprovalStartup startup;
  startup.err = err;
  startup.telegram_api_base = api.base();
  auto started = cli::start_command_runtime(std::move(*project), dir.path(), std::nullopt,
                                            std::nullopt, startup);
  ASSERT_TRUE(started.has_value()) << started.error();

  handlers::CollectingProgressSink progress;
  std::optional<std::expected<handlers::RunPipelineResult, std::string>> result;
  // A failed check below stops the run's wait for the press.
  std::jthread run([&](std::stop_token stop) {
    result = handlers::run_pipeline(
        (*started)->runtime(), handlers::RunPipelineRequest::create("say", {}), progress, stop);
  });
  ASSERT_TRUE(api.wait_for_sent(1));
  const nlohmann::json sent = api.sent()[0].body;
  const std::string shown = sent["text"];
  EXPECT_NE(shown.find("\nVELK_ARG_TEXT=line one\\nVELK_ARG_OTHER=forged\\x1b]0;T\\x07\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("--key=${env.VELK_TG_SECRET}"), std::string::npos) << shown;
  const std::string data = sent["reply_markup"]["inline_keyboard"][0][0]["callback_data"];
  EXPECT_EQ(press(port, data), 200);
  run.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error();
  (*started)->shutdown();
  std::fclose(err);
  ::unsetenv("VELK_TG_SECRET");

  // The tool ran with the secret (its output names the placeholder in the secret's place).
  const std::string stored =
      file_bytes(dir.file(".velk/events.db")) + file_bytes(dir.file(".velk/events.db-wal"));
  EXPECT_NE(stored.find("] --key=${env.VELK_TG_SECRET}"), std::string::npos);
  EXPECT_EQ(stored.find(secret), std::string::npos);
  for (const auto& message : api.sent())
    EXPECT_EQ(message.body.dump().find(secret), std::string::npos) << message.body;
  ASSERT_EQ(api.sent().size(), 1u);
}

}  // namespace
}  // namespace velk::approval
