/*
 * Registers the two built-in approval-channel factories, moving the given console and Telegram
 * settings into them.
 */
#include "approval/channel_factories.hpp"

#include <memory>
#include <utility>

namespace velk::approval {

void register_approval_factories(ApprovalChannelRegistry& registry, Console console,
                                 TelegramSettings telegram) {
  registry.register_factory(std::make_unique<TerminalChannelFactory>(std::move(console)));
  registry.register_factory(std::make_unique<TelegramChannelFactory>(std::move(telegram)));
}

}  // namespace velk::approval
