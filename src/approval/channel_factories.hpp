#pragma once
// The approval-channel kinds every build knows, for the start-up code that builds a project's
// `approvals` section.

#include "approval/approval_channel.hpp"
#include "approval/telegram_channel.hpp"
#include "approval/terminal_channel.hpp"

namespace velk::approval {

// Registers "terminal" and then "telegram". The console and the Telegram settings are what
// the channels built from this registry use (tests point them at fakes).
void register_approval_factories(ApprovalChannelRegistry& registry,
                                 Console console = Console::process(),
                                 TelegramSettings telegram = {});

}  // namespace velk::approval
