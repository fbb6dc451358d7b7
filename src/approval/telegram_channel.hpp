#pragma once
// The Telegram approval channel: every request this process raises addressed to it (none that a
// store watcher hands on from another process, as for the console channel) becomes one message in
// one configured chat, with an approve and a deny button, and a press on a button comes back to the
// channel's own HTTP callback server as a webhook update, which it turns into the decision.
//
// A started channel runs two tasks, listed in its handle in this order:
// - the callback server (telegram_callback.hpp), plain HTTP on the configured `bind` address
//   and `callback_path`; the public HTTPS address the Bot API calls is set up in front of it by
//   the operator, as is the webhook itself;
// - the sender (telegram_sender.hpp), which posts `sendMessage` for each request, one after
//   another.
//
// The bot token is part of every Bot API URL; the texts the channel writes (error texts, events,
// warnings) have it replaced by "***" (TelegramSending.AnUnreachableBotApiIsNamedWithoutTheToken).

#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "approval/approval_channel.hpp"
#include "config/approval_config.hpp"

namespace velk::approval {

inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";

// What the channel is given besides its configuration entry.
struct TelegramSettings {
  // The Bot API address the path "/bot<token>/sendMessage" is appended to, without a trailing
  // "/". Only tests point it elsewhere (a fake on 127.0.0.1); it is never read from a project.
  std::string api_base{kTelegramApiBase};
  // Where the channel's warnings go (an unauthenticated callback, a failed send); must outlive
  // every channel started with it.
  std::FILE* warnings = stderr;
};

class TelegramChannel final : public ApprovalChannel {
 public:
  // `config.name` is the channel's name; without one it is "telegram".
  explicit TelegramChannel(config::TelegramChannelConfig config, TelegramSettings settings = {});

  std::string_view name() const override;

  // Checks the entry, binds the callback server, subscribes and starts both tasks. Fails, with
  // nothing left running or bound, with:
  // - "invalid bind '{}': {}" for a `bind` that is not an IP address literal with a port
  //   (host names are not resolved; IPv6 goes in square brackets);
  // - "invalid callback_path '{}': it must begin with \"/\"" for an empty or relative path;
  // - "secret_token is empty: set a secret or leave the key out" for an empty secret, which
  //   would otherwise admit presses that carry no secret;
  // - "failed to bind {}: {}" (the address in standard form, the system's text) when the
  //   address cannot be bound, a port another server holds included.
  // Without a `secret_token` the callback accepts presses from anyone who can reach it: a
  // warning on `settings.warnings` says so.
  std::expected<ApprovalChannelHandle, std::string> start(
      std::shared_ptr<events::EventBus> bus) override;

  const config::TelegramChannelConfig& config() const noexcept { return config_; }

 private:
  config::TelegramChannelConfig config_;
  TelegramSettings settings_;
};

// The factory of the type "telegram". `bot_token`, `chat_id` and `bind` are required (reported
// missing in that order); `callback_path` defaults to "/telegram/callback"; other keys are
// ignored. The channel takes the name it is given, whatever the entry's `name` says.
class TelegramChannelFactory final : public ApprovalChannelFactory {
 public:
  explicit TelegramChannelFactory(TelegramSettings settings = {});

  std::string_view name() const override { return "telegram"; }
  std::expected<std::unique_ptr<ApprovalChannel>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;

 private:
  TelegramSettings settings_;
};

// `text` with every occurrence of `secret` replaced by "***" (unchanged for an empty secret).
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace velk::approval
