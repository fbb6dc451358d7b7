/*
 * Looks up a message's JSON tag name by its variant index, so the table must follow Value's order.
 */
#include "chat/message.hpp"

namespace velk::chat {

const char* Message::variant_name() const {
  static constexpr const char* kNames[] = {"System", "User", "UserMultimodal", "Assistant",
                                           "ToolResult"};
  return kNames[value.index()];
}

}  // namespace velk::chat
