#pragma once
// The records of approval-channel entries (`approvals` in `project.yml`), read from the entry's
// generic YAML value by `from_value` (bare error messages, tags looked through).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "config/yaml.hpp"

namespace velk::config {

struct TerminalChannelConfig {
  std::optional<std::string> name;  // checked, not used: the channel takes the instance name

  static std::expected<TerminalChannelConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const TerminalChannelConfig&) const = default;
};

inline constexpr std::string_view default_telegram_callback_path = "/telegram/callback";

struct TelegramChannelConfig {
  std::optional<std::string> name;  // replaced by the instance name when the channel is built
  std::string bot_token;            // required
  std::int64_t chat_id = 0;         // required
  std::string bind;                 // required; "host:port" of the callback server
  std::string callback_path{default_telegram_callback_path};
  std::optional<std::string> secret_token;

  static std::expected<TelegramChannelConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const TelegramChannelConfig&) const = default;
};

}  // namespace velk::config
